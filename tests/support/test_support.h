// Helpers for the Windows-side tests: fixtures, scratch folders, files, and
// running programs with pipes and a changed environment.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// A file made by the fixture generator, by name.
std::wstring FixturePath(const std::wstring& name);
std::vector<uint8_t> ReadFileBytes(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::vector<uint8_t>& bytes);

// A fresh, empty folder for the running test under the build's test work
// folder (removed and made again on each call with the same name).
std::wstring ScratchFolder(const std::wstring& name);
// A fresh scratch folder named after the running GoogleTest test.
std::wstring ScratchFolderForTest();

bool PathExists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);
// Names in a folder, without "." and "..", sorted.
std::vector<std::wstring> ListFolder(const std::wstring& path);
// Every file below a folder, as relative paths with backslashes, sorted.
std::vector<std::wstring> ListTree(const std::wstring& path);
void RemoveTree(const std::wstring& path);

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// One argument quoted for a command line by the standard rules.
std::wstring QuoteArgument(const std::wstring& argument);

struct RunOptions {
  std::wstring application;  // CreateProcessW's application name; empty: found from the command line
  // Variables to set in the program's environment; an empty value removes one.
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  std::wstring current_directory;  // empty: this process's
  DWORD timeout_ms = 60000;        // the program is ended after this and timed_out is set
};

struct RunResult {
  DWORD exit_code = 0;
  std::string out;  // standard output, as the program wrote it
  std::string err;  // standard error
  double seconds = 0;        // from the start until the process ended
  bool timed_out = false;
  bool started = false;
  DWORD process_id = 0;
  bool pipes_closed = false;  // every writer closed both pipes within 5 s after the process ended
  double pipes_seconds = 0;   // from the start until then
};

// Runs a command line with standard output and standard error captured through
// pipes and standard input from an empty pipe, waits for it and for its pipes,
// and returns its 32-bit exit code. A grandchild that keeps a pipe open makes
// pipes_closed false instead of hanging the test.
RunResult Run(const std::wstring& command_line, const RunOptions& options = {});

// Sets or removes (empty value) a variable of this process for the lifetime of
// the object, then restores it.
struct ScopedVariable {
  ScopedVariable(const wchar_t* name, const wchar_t* value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  std::wstring name;
  std::wstring saved;
  bool had_value;
};

}  // namespace test_support
