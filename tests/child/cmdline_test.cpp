#include "child/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows.h"
#include "tests/support/test_support.h"

namespace {

bool IsFatalStatus(int code) { return static_cast<unsigned>(code) == 0xC0000409u; }

// The module path is kept for the life of the process once it has been asked
// for; every test here that builds gives the same one, so the tests also hold
// when they share a process.
constexpr wchar_t kModulePath[] = L"C:\\My Tools\\tarnok.exe";
constexpr wchar_t kQuotedModulePath[] = L"\"C:\\My Tools\\tarnok.exe\"";
constexpr wchar_t kProcessLine[] = L"the line that GetCommandLineW gives";

// The arguments that the split returns, argument 0 first. The builder may write
// into the array (it replaces argument 0), so each split hands out a fresh one.
std::vector<std::wstring> split_arguments;
std::vector<wchar_t*> split_array;
int split_calls = 0;
LPCWSTR split_input = nullptr;

LPWSTR* WINAPI FakeSplit(LPCWSTR line, int* count) {
  ++split_calls;
  split_input = line;
  split_array.clear();
  for (std::wstring& argument : split_arguments) split_array.push_back(argument.data());
  split_array.push_back(nullptr);
  *count = static_cast<int>(split_arguments.size());
  return split_array.data();
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    split_calls = 0;
    split_input = nullptr;
    platform::Replace(&platform::Operations::GetModuleFileNameW, +[](HMODULE module, LPWSTR out, DWORD size) -> DWORD {
      if (module != nullptr || size != 4096) return 0;
      wcscpy(out, kModulePath);
      return static_cast<DWORD>(wcslen(kModulePath));
    });
    platform::Replace(&platform::Operations::GetCommandLineW, +[]() -> LPWSTR {
      return const_cast<LPWSTR>(kProcessLine);
    });
    platform::Replace(&platform::Operations::CommandLineToArgvW, FakeSplit);
  }
  void TearDown() override { platform::RestoreAll(); }

  // Builds from the given arguments after argument 0, which the user typed and
  // the builder replaces.
  static std::wstring BuildFrom(const std::vector<std::wstring>& arguments) {
    split_arguments = {L"user typed this"};
    split_arguments.insert(split_arguments.end(), arguments.begin(), arguments.end());
    return cmdline::Build();
  }
};

struct QuotingCase {
  std::vector<std::wstring> arguments;
  std::wstring emitted;  // what follows the module path (and its separating blank)
};

TEST_F(CommandLineTest, QuotesEachArgumentByTheStandardRules) {
  const QuotingCase cases[] = {
      {{L"hello"}, L" hello"},
      {{L""}, L" "},
      {{L"two words"}, L" \"two words\""},
      {{L"C:\\Program Files\\"}, L" \"C:\\Program Files\\\\\""},
      {{L"C:\\dir\\"}, L" C:\\dir\\"},
      {{L"say \"hi\""}, L" \"say \\\"hi\\\"\""},
      {{L"x\"y"}, L" \"x\\\"y\""},
      {{L"a\\\\\"b"}, L" \"a\\\\\\\\\\\"b\""},
      {{L"a b\\c"}, L" \"a b\\c\""},
      {{L"a\tb"}, L" \"a\tb\""},
      {{L"a\nb"}, L" \"a\nb\""},
      {{L"a\vb"}, L" \"a\vb\""},
      {{L"\\\\server\\share"}, L" \\\\server\\share"},
      {{L"a\\\\b c"}, L" \"a\\\\b c\""},
      {{L"\""}, L" \"\\\"\""},
      {{L"\u00e9t\u00e9 \u65e5"}, L" \"\u00e9t\u00e9 \u65e5\""},
      // The whole line: two blanks where the empty argument was.
      {{L"one", L"", L"two three"}, L" one  \"two three\""},
      {{L"one", L"", L"two"}, L" one  two"},
      // No arguments besides the program name: the module path alone.
      {{}, L""},
  };
  for (const QuotingCase& c : cases) {
    std::wstring built = BuildFrom(c.arguments);
    EXPECT_EQ(built, kQuotedModulePath + c.emitted)
        << "arguments: " << ::testing::PrintToString(c.arguments);
  }
  EXPECT_EQ(split_input, kProcessLine) << "the split must get the process command line";
}

// Splitting the built line by the standard rules gives the module path and the
// arguments back, less the empty ones.
TEST_F(CommandLineTest, SplittingTheBuiltLineGivesTheArgumentsBack) {
  const std::vector<std::vector<std::wstring>> cases = {
      {L"plain", L"two words", L"\ttab first", L"tab\tinside"},
      {L"\"", L"\"\"", L"\"quoted\"", L"in\"side"},
      {L"\\", L"\\\\", L"a\\", L"a\\\\", L"a b\\", L"a b\\\\", L"a b\\\\\\"},
      {L"\\\"", L"\\\\\"", L"a\\\"b c", L"a\\\\\\\"b", L"\\\\\\\\\"x y"},
      {L"", L"between", L"", L"", L"end", L""},
      {L"", L"only after an empty one"},
      {L"C:\\Program Files\\", L"C:\\dir\\", L"\\\\server\\share\\dir with blank\\"},
      {L"line\nfeed", L"vertical\vtab", L" ", L"  leading and trailing  "},
      {L"Gr\u00fc\u00dfe", L"\u65e5\u672c\u8a9e \u30c6\u30b9\u30c8", L"\U0001F600 \\\"\U0001F600\\"},
  };
  for (const std::vector<std::wstring>& arguments : cases) {
    std::wstring built = BuildFrom(arguments);
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(built.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::wstring> got(split, split + count);
    LocalFree(split);
    std::vector<std::wstring> expected = {kModulePath};
    for (const std::wstring& argument : arguments) {
      if (!argument.empty()) expected.push_back(argument);
    }
    EXPECT_EQ(got, expected) << "built: " << test_support::Narrow(built);
  }
}

TEST_F(CommandLineTest, BuildingTwiceGivesTheSameText) {
  split_arguments = {L"x", L"one", L"a b\\", L"", L"\"q\""};
  wchar_t* first = cmdline::Build();
  const std::wstring first_text = first;
  wchar_t* second = cmdline::Build();
  EXPECT_EQ(first, second) << "one process-wide buffer";
  EXPECT_EQ(std::wstring(second), first_text);
  EXPECT_EQ(first_text, std::wstring(kQuotedModulePath) + L" one \"a b\\\\\"  \"\\\"q\\\"\"");
  EXPECT_EQ(split_calls, 2);
}

// The room: 32767 characters and the terminator. kQuotedModulePath takes 24,
// its separating blank one more.
struct BoundaryCase {
  const char* name;
  std::wstring (*argument)(size_t total);
};

size_t Room(size_t total) { return total - wcslen(kQuotedModulePath) - 1; }

const BoundaryCase kBoundaryCases[] = {
    {"bare argument", [](size_t total) { return std::wstring(Room(total), L'a'); }},
    // The closing quote is the last character.
    {"quoted argument", [](size_t total) { return L"a " + std::wstring(Room(total) - 4, L'b'); }},
    // The doubled backslashes before the closing quote end just at the limit.
    {"doubled backslashes", [](size_t total) {
       return L"a " + std::wstring(Room(total) - 4 - 4, L'b') + L"\\\\";
     }},
};

TEST_F(CommandLineTest, TextOf32767CharactersIsBuilt) {
  for (const BoundaryCase& c : kBoundaryCases) {
    const std::wstring argument = c.argument(32767);
    std::wstring built = BuildFrom({argument});
    EXPECT_EQ(built.size(), 32767u) << c.name;
    EXPECT_TRUE(built == std::wstring(kQuotedModulePath) + L" " + test_support::QuoteArgument(argument)) << c.name;
  }
}

TEST_F(CommandLineTest, OneCharacterMoreEndsThroughTheFatalExit) {
  for (const BoundaryCase& c : kBoundaryCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(BuildFrom({c.argument(32768)}), IsFatalStatus, "^$");
  }
}

TEST_F(CommandLineTest, FailedSplitEndsThroughTheFatalExit) {
  platform::Replace(&platform::Operations::CommandLineToArgvW, +[](LPCWSTR, int* count) -> LPWSTR* {
    *count = 0;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  });
  EXPECT_EXIT(cmdline::Build(), IsFatalStatus, "^$");
}

// These tests ask for the module path without the lookup of the fixture; each
// does so in the death test's own process, where nothing has asked for it yet.
class CommandLineModulePath : public ::testing::Test {
 protected:
  void TearDown() override { platform::RestoreAll(); }
};

TEST_F(CommandLineModulePath, FailedLookupEndsThroughTheFatalExit) {
  EXPECT_EXIT(
      {
        platform::Replace(&platform::Operations::GetModuleFileNameW,
                          +[](HMODULE, LPWSTR, DWORD) -> DWORD {
                            SetLastError(ERROR_INSUFFICIENT_BUFFER);
                            return 0;
                          });
        cmdline::Build();
      },
      IsFatalStatus, "^$");
  // A path cut to the buffer would name another file.
  EXPECT_EXIT(
      {
        platform::Replace(&platform::Operations::GetModuleFileNameW, +[](HMODULE, LPWSTR out, DWORD size) -> DWORD {
          for (DWORD i = 0; i + 1 < size; ++i) out[i] = L'p';
          out[size - 1] = 0;
          SetLastError(ERROR_INSUFFICIENT_BUFFER);
          return size;
        });
        cmdline::Build();
      },
      IsFatalStatus, "^$");
}

TEST_F(CommandLineModulePath, RealLookupGivesTheRunningExecutable) {
  EXPECT_EXIT(
      {
        wchar_t real[4096];
        GetModuleFileNameW(nullptr, real, 4096);
        bool same = wcscmp(cmdline::OwnModulePath(), real) == 0;
        exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
