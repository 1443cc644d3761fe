// Holds a file open without sharing, so that nobody can delete it or the
// directory above it, for a while:
//
//   e2e_holder <file> <milliseconds> <event name>
//
// Sets the named event once the file is open. A GUI program with no standard
// handles, so that it keeps none of its starter's pipes open.
#include <windows.h>

#include <stdlib.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (__argc != 4) return 2;
  HANDLE file = CreateFileW(__wargv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, __wargv[3])) SetEvent(event);
  Sleep(static_cast<DWORD>(wcstoul(__wargv[2], nullptr, 10)));
  CloseHandle(file);
  return 0;
}
