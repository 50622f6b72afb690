// Stands in for the default browser: appends the address it was asked to
// open to the file named by its first argument.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  FILE* f = _wfopen(argv[1], L"ab");
  if (!f) return 1;
  std::fwprintf(f, L"%ls\n", argv[2]);
  std::fclose(f);
  return 0;
}
