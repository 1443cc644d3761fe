// The probe application of the end-to-end tests: a DLL whose run_code does what
// PROBE_ACTION asks, so that the command line stays free for the argument tests.
//
//   report      print what it was given (below), then ExitProcess(PROBE_EXIT)
//   exit        ExitProcess(PROBE_EXIT) at once
//   return      return PROBE_EXIT from run_code
//   crash       write through a null pointer (access violation)
//   copy        copy the extraction directory's tree into PROBE_COPY_TO, then exit
//   hold        start PROBE_HOLDER on PROBE_HOLD_FILE for PROBE_HOLD_MS, wait
//               until it holds the file, then exit
//   relaunch    delete PROBE_DELETE from the extraction directory, start the
//               launcher (argument 0) again with PROBE_ACTION=report, wait for
//               it, then report whether the file is still missing
//   ignore_ctrl_c  ignore console control events, write the extraction directory
//               into PROBE_READY_FILE and wait (PROBE_WAIT_MS, default 60 s)
//
// Every action first takes VESPRA_ONEFILE_DIRECTORY and VESPRA_ORIGINAL_ARGV0,
// once, and removes them, as carried applications do. Output is "key=value"
// lines in UTF-8, keys prefixed with PROBE_PREFIX; the exit code is PROBE_EXIT
// (decimal or 0x hex, default 0).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>

#include "run_inherited.h"

namespace {

constexpr DWORD kValueCapacity = 32768;

std::wstring prefix;

// Empty when the variable is absent or empty.
std::wstring Variable(const wchar_t* name) {
  static wchar_t value[kValueCapacity];
  DWORD n = GetEnvironmentVariableW(name, value, kValueCapacity);
  if (n == 0 || n >= kValueCapacity) return std::wstring();
  return std::wstring(value, n);
}

bool VariablePresent(const wchar_t* name) {
  wchar_t probe[2];
  SetLastError(ERROR_SUCCESS);
  return GetEnvironmentVariableW(name, probe, 2) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

void Write(const std::wstring& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
  WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void Line(const std::wstring& key, const std::wstring& value) { Write(prefix + key + L"=" + value + L"\n"); }

UINT ExitCodeSetting() {
  std::wstring text = Variable(L"PROBE_EXIT");
  return text.empty() ? 0u : static_cast<UINT>(wcstoul(text.c_str(), nullptr, 0));
}

std::wstring DirectoryOf(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool IsDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CopyTree(const std::wstring& from, const std::wstring& to) {
  CreateDirectoryW(to.c_str(), nullptr);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring source = from + L"\\" + name;
    std::wstring target = to + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ok = CopyTree(source, target) && ok;
    } else {
      ok = CopyFileW(source.c_str(), target.c_str(), FALSE) && ok;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return ok;
}

// Starts a program with no handle inherited and no standard handles, so that
// it holds none of the launcher's pipes.
bool StartDetached(std::wstring command_line, PROCESS_INFORMATION* process) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  return CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startup, process) != FALSE;
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

BOOL WINAPI IgnoreControl(DWORD) { return TRUE; }

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* library_path) {
  // Taken once and removed, as the carried applications do.
  bool had_directory = VariablePresent(L"VESPRA_ONEFILE_DIRECTORY");
  std::wstring directory = Variable(L"VESPRA_ONEFILE_DIRECTORY");
  SetEnvironmentVariableW(L"VESPRA_ONEFILE_DIRECTORY", nullptr);
  bool had_argv0 = VariablePresent(L"VESPRA_ORIGINAL_ARGV0");
  std::wstring original_argv0 = Variable(L"VESPRA_ORIGINAL_ARGV0");
  SetEnvironmentVariableW(L"VESPRA_ORIGINAL_ARGV0", nullptr);

  prefix = Variable(L"PROBE_PREFIX");
  std::wstring action = Variable(L"PROBE_ACTION");
  UINT exit_code = ExitCodeSetting();
  std::wstring library = library_path != nullptr ? library_path : L"";
  std::wstring extraction = DirectoryOf(library);

  if (action == L"exit") ExitProcess(exit_code);
  if (action == L"return") return static_cast<int>(exit_code);
  if (action == L"crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }

  if (action.empty() || action == L"report") {
    Line(L"argc", std::to_wstring(argc));
    for (int i = 0; i < argc; ++i) Line(L"argv[" + std::to_wstring(i) + L"]", argv[i]);
    Line(L"library", library);
    Line(L"directory", had_directory ? directory : L"(absent)");
    Line(L"original_argv0", had_argv0 ? original_argv0 : L"(absent)");
    Line(L"directory_after", VariablePresent(L"VESPRA_ONEFILE_DIRECTORY") ? L"present" : L"gone");
    Line(L"original_argv0_after", VariablePresent(L"VESPRA_ORIGINAL_ARGV0") ? L"present" : L"gone");
    Line(L"parent", Variable(L"VESPRA_ONEFILE_PARENT"));
    Line(L"time_us", Variable(L"VESPRA_ONEFILE_TIME_US"));
    Line(L"random", Variable(L"VESPRA_ONEFILE_RANDOM"));
    Line(L"extraction_exists", IsDirectory(extraction) ? L"yes" : L"no");
    ExitProcess(exit_code);
  }

  if (action == L"copy") {
    bool copied = CopyTree(extraction, Variable(L"PROBE_COPY_TO"));
    Line(L"copied", copied ? L"yes" : L"no");
    ExitProcess(exit_code);
  }

  if (action == L"hold") {
    // The holder signals this event once it has the file open.
    std::wstring event_name = L"probe_hold_" + std::to_wstring(GetCurrentProcessId());
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    std::wstring held_file = extraction + L"\\" + Variable(L"PROBE_HOLD_FILE");
    std::wstring command = Quoted(Variable(L"PROBE_HOLDER")) + L" " + Quoted(held_file) + L" " +
                           Variable(L"PROBE_HOLD_MS") + L" " + event_name;
    PROCESS_INFORMATION holder{};
    if (!StartDetached(command, &holder)) {
      Line(L"holding", L"cannot start " + command);
      ExitProcess(exit_code);
    }
    HANDLE both[2] = {held, holder.hProcess};
    DWORD which = WaitForMultipleObjects(2, both, FALSE, 20000);
    Line(L"holder_pid", std::to_wstring(holder.dwProcessId));
    Line(L"holding", which == WAIT_OBJECT_0 ? L"yes" : L"no");
    ExitProcess(exit_code);
  }

  if (action == L"relaunch") {
    std::wstring deleted = extraction + L"\\" + Variable(L"PROBE_DELETE");
    Line(L"library", library);
    Line(L"deleted", DeleteFileW(deleted.c_str()) ? L"yes" : L"no");
    SetEnvironmentVariableW(L"PROBE_ACTION", L"report");
    SetEnvironmentVariableW(L"PROBE_PREFIX", L"nested.");
    SetEnvironmentVariableW(L"PROBE_EXIT", Variable(L"PROBE_NESTED_EXIT").c_str());
    std::wstring nested_command = Quoted(argv[0]) + L" nested";
    DWORD nested = apps::RunInherited(nested_command.data());
    wchar_t code[16];
    swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(nested));
    Line(L"nested_exit", code);
    Line(L"deleted_still_missing", GetFileAttributesW(deleted.c_str()) == INVALID_FILE_ATTRIBUTES ? L"yes" : L"no");
    ExitProcess(exit_code);
  }

  if (action == L"ignore_ctrl_c") {
    SetConsoleCtrlHandler(IgnoreControl, TRUE);
    // Written beside the final name and renamed, so that a reader never sees half.
    std::wstring ready = Variable(L"PROBE_READY_FILE");
    std::wstring partial = ready + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    std::string text;
    for (wchar_t c : extraction) text += static_cast<char>(c);  // the scratch paths are ASCII
    text += "\n" + std::to_string(GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(partial.c_str(), ready.c_str(), MOVEFILE_REPLACE_EXISTING);
    // A count rewritten every 100 ms: it stops changing once this process has ended.
    std::wstring beat = ready + L".beat";
    std::wstring wait = Variable(L"PROBE_WAIT_MS");
    DWORD beats = (wait.empty() ? 60000 : static_cast<DWORD>(wcstoul(wait.c_str(), nullptr, 10))) / 100;
    for (DWORD i = 0; i < beats; ++i) {
      HANDLE counter = CreateFileW(beat.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
      std::string count = std::to_string(i) + "\n";
      WriteFile(counter, count.data(), static_cast<DWORD>(count.size()), &written, nullptr);
      CloseHandle(counter);
      Sleep(100);
    }
    ExitProcess(exit_code);
  }

  Line(L"error", L"unknown PROBE_ACTION " + action);
  ExitProcess(99);
}
