// kalvero-test-hold-file FILE: holds FILE open the way another Windows program does (an
// antivirus scanner, a backup agent, an editor): others may read it, but not write, rename,
// replace or delete it. Prints "holding" once the file is open and lets go when its standard
// input ends. The programs' tests start it under Wine beside the Windows programs.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kalvero-test-hold-file FILE\n", stderr);
    return 2;
  }
  const HANDLE file = ::CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %s: error %lu\n", argv[1], ::GetLastError());
    return 1;
  }
  // Written as bytes: the C library's text mode would end the line with CR LF.
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "holding\n", 8, &written, nullptr);
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[256];
  DWORD n = 0;
  while (::ReadFile(input, buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  ::CloseHandle(file);
  return 0;
}
