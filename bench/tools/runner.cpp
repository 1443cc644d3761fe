// bench-runner PLAN
//
// Runs the Windows-side programs of one benchmark round, one after another, and
// reports what it saw of each. PLAN is a UTF-8 file with one program a line:
//
//   LABEL <TAB> COMMAND LINE
//
// For each line the runner prints one result line to standard output:
//
//   result label=.. exit_code=.. created=.. exited=.. before_create=.. after_wait=..
//          sampled_ws_peak=.. sampled_pagefile_peak=.. [child_exited=..] [probe_*=..] [floor_*=..]
//
// Times are FILETIME values (100 ns units). The program's standard output and
// error go to one pipe; its lines that start with "probe " (the benchmark's
// application library) or "floor " (bench-floors) are passed on as key=value
// pairs with that prefix, any other line as "output label=.. text". A probe
// line with handle=N names a handle that the child duplicated into this
// process, through which the child's exit time is read once the launcher has
// ended. While a program runs, a second thread samples its working set and
// pagefile usage every 5 ms.
#include <windows.h>
#include <psapi.h>

#include "file_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

std::wstring Widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

struct Sampler {
  HANDLE process = nullptr;
  unsigned long long ws_peak = 0;
  unsigned long long pagefile_peak = 0;
};

DWORD WINAPI Sample(void* argument) {
  Sampler* s = static_cast<Sampler*>(argument);
  do {
    PROCESS_MEMORY_COUNTERS m{};
    m.cb = sizeof m;
    if (GetProcessMemoryInfo(s->process, &m, sizeof m)) {
      if (m.WorkingSetSize > s->ws_peak) s->ws_peak = m.WorkingSetSize;
      if (m.PeakWorkingSetSize > s->ws_peak) s->ws_peak = m.PeakWorkingSetSize;
      if (m.PagefileUsage > s->pagefile_peak) s->pagefile_peak = m.PagefileUsage;
    }
  } while (WaitForSingleObject(s->process, 5) == WAIT_TIMEOUT);
  return 0;
}

// Appends the key=value words of line after its prefix, each renamed prefix_key.
void PassOn(std::string* out, const std::string& line, const char* prefix) {
  size_t at = strlen(prefix) + 1;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(at, end - at);
    if (word.find('=') != std::string::npos) *out += std::string(" ") + prefix + "_" + word;
    at = end + 1;
  }
}

void RunOne(const std::string& label, const std::string& command) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) {
    printf("result label=%s error=pipe\n", label.c_str());
    return;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  std::wstring line = Widen(command);
  long long before_create = Now();
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  DWORD create_error = GetLastError();
  CloseHandle(write_end);
  CloseHandle(nul);
  if (!started) {
    CloseHandle(read_end);
    printf("result label=%s error=create_%lu\n", label.c_str(), create_error);
    fflush(stdout);
    return;
  }
  CloseHandle(process.hThread);
  Sampler sampler;
  sampler.process = process.hProcess;
  HANDLE sampling = CreateThread(nullptr, 0, Sample, &sampler, 0, nullptr);

  std::string output;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  long long after_wait = Now();
  WaitForSingleObject(sampling, INFINITE);
  CloseHandle(sampling);

  FILETIME created, exited, kernel, user;
  GetProcessTimes(process.hProcess, &created, &exited, &kernel, &user);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);

  std::string result = "result label=" + label;
  char number[160];
  snprintf(number, sizeof number, " exit_code=%lu created=%lld exited=%lld before_create=%lld after_wait=%lld", exit_code,
           FileTimeValue(created), FileTimeValue(exited), before_create, after_wait);
  result += number;
  snprintf(number, sizeof number, " sampled_ws_peak=%llu sampled_pagefile_peak=%llu", sampler.ws_peak,
           sampler.pagefile_peak);
  result += number;

  std::vector<std::string> others;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string text = output.substr(at, end - at);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    at = end + 1;
    if (text.rfind("probe ", 0) == 0) {
      PassOn(&result, text, "probe");
      size_t h = text.find(" handle=");
      if (h != std::string::npos) {
        HANDLE child = reinterpret_cast<HANDLE>(static_cast<size_t>(strtoull(text.c_str() + h + 8, nullptr, 10)));
        if (WaitForSingleObject(child, 10000) == WAIT_OBJECT_0 &&
            GetProcessTimes(child, &created, &exited, &kernel, &user)) {
          snprintf(number, sizeof number, " child_exited=%lld", FileTimeValue(exited));
          result += number;
        }
        CloseHandle(child);
      }
    } else if (text.rfind("floor ", 0) == 0) {
      PassOn(&result, text, "floor");
    } else if (!text.empty()) {
      others.push_back(text);
    }
  }
  printf("%s\n", result.c_str());
  for (const std::string& text : others) printf("output label=%s %s\n", label.c_str(), text.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bench-runner PLAN\n");
    return 2;
  }
  FILE* plan = fopen(argv[1], "rb");
  if (plan == nullptr) {
    fprintf(stderr, "bench-runner: cannot read %s\n", argv[1]);
    return 2;
  }
  wchar_t pid[32];
  swprintf(pid, 32, L"%lu", GetCurrentProcessId());
  SetEnvironmentVariableW(L"BENCH_RUNNER_PID", pid);

  static char text[65536];
  while (fgets(text, sizeof text, plan) != nullptr) {
    std::string entry = text;
    while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
    size_t tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    RunOne(entry.substr(0, tab), entry.substr(tab + 1));
  }
  fclose(plan);
  return 0;
}
