#include "child/launch.h"

#include "child/cmdline.h"
#include "extract/dir_template.h"
#include "extract/unpack.h"
#include "launcher/fail.h"
#include "launcher/text.h"
#include "platform/windows.h"

namespace launch {
namespace {

// Guards the child handle and the removal. Only the main thread closes the
// handle, after its own wait and under the lock; the cleanup uses the handle
// only under the lock, so it never touches a closed one.
SRWLOCK lock = SRWLOCK_INIT;
HANDLE child_process = nullptr;

// The extraction directory as a one-path list, ended by two NULs.
wchar_t removal_list[dirtemplate::kExtractionDirectoryCapacity + 1];

void RemoveDirectoryTree() {
  SHFILEOPSTRUCTW operation{};
  operation.hwnd = nullptr;
  operation.wFunc = FO_DELETE;
  operation.pFrom = removal_list;
  operation.pTo = L"";
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  operation.fAnyOperationsAborted = FALSE;
  operation.hNameMappings = nullptr;
  operation.lpszProgressTitle = L"";
  platform::SHFileOperationW(&operation);
}

bool DirectoryGone() {
  DWORD attributes = platform::GetFileAttributesW(dirtemplate::extraction_directory);
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

DWORD LaunchAndWait() {
  const wchar_t* module_path = cmdline::OwnModulePath();

  STARTUPINFOW startup{};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = platform::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = platform::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = platform::GetStdHandle(STD_ERROR_HANDLE);
  startup.cb = sizeof startup;

  wchar_t* command_line = cmdline::Build();
  PROCESS_INFORMATION process{};
  if (!platform::CreateProcessW(module_path, command_line, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr,
                                nullptr, &startup, &process)) {
    DWORD error = platform::GetLastError();
    fail::WithSystemError("Error, couldn't launch child", error);
  }
  platform::CloseHandle(process.hThread);

  platform::AcquireSRWLockExclusive(&lock);
  child_process = process.hProcess;
  platform::ReleaseSRWLockExclusive(&lock);

  DWORD exit_code = 0;
  platform::WaitForSingleObject(process.hProcess, INFINITE);

  platform::AcquireSRWLockExclusive(&lock);
  if (!platform::GetExitCodeProcess(process.hProcess, &exit_code)) exit_code = 1;
  platform::CloseHandle(process.hProcess);
  child_process = nullptr;
  platform::ReleaseSRWLockExclusive(&lock);

  Cleanup();
  return exit_code;
}

void Cleanup() {
  platform::AcquireSRWLockExclusive(&lock);
  if (child_process != nullptr) {
    if (platform::WaitForSingleObject(child_process, kChildGraceMs) != WAIT_OBJECT_0) {
      platform::TerminateProcess(child_process, 0);
    }
    // The handle stays open: the main thread, still waiting on it, closes it.
  }
  if (unpack::started) {
    text::Copy(removal_list, dirtemplate::extraction_directory, dirtemplate::kExtractionDirectoryCapacity);
    removal_list[text::Length(removal_list) + 1] = 0;
    RemoveDirectoryTree();
    for (int pass = 0; pass < kRemovalRetries; ++pass) {
      if (DirectoryGone()) break;
      platform::Sleep(kRemovalPauseMs);
      RemoveDirectoryTree();
    }
  }
  platform::ReleaseSRWLockExclusive(&lock);
}

BOOL WINAPI ControlHandler(DWORD control_type) {
  switch (control_type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      Cleanup();
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace launch
