// A library the fixture imports from: one function by ordinal only, one
// through a delay-load import.
extern "C" int helper_by_ordinal() { return 0x1234; }
extern "C" int helper_delayed(int v) { return 0x5600 + v; }
