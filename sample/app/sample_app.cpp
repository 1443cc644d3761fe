// The bundled sample application: a DLL whose run_code the launcher calls.
//
//   <launcher> [--exit N] [ARGS...]
//
// It takes VESPRA_ONEFILE_DIRECTORY and VESPRA_ORIGINAL_ARGV0 once and removes
// them, prints what it was given, reads its greeting from data\greeting.txt
// beside itself, and ends the process with exit code N (0 by default).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

namespace {

// UTF-8 to pipes and files, UTF-16 to a console.
void Print(const wchar_t* text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, text, static_cast<DWORD>(wcslen(text)), &written, nullptr);
    return;
  }
  char bytes[8192];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, nullptr, nullptr);
  if (n > 1) WriteFile(out, bytes, static_cast<DWORD>(n - 1), &written, nullptr);
}

void PrintLine(const wchar_t* label, const wchar_t* value) {
  wchar_t line[8192];
  swprintf(line, 8192, L"%ls%ls\n", label, value != nullptr ? value : L"(not set)");
  Print(line);
}

// The variable's value, removed from the environment so that programs started
// from here do not see it.
wchar_t* Take(const wchar_t* name) {
  static wchar_t values[2][32768];
  static int used = 0;
  wchar_t* value = values[used++ % 2];
  DWORD n = GetEnvironmentVariableW(name, value, 32768);
  SetEnvironmentVariableW(name, nullptr);
  return n > 0 && n < 32768 ? value : nullptr;
}

void PrintGreeting(const wchar_t* library_path) {
  wchar_t path[MAX_PATH * 4];
  wcsncpy(path, library_path, MAX_PATH * 4 - 64);
  path[MAX_PATH * 4 - 64] = 0;
  if (wchar_t* slash = wcsrchr(path, L'\\')) *slash = 0;
  wcscat(path, L"\\data\\greeting.txt");
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    PrintLine(L"greeting: cannot open ", path);
    return;
  }
  char text[1024];
  DWORD got = 0;
  ReadFile(file, text, sizeof text - 1, &got, nullptr);
  CloseHandle(file);
  text[got] = 0;
  wchar_t wide[1024];
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 1024);
  PrintLine(L"greeting: ", wide);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* library_path) {
  const wchar_t* directory = Take(L"VESPRA_ONEFILE_DIRECTORY");
  const wchar_t* original_argv0 = Take(L"VESPRA_ORIGINAL_ARGV0");

  Print(L"Vespra sample application\n");
  PrintLine(L"application library: ", library_path);
  PrintLine(L"launcher directory:  ", directory);
  PrintLine(L"started as:          ", original_argv0);
  UINT exit_code = 0;
  for (int i = 0; i < argc; ++i) {
    wchar_t label[32];
    swprintf(label, 32, L"argument %d: ", i);
    PrintLine(label, argv[i]);
    if (i + 1 < argc && wcscmp(argv[i], L"--exit") == 0) exit_code = static_cast<UINT>(wcstoul(argv[i + 1], nullptr, 0));
  }
  PrintGreeting(library_path);

  // The application ends the process itself, as real carried applications do.
  ExitProcess(exit_code);
}
