// kalvero-test-print-args WORD...: writes the words it was given, as the C runtime read them from
// its command line, each as UTF-8 followed by a NUL, to standard output as bytes. The programs'
// tests put it where a pasted command line looks for kalvero-deliver, to see exactly which words
// a line that the programs printed hands the program when cmd.exe runs it.
#include <windows.h>

#include <cstdio>
#include <string>

// wmain (linked with -municode): the words as the C runtime splits the command line, in UTF-16,
// whatever the process's code page.
int wmain(int argc, wchar_t** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argv[i], -1, nullptr,
                                             0, nullptr, nullptr);
    if (length <= 0) {
      std::fprintf(stderr, "word %d is not valid UTF-16\n", i);
      return 1;
    }
    // `length` counts the terminating NUL, which ends the word in the output.
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length));
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argv[i], -1, out.data() + start, length,
                          nullptr, nullptr);
  }
  // Written as bytes: the C library's text mode would change line feeds.
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::size_t written = 0;
  while (written < out.size()) {
    DWORD n = 0;
    if (!::WriteFile(output, out.data() + written, static_cast<DWORD>(out.size() - written), &n,
                     nullptr) ||
        n == 0) {
      return 1;
    }
    written += n;
  }
  return 0;
}
