// kalvero-test-event-message PROGRAM ID: the message of event ID as Event Viewer makes it from
// PROGRAM's message table (the file the event source names as its EventMessageFile), with
// standard input (UTF-8) as the event's one insertion string. Writes the message to standard
// output as UTF-8 bytes. The programs' tests start it under Wine beside the Windows programs.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring utf16(const std::string& text) {
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        units);
  return wide;
}

std::string utf8(const wchar_t* text, DWORD length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes.data(), size, nullptr,
                        nullptr);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kalvero-test-event-message PROGRAM ID < TEXT\n", stderr);
    return 2;
  }
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) &&
         n > 0) {
    text.append(buffer, n);
  }
  // As Event Viewer opens a message file: for its resources only.
  const HMODULE module = ::LoadLibraryExA(
      argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: error %lu\n", argv[1], ::GetLastError());
    return 1;
  }
  const DWORD id = std::strtoul(argv[2], nullptr, 10);
  const std::wstring insertion = utf16(text);
  DWORD_PTR insertions[] = {reinterpret_cast<DWORD_PTR>(insertion.c_str())};
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      module, id, 0, reinterpret_cast<wchar_t*>(&message), 0,
      reinterpret_cast<va_list*>(insertions));
  if (length == 0) {
    std::fprintf(stderr, "no message %lu in %s: error %lu\n", id, argv[1], ::GetLastError());
    return 1;
  }
  const std::string out = utf8(message, length);
  ::LocalFree(message);
  // Written as bytes: the C library's text mode would change the line ends.
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()),
              &written, nullptr);
  return 0;
}
