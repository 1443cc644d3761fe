// bench-plainload LIBRARY_PATH
//
// A plain executable that loads an application library the way the launcher's
// child does (the same search flags, the library's folder added to the DLL
// search) and calls its run_code. The child's start before run_code is compared
// with this program's.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

using RunCode = int (*)(int, wchar_t**, const wchar_t*);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  SetDllDirectoryW(L"");
  if (__argc < 2) return 2;
  static wchar_t folder[4096];
  const wchar_t* library = __wargv[1];
  if (wcslen(library) >= 4096) return 2;
  wcscpy(folder, library);
  if (wchar_t* last = wcsrchr(folder, L'\\')) *last = 0;
  AddDllDirectory(folder);
  // Tells the library when loading began, which splits this program's time
  // before run_code into process start and library load.
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  wchar_t stamp[32];
  swprintf(stamp, 32, L"%llu", (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  SetEnvironmentVariableW(L"BENCH_LOAD_START", stamp);
  HMODULE module = LoadLibraryExW(library, nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return 3;
  auto run_code = reinterpret_cast<RunCode>(reinterpret_cast<void*>(GetProcAddress(module, "run_code")));
  if (run_code == nullptr) return 4;
  return run_code(__argc, __wargv, library);
}
