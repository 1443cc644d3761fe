/*
 * Gives tests file, text and process helpers built directly on Win32. One folder listing serves
 * both the recursive removal and the recursive file list, and scratch folders are removed before
 * they are made again. Run starts a child on three pipes, hands the two output pipes to detached
 * reader threads, then waits first for the process and afterwards for the readers, which report
 * through a shared, locked state. The child's environment is copied from this process when Run is
 * called, so a ScopedVariable alive at that moment reaches the child too.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace test_support {

std::wstring FixturePath(const std::wstring& name) { return std::wstring(VESPRA_FIXTURE_DIR) + L"\\" + name; }

// Returns an empty vector both for an empty file and for one that cannot be opened, so callers
// that care must check existence separately.
std::vector<uint8_t> ReadFileBytes(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  // Sharing read, write and delete lets the file be read while another process still has it open
  // for those uses.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  uint8_t chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  CloseHandle(file);
  return bytes;
}

bool WriteFileBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // An empty vector skips the write and leaves written at 0, which equals its size, so making an
  // empty file counts as success.
  BOOL ok = bytes.empty() || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

// Works from the leaves up, because RemoveDirectoryW refuses a folder that still has contents.
// Failures are not reported; a missing folder simply lists as empty.
void RemoveTree(const std::wstring& path) {
  std::vector<std::wstring> names = ListFolder(path);
  for (const std::wstring& name : names) {
    std::wstring child = path + L"\\" + name;
    if (IsDirectory(child)) {
      RemoveTree(child);
    } else {
      // DeleteFileW refuses a read-only file, so the attributes are reset first.
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(child.c_str());
    }
  }
  RemoveDirectoryW(path.c_str());
}

std::wstring ScratchFolder(const std::wstring& name) {
  std::wstring path = std::wstring(VESPRA_TEST_WORK_DIR) + L"\\" + name;
  RemoveTree(path);
  // CreateDirectoryW makes one level at a time, so the work folder must come before its child. If
  // it already exists the call fails, which does not matter here.
  CreateDirectoryW(VESPRA_TEST_WORK_DIR, nullptr);
  CreateDirectoryW(path.c_str(), nullptr);
  return path;
}

std::wstring ScratchFolderForTest() {
  // GoogleTest returns null here when no test is running, so this must be called from within a
  // test.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests have slashes in their names, which would otherwise act as path separators:
  // Sizes/Pack.Works/0 becomes Sizes_Pack.Works_0.
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return ScratchFolder(Widen(name));
}

bool PathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::vector<std::wstring> ListFolder(const std::wstring& path) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
// Carries the path relative to root through the recursion, so the results never contain root
// itself. An empty relative path stands for root and gets no leading backslash.
void CollectTree(const std::wstring& root, const std::wstring& relative, std::vector<std::wstring>* out) {
  std::wstring here = relative.empty() ? root : root + L"\\" + relative;
  for (const std::wstring& name : ListFolder(here)) {
    std::wstring child = relative.empty() ? name : relative + L"\\" + name;
    if (IsDirectory(root + L"\\" + child)) {
      CollectTree(root, child, out);
    } else {
      out->push_back(child);
    }
  }
}
}  // namespace

std::vector<std::wstring> ListTree(const std::wstring& path) {
  std::vector<std::wstring> files;
  CollectTree(path, L"", &files);
  // Sorting within each folder does not sort whole paths. Folder a is visited before a.txt, giving
  // a\x and then a.txt, but the dot sorts before the backslash, so the full order is a.txt, a\x.
  std::sort(files.begin(), files.end());
  return files;
}

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call measures and the second converts. Passing the length explicitly keeps embedded
  // nulls and leaves the terminator out of the count.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), n, nullptr, nullptr);
  return narrow;
}

std::wstring QuoteArgument(const std::wstring& argument) {
  // An empty argument still needs quotes, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them, so they are held back until the next
    // character is known. Before a quote they are doubled and one more escapes the quote: a\"b
    // becomes "a\\\"b".
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

namespace {

// This process's environment with the given changes, as a block for
// CreateProcessW.
std::vector<wchar_t> EnvironmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
  std::vector<std::wstring> entries;
  wchar_t* current = GetEnvironmentStringsW();
  // The block is a run of null-terminated strings ended by an empty one.
  for (const wchar_t* p = current; *p != 0; p += wcslen(p) + 1) entries.emplace_back(p);
  FreeEnvironmentStringsW(current);
  for (const auto& [name, value] : changes) {
    // Including the equals sign keeps a change to PATH from also removing PATHEXT. The comparison
    // ignores case, as Windows does for variable names.
    std::wstring prefix = name + L"=";
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::wstring& e) {
                                   return e.size() >= prefix.size() &&
                                          _wcsnicmp(e.c_str(), prefix.c_str(), prefix.size()) == 0;
                                 }),
                  entries.end());
    if (!value.empty()) entries.push_back(prefix + value);
  }
  std::vector<wchar_t> block;
  for (const std::wstring& e : entries) {
    block.insert(block.end(), e.begin(), e.end());
    block.push_back(0);
  }
  block.push_back(0);
  return block;
}

// What the pipe readers collect. Shared with the reader threads, which may
// outlive the run when a grandchild keeps a pipe open.
struct Captured {
  // Guards text and open_pipes, which the readers change while Run may be waiting or copying.
  std::mutex lock;
  std::condition_variable changed;
  std::string text[2];
  int open_pipes = 2;
};

// Owns the pipe handle and closes it. The lock is taken per chunk and not during ReadFile, so Run
// can collect the text so far while a reader is blocked.
void Drain(std::shared_ptr<Captured> captured, int which, HANDLE pipe) {
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    std::lock_guard<std::mutex> hold(captured->lock);
    captured->text[which].append(chunk, got);
  }
  CloseHandle(pipe);
  std::lock_guard<std::mutex> hold(captured->lock);
  --captured->open_pipes;
  captured->changed.notify_all();
}

}  // namespace

RunResult Run(const std::wstring& command_line, const RunOptions& options) {
  RunResult result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write, in_read, in_write;
  CreatePipe(&out_read, &out_write, &inherit, 0);
  CreatePipe(&err_read, &err_write, &inherit, 0);
  CreatePipe(&in_read, &in_write, &inherit, 0);
  // The pipes were created inheritable at both ends. A child that inherited the write end of its
  // own standard input would never see that input end.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  CloseHandle(in_write);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  std::vector<wchar_t> environment = EnvironmentBlock(options.environment);
  // CreateProcessW may write into the command line buffer, so it gets a mutable copy.
  std::wstring command = command_line;
  auto start = std::chrono::steady_clock::now();
  result.started = CreateProcessW(options.application.empty() ? nullptr : options.application.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                  environment.data(),
                                  options.current_directory.empty() ? nullptr : options.current_directory.c_str(),
                                  &startup, &process) != FALSE;
  // Read before the CloseHandle calls, which could overwrite the last error.
  DWORD create_error = GetLastError();
  // While this process holds the write ends the readers would never reach the end of the pipes,
  // even after the child has exited.
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(in_read);
  if (!result.started) {
    result.err = "CreateProcessW failed with " + std::to_string(create_error);
    CloseHandle(out_read);
    CloseHandle(err_read);
    return result;
  }
  auto captured = std::make_shared<Captured>();
  result.process_id = process.dwProcessId;
  std::thread(Drain, captured, 0, out_read).detach();
  std::thread(Drain, captured, 1, err_read).detach();
  if (WaitForSingleObject(process.hProcess, options.timeout_ms) != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(process.hProcess, 0xDEAD);
    // TerminateProcess returns before the process is gone; without this wait the exit code could
    // still read as running.
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  GetExitCodeProcess(process.hProcess, &result.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The pipes close when every process holding them has ended; a grandchild
  // that lives on (a file holder) must not keep the test waiting long.
  std::unique_lock<std::mutex> hold(captured->lock);
  result.pipes_closed =
      captured->changed.wait_for(hold, std::chrono::seconds(5), [&] { return captured->open_pipes == 0; });
  result.pipes_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lock is still held here, so a reader left behind by a grandchild cannot append during the
  // copy.
  result.out = captured->text[0];
  result.err = captured->text[1];
  return result;
}

ScopedVariable::ScopedVariable(const wchar_t* variable, const wchar_t* value) : name(variable) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(variable, buffer, 32768);
  // A result of 32768 or more is the size needed, not a length, and leaves nothing usable in the
  // buffer. Zero counts as no value, so the destructor then removes the variable.
  had_value = n > 0 && n < 32768;
  if (had_value) saved = buffer;
  SetEnvironmentVariableW(variable, value != nullptr && *value != 0 ? value : nullptr);
}

ScopedVariable::~ScopedVariable() { SetEnvironmentVariableW(name.c_str(), had_value ? saved.c_str() : nullptr); }

}  // namespace test_support
