// Runs a program with changed environment variables, for shell-driven tests:
// the Unix environment does not set TMP and TEMP of a Windows program (Wine
// takes them from the prefix's registry).
//
//   e2e_envrun [--exit-file <file>] [NAME=VALUE]... -- <program> [ARGS...]
//
// The program inherits the standard handles. Its 32-bit exit code is written
// to the exit file as 0x%08X when it ends, and is also this program's exit
// code. Console control events are swallowed here, so that the program alone
// decides what they do to it. A GUI program: it gets no console of its own.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include "run_inherited.h"

namespace {

BOOL WINAPI Swallow(DWORD) { return TRUE; }

// The rest of this program's command line after the " -- " that ends the options.
wchar_t* CommandAfterSeparator() {
  wchar_t* line = GetCommandLineW();
  wchar_t* separator = wcsstr(line, L" -- ");
  return separator != nullptr ? separator + 4 : nullptr;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  SetConsoleCtrlHandler(Swallow, TRUE);
  const wchar_t* exit_file = nullptr;
  int i = 1;
  for (; i < __argc && wcscmp(__wargv[i], L"--") != 0; ++i) {
    if (wcscmp(__wargv[i], L"--exit-file") == 0 && i + 1 < __argc) {
      exit_file = __wargv[++i];
      continue;
    }
    wchar_t* equals = wcschr(__wargv[i], L'=');
    if (equals == nullptr) return 120;
    *equals = 0;
    SetEnvironmentVariableW(__wargv[i], equals[1] != 0 ? equals + 1 : nullptr);
  }
  wchar_t* command = CommandAfterSeparator();
  if (i >= __argc || command == nullptr) return 121;

  DWORD code = apps::RunInherited(command);
  if (exit_file != nullptr) {
    HANDLE file = CreateFileW(exit_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    char text[16];
    int n = snprintf(text, sizeof text, "0x%08lX\n", static_cast<unsigned long>(code));
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(file);
  }
  return static_cast<int>(code);
}
