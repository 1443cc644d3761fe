// FILETIME values as 100-nanosecond counts, for the benchmark's programs.
#pragma once

#include <windows.h>

inline long long FileTimeValue(const FILETIME& t) {
  return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

inline long long Now() {
  FILETIME t;
  GetSystemTimePreciseAsFileTime(&t);
  return FileTimeValue(t);
}
