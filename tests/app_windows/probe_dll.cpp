// A library for the loader tests to load from disk.
extern "C" __declspec(dllexport) int zpProbe() { return 42; }
