// A child for the launch tests: sleeps for the given milliseconds, then ends
// with the given exit code.
//   child_sleeper <milliseconds> <exit code>
#include <windows.h>

#include <stdlib.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 100;
  Sleep(static_cast<DWORD>(wcstoul(argv[1], nullptr, 0)));
  return static_cast<int>(wcstoul(argv[2], nullptr, 0));
}
