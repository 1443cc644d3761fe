#include "extract/ownpath.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "platform/windows.h"
#include "tests/support/test_support.h"

namespace {

bool IsFatalExit(int code) { return static_cast<unsigned>(code) == 0xC0000409u; }

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// Runs a path transformation on a copy in a buffer of the given capacity.
std::wstring Transformed(void (*transform)(wchar_t*, size_t), const std::wstring& path, size_t capacity = 4097) {
  std::vector<wchar_t> buffer(capacity, L'#');
  wcscpy(buffer.data(), path.c_str());
  transform(buffer.data(), capacity);
  return buffer.data();
}

std::wstring ShortForm(const std::wstring& path) {
  wchar_t result[4096];
  DWORD n = GetShortPathNameW(path.c_str(), result, 4096);
  return n > 0 && n < 4096 ? std::wstring(result, n) : std::wstring();
}

void MakeFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << test_support::Narrow(path);
  CloseHandle(file);
}

// A scratch folder with one file, Tool.exe, and the seam restored after each
// test.
class OwnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test_support::ScratchFolderForTest();
    tool_ = folder_ + L"\\Tool.exe";
    MakeFile(tool_);
  }
  void TearDown() override { platform::RestoreAll(); }

  std::wstring folder_;
  std::wstring tool_;
};

TEST_F(OwnPath, FinalPathOfDriveFileIsTheFileSystemsNameWithoutPrefix) {
  // Letter case, "." components and forward slashes as a user might type them.
  std::wstring typed = Lower(folder_) + L"\\.\\TOOL.EXE";
  EXPECT_EQ(Transformed(ownpath::FinalPath, typed), tool_);
  std::wstring slashed = folder_ + L"/Tool.exe";
  EXPECT_EQ(Transformed(ownpath::FinalPath, slashed), tool_);
}

// Makes folder\link a symbolic link to target (relative to the folder); the
// reason on failure. Wine 8's CreateSymbolicLinkW is a stub that reports
// success and makes nothing; Wine does start Linux programs, so ln makes the
// link instead.
std::string MakeSymbolicLink(const std::wstring& folder, const std::wstring& target, const std::wstring& link) {
  std::wstring path = folder + L"\\" + link;
  if (CreateSymbolicLinkW(path.c_str(), target.c_str(), 0) && test_support::PathExists(path)) return "";
  std::wstring unix_target = target;
  for (wchar_t& c : unix_target) c = c == L'\\' ? L'/' : c;
  test_support::RunOptions options;
  options.current_directory = folder;
  test_support::RunResult made = test_support::Run(
      L"Z:\\bin\\ln -s " + test_support::QuoteArgument(unix_target) + L" " + test_support::QuoteArgument(link), options);
  if (made.started && made.exit_code == 0 && test_support::PathExists(path)) return "";
  return "CreateSymbolicLinkW made no link and ln failed: " + made.err;
}

TEST_F(OwnPath, FinalPathOfSymbolicLinkIsItsTarget) {
  std::string failure = MakeSymbolicLink(folder_, L"Tool.exe", L"link.exe");
  if (!failure.empty()) GTEST_SKIP() << failure;
  EXPECT_EQ(Transformed(ownpath::FinalPath, folder_ + L"\\link.exe"), tool_);
}

TEST_F(OwnPath, FinalPathDropsAGivenPrefix) {
  EXPECT_EQ(Transformed(ownpath::FinalPath, L"\\\\?\\" + tool_), tool_);
}

TEST_F(OwnPath, FinalPathKeepsPathsThatCannotBeOpened) {
  // Without a prefix stripped either: nothing is examined when the open fails.
  const std::wstring paths[] = {folder_, L"\\\\?\\" + folder_, folder_ + L"\\missing.exe",
                                L"\\\\?\\" + folder_ + L"\\missing.exe"};
  for (const std::wstring& path : paths) {
    EXPECT_EQ(Transformed(ownpath::FinalPath, path), path) << test_support::Narrow(path);
  }
}

// What the replaced GetProcAddress gives for GetFinalPathNameByHandleW.
enum class Lookup { kMissing, kFailing, kReturnsText };

Lookup lookup = Lookup::kMissing;
const wchar_t* final_text = nullptr;
HANDLE seen_handle = nullptr;
HANDLE closed_handle = nullptr;

DWORD WINAPI FailingFinalPath(HANDLE file, LPWSTR, DWORD, DWORD) {
  seen_handle = file;
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

// Behaves as the system does: the text and its length when both fit, else the
// size needed (terminator included) and nothing written.
DWORD WINAPI TextFinalPath(HANDLE file, LPWSTR buffer, DWORD length, DWORD) {
  seen_handle = file;
  DWORD n = static_cast<DWORD>(wcslen(final_text));
  if (n >= length) return n + 1;
  wmemcpy(buffer, final_text, n + 1);
  return n;
}

void ReplaceFinalPathLookup(Lookup how, const wchar_t* text = nullptr) {
  lookup = how;
  final_text = text;
  seen_handle = nullptr;
  closed_handle = nullptr;
  platform::Replace(&platform::Operations::GetProcAddress, +[](HMODULE module, LPCSTR name) -> FARPROC {
    if (strcmp(name, "GetFinalPathNameByHandleW") != 0) return ::GetProcAddress(module, name);
    switch (lookup) {
      case Lookup::kMissing:
        return nullptr;
      case Lookup::kFailing:
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FailingFinalPath));
      case Lookup::kReturnsText:
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&TextFinalPath));
    }
    return nullptr;
  });
  platform::Replace(&platform::Operations::CloseHandle, +[](HANDLE handle) -> BOOL {
    closed_handle = handle;
    return ::CloseHandle(handle);
  });
}

TEST_F(OwnPath, FinalPathWithoutTheSystemsAnswerStillStripsPrefixes) {
  struct Row {
    Lookup lookup;
    const char* what;
    std::wstring path;
    std::wstring expected;
  };
  std::wstring typed = folder_ + L"\\.\\TOOL.EXE";
  const Row rows[] = {
      {Lookup::kMissing, "missing, plain path", typed, typed},
      {Lookup::kMissing, "missing, prefixed path", L"\\\\?\\" + tool_, tool_},
      {Lookup::kFailing, "failing, plain path", typed, typed},
      {Lookup::kFailing, "failing, prefixed path", L"\\\\?\\" + tool_, tool_},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ReplaceFinalPathLookup(r.lookup);
    EXPECT_EQ(Transformed(ownpath::FinalPath, r.path), r.expected);
    if (r.lookup == Lookup::kFailing) {
      EXPECT_NE(seen_handle, nullptr);
      EXPECT_EQ(closed_handle, seen_handle) << "the handle is closed";
    }
  }
}

TEST_F(OwnPath, FinalPathPrefixForms) {
  struct Row {
    const wchar_t* final_path;
    const wchar_t* expected;
  };
  const Row rows[] = {
      {L"\\\\?\\UNC\\server\\share\\app.exe", L"\\\\server\\share\\app.exe"},
      {L"\\\\?\\C:\\Tools\\app.exe", L"C:\\Tools\\app.exe"},
      // Other prefixed forms stay as they are.
      {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\app.exe",
       L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\app.exe"},
      {L"\\\\?\\C", L"\\\\?\\C"},
  };
  for (const Row& r : rows) {
    ReplaceFinalPathLookup(Lookup::kReturnsText, r.final_path);
    EXPECT_EQ(Transformed(ownpath::FinalPath, tool_), r.expected) << test_support::Narrow(r.final_path);
    EXPECT_EQ(closed_handle, seen_handle) << "the handle is closed";
  }
}

TEST_F(OwnPath, FinalPathOfCapacityMinusOneFitsAndOfCapacityEndsTheProcess) {
  // Room for the given path; the final text fills the capacity.
  const size_t capacity = tool_.size() + 8;
  std::wstring fits = L"C:\\" + std::wstring(capacity - 1 - 3, L'f');
  std::wstring too_long = fits + L"f";
  ReplaceFinalPathLookup(Lookup::kReturnsText, fits.c_str());
  EXPECT_EQ(Transformed(ownpath::FinalPath, tool_, capacity), fits);
  ReplaceFinalPathLookup(Lookup::kReturnsText, too_long.c_str());
  EXPECT_EXIT(Transformed(ownpath::FinalPath, tool_, capacity), IsFatalExit, "^$");

  // The same boundary with the system's answer: its prefixed final path must
  // fit, although the result is four characters shorter.
  platform::RestoreAll();
  std::wstring prefixed = L"\\\\?\\" + tool_;
  EXPECT_EQ(Transformed(ownpath::FinalPath, tool_, prefixed.size() + 1), tool_);
  EXPECT_EXIT(Transformed(ownpath::FinalPath, tool_, prefixed.size()), IsFatalExit, "^$");
}

TEST_F(OwnPath, ShortDirectoryFormShortensTheDirectoryAndKeepsTheFileName) {
  std::wstring long_directory = folder_ + L"\\Long Directory Name";
  ASSERT_TRUE(CreateDirectoryW(long_directory.c_str(), nullptr));
  std::wstring short_directory = ShortForm(long_directory);
  ASSERT_FALSE(short_directory.empty());
  if (short_directory == long_directory) GTEST_SKIP() << "the volume has no short names";
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));

  struct Row {
    std::wstring path;
    std::wstring expected;
  };
  const Row rows[] = {
      // The file need not exist: only its directory is looked up.
      {long_directory + L"\\long file name.exe", short_directory + L"\\long file name.exe"},
      {long_directory + L"\\", short_directory + L"\\"},
      // Without a backslash the path is the directory.
      {L"Long Directory Name", ShortForm(L"Long Directory Name")},
      {folder_ + L"\\No Such Directory\\app.exe", folder_ + L"\\No Such Directory\\app.exe"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Transformed(ownpath::ShortDirectoryForm, r.path), r.expected) << test_support::Narrow(r.path);
  }
  EXPECT_NE(rows[2].expected, L"Long Directory Name");
  SetCurrentDirectoryW(saved);
}

TEST_F(OwnPath, ShortFormThatGrowsBetweenTheTwoCallsEndsTheProcess) {
  platform::Replace(&platform::Operations::GetShortPathNameW, +[](LPCWSTR, LPWSTR buffer, DWORD length) -> DWORD {
    // The size first, then a form that needs more than that size.
    return buffer == nullptr ? 10 : length + 5;
  });
  EXPECT_EXIT(Transformed(ownpath::ShortDirectoryForm, tool_), IsFatalExit, "^$");
}

int module_name_calls = 0;
bool module_name_fails = false;

void CountModuleNameCalls() {
  module_name_calls = 0;
  platform::Replace(&platform::Operations::GetModuleFileNameW,
                    +[](HMODULE module, LPWSTR buffer, DWORD length) -> DWORD {
                      ++module_name_calls;
                      if (module_name_fails) return 0;
                      return ::GetModuleFileNameW(module, buffer, length);
                    });
}

std::wstring ModulePath() {
  wchar_t path[4097];
  DWORD n = GetModuleFileNameW(nullptr, path, 4097);
  return std::wstring(path, n);
}

// The own path buffers are filled once per process, so each of these checks
// runs in a fresh one (a death-test child) and writes what it saw to standard
// error: the counts and comparisons on the first line, the paths after it.
[[noreturn]] void Report(const std::string& summary, const std::wstring& details) {
  fprintf(stderr, "%s\n%s\n", summary.c_str(), test_support::Narrow(details).c_str());
  exit(0);
}

std::string Flag(bool value) { return value ? "1" : "0"; }

TEST_F(OwnPath, ResolvedFormIsFilledOnceAndReused) {
  EXPECT_EXIT(
      {
        CountModuleNameCalls();
        const wchar_t* first = ownpath::Get(ownpath::kResolved);
        int first_calls = module_name_calls;
        const wchar_t* second = ownpath::Get(ownpath::kResolved);
        // The test program lies in no linked folder: its canonical form is the
        // short form of its folder and its own name.
        std::wstring module = ModulePath();
        size_t slash = module.rfind(L'\\');
        std::wstring expected = ShortForm(module.substr(0, slash)) + module.substr(slash);
        Report("calls " + std::to_string(first_calls) + " " + std::to_string(module_name_calls) + " same " +
                   Flag(second == first) + " path " + Flag(expected == first),
               std::wstring(first) + L" against " + expected);
      },
      ::testing::ExitedWithCode(0), "calls 1 1 same 1 path 1");
}

TEST_F(OwnPath, UnresolvedFormFirstLeavesTheResolvedOneEmpty) {
  EXPECT_EXIT(
      {
        CountModuleNameCalls();
        const wchar_t* unresolved = ownpath::Get(ownpath::kUnresolved);
        int unresolved_calls = module_name_calls;
        bool as_reported = ModulePath() == unresolved;
        const wchar_t* resolved = ownpath::Get(ownpath::kResolved);
        int resolved_calls = module_name_calls;
        bool unresolved_again = ownpath::Get(ownpath::kUnresolved) == unresolved;
        Report("calls " + std::to_string(unresolved_calls) + " " + std::to_string(resolved_calls) + " " +
                   std::to_string(module_name_calls) + " path " + Flag(as_reported) + " apart " +
                   Flag(resolved != unresolved) + " same " + Flag(unresolved_again),
               unresolved);
      },
      ::testing::ExitedWithCode(0), "calls 1 2 2 path 1 apart 1 same 1");
}

TEST_F(OwnPath, RequestThatGotNoPathTriesAgain) {
  EXPECT_EXIT(
      {
        module_name_fails = true;
        CountModuleNameCalls();
        bool empty = ownpath::Get(ownpath::kUnresolved)[0] == 0;
        module_name_fails = false;
        const wchar_t* filled = ownpath::Get(ownpath::kUnresolved);
        Report("empty " + Flag(empty) + " calls " + std::to_string(module_name_calls) + " path " +
                   Flag(ModulePath() == filled),
               filled);
      },
      ::testing::ExitedWithCode(0), "empty 1 calls 2 path 1");
}

// This program copied into a folder with a long name and started there, once
// directly and once through a symbolic link: the resolved form is the copy's
// folder in short form with the long file name, the unresolved form the path
// it was started by.
constexpr wchar_t kChildVariable[] = L"VESPRA_TEST_OWNPATH_CHILD";

TEST_F(OwnPath, ProgramStartedThroughLinkResolvesToItsTargetInShortForm) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (GetEnvironmentVariableW(kChildVariable, nullptr, 0) != 0) {
    // The started copy: report both forms.
    printf("resolved=%s\nunresolved=%s\n", test_support::Narrow(ownpath::Get(ownpath::kResolved)).c_str(),
           test_support::Narrow(ownpath::Get(ownpath::kUnresolved)).c_str());
    return;
  }
  std::wstring long_directory = folder_ + L"\\Long Directory Name";
  ASSERT_TRUE(CreateDirectoryW(long_directory.c_str(), nullptr));
  std::wstring copy = long_directory + L"\\ownpath_tests.exe";
  ASSERT_TRUE(CopyFileW(ModulePath().c_str(), copy.c_str(), FALSE));
  std::wstring short_copy = ShortForm(long_directory) + L"\\ownpath_tests.exe";
  ASSERT_NE(short_copy, copy) << "the volume has no short names";

  std::vector<std::wstring> started_as = {copy};
  std::string link_failure = MakeSymbolicLink(folder_, L"Long Directory Name\\ownpath_tests.exe", L"link.exe");
  if (link_failure.empty()) started_as.push_back(folder_ + L"\\link.exe");

  test_support::RunOptions options;
  options.environment = {{kChildVariable, L"1"}};
  std::wstring filter = test_support::Widen(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  for (const std::wstring& program : started_as) {
    SCOPED_TRACE(test_support::Narrow(program));
    test_support::RunResult run = test_support::Run(test_support::QuoteArgument(program) + L" " + filter, options);
    ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
    // Standard output is in text mode: line ends arrive as CR LF.
    std::erase(run.out, '\r');
    EXPECT_NE(run.out.find("resolved=" + test_support::Narrow(short_copy) + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("unresolved=" + test_support::Narrow(program) + "\n"), std::string::npos) << run.out;
  }
  if (!link_failure.empty()) GTEST_SKIP() << "started directly only; " << link_failure;
}

}  // namespace
