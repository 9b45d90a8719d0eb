// kalvero-test-cmd LINE: cmd.exe runs LINE as a line pasted at its prompt (`cmd /d /s /c "LINE"`,
// the line itself untouched), with this program's standard streams and working folder; exits with
// cmd's exit status.
//
// The programs' tests paste the lines that the programs printed through this program rather than
// through `wine cmd /c LINE`: Wine makes a Windows command line from its Unix arguments by the C
// runtime's rules, writing each `"` of the line as `\"`, which cmd.exe does not read as an escape,
// so the line that reached cmd would not be the printed one. Here the C runtime reads this
// program's own argument back to the exact line (in UTF-16, every character kept), and the line
// goes to cmd as it stands. A batch file would keep the quotes but not the names: Wine's cmd reads
// one in the OEM code page (437 here), where "Ω" has no form and "é" another byte than in UTF-8.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: kalvero-test-cmd LINE\n", stderr);
    return 2;
  }
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    std::fprintf(stderr, "no system folder: error %lu\n", ::GetLastError());
    return 1;
  }
  const std::wstring cmd = std::wstring(system, length) + L"\\cmd.exe";
  // /d: no AutoRun commands from the registry; /s: only the outer quotes are taken off.
  std::wstring command_line = L"cmd.exe /d /s /c \"";
  command_line += argv[1];
  command_line += L"\"";

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (const HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(cmd.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
    std::fprintf(stderr, "cannot start cmd.exe: error %lu\n", ::GetLastError());
    return 1;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
