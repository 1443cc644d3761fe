// report-exit: runs a program with this console's standard handles, then prints
// its 32-bit exit code, which a Linux shell under Wine would cut to 8 bits.
//
//   report-exit PROGRAM [ARGS...]
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

namespace {

// The command line after this program's own name, unchanged, so that the
// program gets its arguments exactly as they were typed. Argument 0 ends at the
// closing quote when it starts with one, else at the first blank or tab.
const wchar_t* AfterProgramName(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line != 0 && *line != L'"') ++line;
    if (*line == L'"') ++line;
  } else {
    while (*line != 0 && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fputs("usage: report-exit PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  std::wstring command_line = AfterProgramName(GetCommandLineW());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    fprintf(stderr, "report-exit: cannot start %ls (error %lu)\n", argv[1], GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  fflush(stdout);
  printf("\nexit code: %lu (0x%08lX)\n", code, code);
  return 0;
}
