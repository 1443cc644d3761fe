// The benchmark's application library: a run_code that measures the start it
// was given and ends the process at once.
//
// The launcher prints nothing about its own timing, so everything is read from
// the outside: process creation times (GetProcessTimes) of this process and of
// the parent named by VESPRA_ONEFILE_PARENT, the moment DllMain ran and the
// moment run_code was entered, and the memory of both processes. One line goes
// to standard output:
//
//   probe pid=.. created=.. dllmain=.. run_code=.. ws_peak=.. commit=.. ...
//
// Times are FILETIME values (100 ns units). When BENCH_RUNNER_PID names the
// benchmark runner, a handle to this process is duplicated into the runner so
// that it can read this process's exit time after the launcher has ended.
//
// Under Wine, PagefileUsage is the resident anonymous memory and its "peak" is
// the current value, so the commit reported here is counted from the address
// space instead: committed private pages plus writable image pages, the pages
// Windows charges to the commit limit.
#include <windows.h>
#include <psapi.h>

#include "../tools/file_time.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// The data of a realistic application library; empty in the small build.
extern "C" const unsigned char bench_blob_start[];
extern "C" const unsigned char bench_blob_end[];

namespace {

long long dllmain_time = 0;

long long CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return FileTimeValue(created);
}

struct Commit {
  unsigned long long private_bytes = 0;  // MEM_PRIVATE, committed
  unsigned long long image_writable = 0;  // MEM_IMAGE pages that are writable or copy-on-write
  unsigned long long system_writable = 0;  // the part of image_writable in the system folder's modules
  unsigned long long image_bytes = 0;     // all committed MEM_IMAGE pages
  unsigned long long mapped_bytes = 0;    // MEM_MAPPED views, committed
};

// Whether the module at base was loaded from the system folder.
bool SystemModule(void* base) {
  static wchar_t system[MAX_PATH];
  static size_t system_length = 0;
  if (system_length == 0) system_length = GetSystemDirectoryW(system, MAX_PATH);
  wchar_t path[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(static_cast<HMODULE>(base), path, MAX_PATH * 2);
  return n > system_length && _wcsnicmp(path, system, system_length) == 0 && path[system_length] == L'\\';
}

Commit CountCommit() {
  Commit c;
  const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  MEMORY_BASIC_INFORMATION region;
  const unsigned char* address = nullptr;
  while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT) {
      if (region.Type == MEM_PRIVATE) c.private_bytes += region.RegionSize;
      if (region.Type == MEM_IMAGE) {
        c.image_bytes += region.RegionSize;
        if (region.Protect & writable) {
          c.image_writable += region.RegionSize;
          if (SystemModule(region.AllocationBase)) c.system_writable += region.RegionSize;
        }
      }
      if (region.Type == MEM_MAPPED) c.mapped_bytes += region.RegionSize;
    }
    const unsigned char* next = static_cast<const unsigned char*>(region.BaseAddress) + region.RegionSize;
    if (next <= address) break;
    address = next;
  }
  return c;
}

unsigned long long EnvNumber(const wchar_t* name) {
  wchar_t value[64];
  DWORD n = GetEnvironmentVariableW(name, value, 64);
  if (n == 0 || n >= 64) return 0;
  return wcstoull(value, nullptr, 10);
}

// The application contract: the two variables are read once and removed.
void TakeVariable(const wchar_t* name) {
  static wchar_t value[32768];
  GetEnvironmentVariableW(name, value, 32768);
  SetEnvironmentVariableW(name, nullptr);
}

void Append(char* line, size_t capacity, const char* format, ...) {
  size_t used = strlen(line);
  if (used >= capacity) return;
  va_list args;
  va_start(args, format);
  vsnprintf(line + used, capacity - used, format, args);
  va_end(args);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) dllmain_time = Now();
  return TRUE;
}

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) {
  long long entered = Now();
  PROCESS_MEMORY_COUNTERS own{};
  own.cb = sizeof own;
  GetProcessMemoryInfo(GetCurrentProcess(), &own, sizeof own);
  Commit commit = CountCommit();
  long long created = CreationTime(GetCurrentProcess());

  TakeVariable(L"VESPRA_ONEFILE_DIRECTORY");
  TakeVariable(L"VESPRA_ORIGINAL_ARGV0");

  static char line[2048];
  line[0] = 0;
  Append(line, sizeof line, "probe pid=%lu created=%lld dllmain=%lld run_code=%lld", GetCurrentProcessId(), created,
         dllmain_time, entered);
  Append(line, sizeof line, " ws_peak=%llu wine_pagefile=%llu commit_private=%llu commit_image=%llu commit_image_system=%llu"
         " image=%llu mapped=%llu",
         static_cast<unsigned long long>(own.PeakWorkingSetSize),
         static_cast<unsigned long long>(own.PagefileUsage), commit.private_bytes, commit.image_writable,
         commit.system_writable, commit.image_bytes, commit.mapped_bytes);
  Append(line, sizeof line, " blob=%llu", static_cast<unsigned long long>(bench_blob_end - bench_blob_start));

  // Set by bench-plainload right before it loads this library.
  if (unsigned long long load_start = EnvNumber(L"BENCH_LOAD_START")) {
    Append(line, sizeof line, " load_start=%llu", load_start);
    SetEnvironmentVariableW(L"BENCH_LOAD_START", nullptr);
  }
  if (DWORD parent_pid = static_cast<DWORD>(EnvNumber(L"VESPRA_ONEFILE_PARENT"))) {
    HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, parent_pid);
    if (parent != nullptr) {
      PROCESS_MEMORY_COUNTERS theirs{};
      theirs.cb = sizeof theirs;
      GetProcessMemoryInfo(parent, &theirs, sizeof theirs);
      Append(line, sizeof line, " parent_pid=%lu parent_created=%lld parent_ws_peak=%llu parent_pagefile=%llu",
             parent_pid, CreationTime(parent), static_cast<unsigned long long>(theirs.PeakWorkingSetSize),
             static_cast<unsigned long long>(theirs.PagefileUsage));
      CloseHandle(parent);
    }
  }
  if (DWORD runner_pid = static_cast<DWORD>(EnvNumber(L"BENCH_RUNNER_PID"))) {
    HANDLE runner = OpenProcess(PROCESS_DUP_HANDLE, FALSE, runner_pid);
    HANDLE in_runner = nullptr;
    if (runner != nullptr &&
        DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), runner, &in_runner,
                        PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, 0)) {
      Append(line, sizeof line, " handle=%llu", static_cast<unsigned long long>(reinterpret_cast<size_t>(in_runner)));
    }
    if (runner != nullptr) CloseHandle(runner);
  }
  Append(line, sizeof line, " exit=%lld\n", Now());

  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(strlen(line)), &written, nullptr);
  // An application that exits at once.
  ExitProcess(0);
}
