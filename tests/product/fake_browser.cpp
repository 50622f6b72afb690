// The browser program of a fake fixed-version runtime: only its version
// resource is read.
int main() { return 0; }
