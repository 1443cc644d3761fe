/*
 * Checks how a directory template expands, which random text a seed gives and how the result
 * becomes an absolute path. The table rows run through one fixture: SetUp copies a row into
 * file-wide variables, prepares the environment and argument 0, then installs replaced system
 * operations that read those variables. The test body expands the text and compares output, return
 * value and environment, and TearDown undoes it all. Since the row, the environment and the
 * current directory belong to the whole process, these tests cannot run side by side on threads.
 * The path tests use the real current directory instead of a row.
 */
#include "extract/dir_template.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/settings.h"
#include "platform/windows.h"
#include "tests/support/test_support.h"

namespace {

// 0xC0000409 is the status with which Windows reports a fail-fast end. The exit code arrives as a
// signed int, where this value is negative, hence the cast before comparing.
bool IsFatalExit(int code) { return static_cast<unsigned>(code) == 0xC0000409u; }

// The variables through which the two roles share the run-dependent fields.
constexpr const wchar_t* kRunVariables[] = {L"VESPRA_ONEFILE_PARENT", L"VESPRA_ONEFILE_START",
                                            L"VESPRA_ONEFILE_TIME_US", L"VESPRA_ONEFILE_RANDOM"};

// What GetEnvironmentVariableW reports; absent and empty read alike, as the
// launcher reads them.
std::wstring ReadVariable(const wchar_t* name) {
  // An environment value has at most 32767 characters, so this size holds the longest one with its
  // terminator.
  std::vector<wchar_t> value(32768);
  DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  return n > 0 && n < value.size() ? std::wstring(value.data(), n) : std::wstring();
}

// Unlike ReadVariable, keeps absent and empty apart: nullopt means absent, an empty string means
// set but empty. LoadVariable needs the difference to put the environment back exactly.
std::optional<std::wstring> SaveVariable(const wchar_t* name) {
  std::vector<wchar_t> value(32768);
  // A return of 0 can mean an empty value as well as a missing variable, and only the last error
  // tells them apart. Clearing it first keeps an older ERROR_ENVVAR_NOT_FOUND from being taken for
  // this call's answer.
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::wstring(value.data(), n < value.size() ? n : 0);
}

// Counterpart of SaveVariable: a null value makes SetEnvironmentVariableW delete the variable,
// while an empty string leaves it set and empty.
void LoadVariable(const wchar_t* name, const std::optional<std::wstring>& value) {
  SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

// A FILETIME count whose microseconds within the second are 51230 (with 7
// hundred-nanosecond units beyond, which the division drops) and whose low
// 32 bits have the top bit set, so that a sign-extending join shows.
constexpr int64_t kTime51230 = 133500000000512307;
// Divided by 10 this gives 13350000000000007 microseconds, so the part within the second is 7. It
// needs five leading zeros in a six-digit field, and the 9 units left over must not round it up to
// 8.
constexpr int64_t kTime7 = 133500000000000079;

// GetTempPathW reports its path with a trailing backslash, and so does this text of 34 characters.
// The rows expect the expanded field without it.
constexpr const wchar_t kUserTemp[] = L"C:\\Users\\user1\\AppData\\Local\\Temp\\";

// kFalse means that Expand returns false and leaves the text built so far; kFatal means that the
// process ends inside the call, so neither output nor environment is compared.
enum class Outcome { kTrue, kFalse, kFatal };

struct Variable {
  const wchar_t* name;
  const wchar_t* value;  // L"" sets the variable to the empty string
};

// One expansion: the environment and the replaced operations before it, and
// what it must give.
struct Case {
  // Also becomes the test's name through the suite's name generator, so it must be unique in the
  // table and hold only letters, digits and underscores.
  const char* name;
  std::wstring text;
  Outcome outcome = Outcome::kTrue;
  // Compared for kTrue and kFalse alike, so a failing row states the partial text it must leave
  // behind.
  std::wstring output = L"";
  // Run variables set before the expansion; the others are removed.
  std::vector<Variable> before = {};
  // Run variables expected afterwards; an unlisted one must be as before.
  std::vector<Variable> after = {};
  // Counts the terminator: 4096 leaves room for 4095 characters.
  size_t capacity = 4096;
  // Argument 0; nullptr leaves the argument vector empty.
  const wchar_t* argv0 = L"C:\\Apps\\Tool.EXE";
  // What GetTempPathW reports; nullptr makes it fail.
  const wchar_t* temp = kUserTemp;
  const wchar_t* home = L"C:\\Users\\user1";
  // Anything but S_OK makes the replaced lookup return this code and leave the caller's buffer
  // unwritten.
  HRESULT home_result = S_OK;
  const wchar_t* cache = L"C:\\Users\\user1\\AppData\\Local";
  HRESULT cache_result = S_OK;
  int64_t system_time = kTime51230;
  uint32_t seed = 1;  // the seed that the replaced counter makes the generator see
  DWORD process_id = 31337;
  // Expand once more after the clock and the counter moved on: same text.
  bool again = false;
};

// Names the row in GoogleTest's messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The row being run, for the replaced operations.
const Case* row = nullptr;
// The clock and the seed are copied out of the row because the repeated expansion changes them,
// while the row itself is const.
int64_t system_time = 0;
uint32_t seed = 0;

// Fixed high half of the counter, so that a seed that ignores it shows.
constexpr uint32_t kCounterHigh = 0x9E3779B9u;

// Replaces the system operations whose answers vary from run to run. The lambdas must become plain
// function pointers and so cannot capture anything; they reach the case through row, system_time
// and seed, which must be set before the first replaced call and stay valid until RestoreAll.
void InstallSeam() {
  platform::Replace(&platform::Operations::GetTempPathW, +[](DWORD length, LPWSTR buffer) -> DWORD {
    if (row->temp == nullptr) return 0;
    DWORD n = static_cast<DWORD>(wcslen(row->temp));
    // As the system does: nothing written when the path and its terminator do
    // not fit, and the size needed is returned.
    if (n >= length) return n + 1;
    // Copies the terminator too, while the returned length leaves it out, as GetTempPathW does.
    wmemcpy(buffer, row->temp, n + 1);
    return n;
  });
  platform::Replace(&platform::Operations::SHGetFolderPathW,
                    +[](HWND, int csidl, HANDLE, DWORD, LPWSTR path) -> HRESULT {
                      const wchar_t* folder = nullptr;
                      // A folder id other than the two below keeps this error, so a lookup of the
                      // wrong folder fails instead of quietly giving a plausible path.
                      HRESULT result = E_INVALIDARG;
                      if (csidl == CSIDL_PROFILE) folder = row->home, result = row->home_result;
                      if (csidl == CSIDL_LOCAL_APPDATA) folder = row->cache, result = row->cache_result;
                      if (result == S_OK) wcscpy(path, folder);
                      return result;
                    });
  platform::Replace(&platform::Operations::GetSystemTimeAsFileTime, +[](LPFILETIME now) {
    // The count is split as unsigned halves, so the top bit of the low half travels as plain data.
    // The reader has to join the halves without sign extension.
    now->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(system_time));
    now->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(system_time) >> 32);
  });
  platform::Replace(&platform::Operations::GetCurrentProcessId, +[]() -> DWORD { return row->process_id; });
  // The generator's seed mixes the counter with the process id and the address
  // of the variable that receives the counter, which is this argument: pick
  // the counter value that cancels both, leaving the chosen seed.
  platform::Replace(&platform::Operations::QueryPerformanceCounter, +[](LARGE_INTEGER* counter) -> BOOL {
    uint64_t address = reinterpret_cast<uintptr_t>(counter);
    // XOR undoes itself: mixing the same high half, process id and address halves into this low
    // word again leaves just seed. The process id is read through platform, so it is the row's
    // value and not the real one. If the generator's mix changes, this expression must change with
    // it.
    uint32_t low = seed ^ kCounterHigh ^ platform::GetCurrentProcessId() ^ static_cast<uint32_t>(address) ^
                   static_cast<uint32_t>(address >> 32);
    counter->QuadPart = static_cast<LONGLONG>((uint64_t{kCounterHigh} << 32) | low);
    return TRUE;
  });
}

// Runs one table row in a controlled process state and puts the earlier state back afterwards.
class DirTemplateExpand : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    row = &c;
    system_time = c.system_time;
    seed = c.seed;
    // All four variables are removed before the row's own are set, so nothing inherited from the
    // shell or left by an earlier row can stand in for a generated value. Saving in the order of
    // kRunVariables lets TearDown pair the entries by index.
    for (const wchar_t* name : kRunVariables) {
      saved_variables_.push_back(SaveVariable(name));
      SetEnvironmentVariableW(name, nullptr);
    }
    for (const Variable& v : c.before) SetEnvironmentVariableW(v.name, v.value);
    saved_argc_ = __argc;
    saved_wargv_ = __wargv;
    // The vector lives in the fixture because __wargv keeps pointing at it after SetUp returns. A
    // null argv0 gives a count of 0 and a null vector, the state that
    // ProgramWithoutArgumentsEndsTheProcess needs.
    arguments_[0] = const_cast<wchar_t*>(c.argv0);
    arguments_[1] = nullptr;
    __argc = c.argv0 != nullptr ? 1 : 0;
    __wargv = c.argv0 != nullptr ? arguments_ : nullptr;
    InstallSeam();
  }

  void TearDown() override {
    // The replacements dereference row, so they have to go before row is cleared at the end.
    platform::RestoreAll();
    __argc = saved_argc_;
    __wargv = saved_wargv_;
    for (size_t i = 0; i < saved_variables_.size(); ++i) LoadVariable(kRunVariables[i], saved_variables_[i]);
    row = nullptr;
  }

  // One entry for each name in kRunVariables, in the same order; nullopt marks a variable that was
  // absent.
  std::vector<std::optional<std::wstring>> saved_variables_;
  int saved_argc_ = 0;
  wchar_t** saved_wargv_ = nullptr;
  wchar_t* arguments_[2] = {};
};

TEST_P(DirTemplateExpand, GivesTheExpectedTextAndEnvironment) {
  const Case& c = GetParam();
  // One character beyond the capacity shows a write past it.
  std::vector<wchar_t> output(c.capacity + 1, L'#');

  if (c.outcome == Outcome::kFatal) {
    // On Windows, GoogleTest runs a death test by starting the test program again for this one
    // test, so the child passes through SetUp and has its own row and replacements. The pattern
    // also requires that nothing is written to standard error. The parent never calls Expand here,
    // so there is no result to check.
    EXPECT_EXIT(dirtemplate::Expand(output.data(), c.text.c_str(), c.capacity), IsFatalExit, "^$");
    return;
  }

  bool result = dirtemplate::Expand(output.data(), c.text.c_str(), c.capacity);
  EXPECT_EQ(result, c.outcome == Outcome::kTrue);
  // Reads up to the first terminator, so the output must be terminated after a failure too. For
  // pre{USER}post that means pre, without the text after the unknown field.
  EXPECT_EQ(std::wstring(output.data()), c.output);
  EXPECT_EQ(output[c.capacity], L'#') << "written past the capacity";

  // Checks all four variables and not just the listed ones, so a variable written without need
  // shows up. The expected value starts empty, is taken from before, and is then overridden by
  // after: in EmptyTimeUsIsGenerated it goes from empty to 051230.
  for (const wchar_t* name : kRunVariables) {
    std::wstring expected;
    for (const Variable& v : c.before) {
      if (wcscmp(v.name, name) == 0) expected = v.value;
    }
    for (const Variable& v : c.after) {
      if (wcscmp(v.name, name) == 0) expected = v.value;
    }
    EXPECT_EQ(ReadVariable(name), expected) << test_support::Narrow(name);
  }

  // The first expansion left its generated values in the environment, and the second must use
  // them. Generated afresh, the microseconds would be 816662 instead of 051230, and seed
  // 0xDEADBEEF would give t0JYO0gbXLM instead of IQHFT9HQGrI.
  if (c.again) {
    system_time += 987654321;
    seed = 0xDEADBEEFu;
    std::vector<wchar_t> second(c.capacity, L'#');
    EXPECT_TRUE(dirtemplate::Expand(second.data(), c.text.c_str(), c.capacity));
    EXPECT_EQ(std::wstring(second.data()), c.output);
  }
}

// Filler without braces or backslashes: it passes through as literal text, and the removal of
// trailing backslashes stops at it.
std::wstring Repeat(size_t n) { return std::wstring(n, L'a'); }

// Designators must keep the field order of Case. The capacity rows count characters: Test Company
// has 12, so 4083 + 12 = 4095 fits, while 4084 + 12 = 4096 leaves no room for the terminator. The
// temporary path has 34 before its backslash is removed, so 4061 + 34 = 4095 just fits. After 4070
// characters and a backslash it does not fit, nothing is added, and the removal then takes that
// backslash, leaving 4070.
const std::vector<Case> kCases = {
    // The build's template, "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", as the
    // parent expands it, then as the child (or a second expansion) does with
    // the same environment.
    {.name = "WorkedExample",
     .text = vespra_directory_template,
     .output = L"C:\\Users\\user1\\AppData\\Local\\Temp\\onefile_4242_051230_IQHFT9HQGrI",
     .before = {{L"VESPRA_ONEFILE_PARENT", L"4242"}},
     .after = {{L"VESPRA_ONEFILE_TIME_US", L"051230"}, {L"VESPRA_ONEFILE_RANDOM", L"IQHFT9HQGrI"}},
     .again = true},

    // Field names ignore letter case.
    {.name = "LowerCaseName", .text = L"{temp}\\x", .output = L"C:\\Users\\user1\\AppData\\Local\\Temp\\x"},
    {.name = "MixedCaseName", .text = L"{Temp}\\x", .output = L"C:\\Users\\user1\\AppData\\Local\\Temp\\x"},
    {.name = "MixedCaseLongName", .text = L"{pRoGrAm_BaSe}", .output = L"C:\\Apps\\Tool"},

    // Field syntax.
    {.name = "UnknownFieldFails", .text = L"pre{USER}post", .outcome = Outcome::kFalse, .output = L"pre"},
    {.name = "EmptyFieldFails", .text = L"pre{}post", .outcome = Outcome::kFalse, .output = L"pre"},
    {.name = "UnknownFieldKeepsEarlierFields",
     .text = L"{TEMP}\\{NOPE}",
     .outcome = Outcome::kFalse,
     .output = L"C:\\Users\\user1\\AppData\\Local\\Temp\\"},
    {.name = "UnclosedFieldIsDropped", .text = L"x{TEMP", .output = L"x"},
    {.name = "BraceInsideFieldStartsOver", .text = L"{A{TEMP}", .output = L"C:\\Users\\user1\\AppData\\Local\\Temp"},

    // Trailing backslashes of the whole output go after TEMP, HOME and CACHE_DIR.
    {.name = "TempAtDriveRoot", .text = L"{TEMP}\\onefile_", .output = L"C:\\onefile_", .temp = L"C:\\"},
    {.name = "FailedTempTakesBackslashesBeforeIt", .text = L"a\\\\{TEMP}b", .output = L"ab", .temp = nullptr},
    {.name = "BackslashRemovalStopsAtStart", .text = L"{TEMP}x", .output = L"x", .temp = L"\\\\\\"},
    {.name = "HomeWithoutTrailingBackslash", .text = L"{HOME}", .output = L"C:\\Users\\user1",
     .home = L"C:\\Users\\user1\\"},
    {.name = "EmptyHomeTakesBackslashBeforeIt", .text = L"pre\\{HOME}", .output = L"pre", .home = L""},
    {.name = "CacheDirWithoutTrailingBackslashes",
     .text = L"{CACHE_DIR}\\x",
     .output = L"C:\\Users\\user1\\AppData\\Local\\x",
     .cache = L"C:\\Users\\user1\\AppData\\Local\\\\"},
    {.name = "ProgramKeepsTrailingBackslash", .text = L"{PROGRAM}", .output = L"C:\\Apps\\",
     .argv0 = L"C:\\Apps\\"},
    {.name = "RandomValueKeepsTrailingBackslash",
     .text = L"{RANDOM}",
     .output = L"ab\\",
     .before = {{L"VESPRA_ONEFILE_RANDOM", L"ab\\"}}},

    // Folder lookups.
    {.name = "HomeLookupFails", .text = L"pre{HOME}post", .outcome = Outcome::kFalse, .output = L"pre",
     .home_result = E_FAIL},
    {.name = "CacheDirLookupFails", .text = L"pre{CACHE_DIR}post", .outcome = Outcome::kFalse, .output = L"pre",
     .cache_result = E_FAIL},
    {.name = "HomeAndCacheDirAreDifferentFolders",
     .text = L"{HOME}|{CACHE_DIR}",
     .output = L"C:\\Users\\user1|C:\\Users\\user1\\AppData\\Local"},

    // Argument 0.
    {.name = "ProgramUnchanged", .text = L"{PROGRAM}", .output = L"C:\\Apps\\Tool.EXE"},
    {.name = "ProgramRelative", .text = L"{PROGRAM}", .output = L"tool", .argv0 = L"tool"},
    {.name = "ProgramBaseCutsExe", .text = L"{PROGRAM_BASE}", .output = L"C:\\Apps\\Tool"},
    {.name = "ProgramBaseWithoutExe", .text = L"{PROGRAM_BASE}", .output = L"tool", .argv0 = L"tool"},
    {.name = "ProgramBaseCutsOneExe", .text = L"{PROGRAM_BASE}", .output = L"app.exe", .argv0 = L"app.exe.exe"},
    {.name = "ProgramBaseLooksAtTheValueOnly", .text = L"a.{PROGRAM_BASE}", .output = L"a.exe", .argv0 = L"exe"},
    {.name = "ProgramDirCutsAtLastBackslash", .text = L"{PROGRAM_DIR}", .output = L"C:\\Apps"},
    {.name = "ProgramDirWithoutBackslash", .text = L"{PROGRAM_DIR}", .output = L"tool", .argv0 = L"tool"},
    {.name = "ProgramDirLooksAtTheValueOnly", .text = L"C:\\x\\{PROGRAM_DIR}", .output = L"C:\\x\\tool",
     .argv0 = L"tool"},
    {.name = "ProgramDirIgnoresSlashes", .text = L"{PROGRAM_DIR}", .output = L"C:/Apps/Tool.exe",
     .argv0 = L"C:/Apps/Tool.exe"},
    {.name = "ProgramWithoutArgumentsEndsTheProcess", .text = L"{PROGRAM}", .outcome = Outcome::kFatal,
     .argv0 = nullptr},

    // Process id.
    {.name = "PidFromVariable", .text = L"{PID}", .output = L"4242",
     .before = {{L"VESPRA_ONEFILE_PARENT", L"4242"}}},
    {.name = "PidFromProcessWhenAbsent", .text = L"{PID}", .output = L"31337"},
    {.name = "PidFromProcessWhenEmpty", .text = L"{PID}", .output = L"31337",
     .before = {{L"VESPRA_ONEFILE_PARENT", L""}}},
    {.name = "PidWithLetterEndsTheProcess", .text = L"{PID}", .outcome = Outcome::kFatal,
     .before = {{L"VESPRA_ONEFILE_PARENT", L"12a"}}},
    {.name = "PidWithBlankEndsTheProcess", .text = L"{PID}", .outcome = Outcome::kFatal,
     .before = {{L"VESPRA_ONEFILE_PARENT", L" 12"}}},
    {.name = "PidWithSignEndsTheProcess", .text = L"{PID}", .outcome = Outcome::kFatal,
     .before = {{L"VESPRA_ONEFILE_PARENT", L"+12"}}},

    // Build strings of the linked test payload.
    {.name = "BuildStrings",
     .text = L"{COMPANY}|{PRODUCT}|{VERSION}|{FILE_VERSION}|{product_version}",
     .output = L"Test Company|Test Product|9.8.7.6|9.8.7.6|9.8.7.6"},

    // Time fields.
    {.name = "TimeUsIsZeroPadded", .text = L"{TIME_US}", .output = L"000007",
     .after = {{L"VESPRA_ONEFILE_TIME_US", L"000007"}}, .system_time = kTime7},
    {.name = "TimeIsTheFullCount", .text = L"{TIME}", .output = L"133500000000512307",
     .after = {{L"VESPRA_ONEFILE_START", L"133500000000512307"}}},
    {.name = "TimeFromVariable", .text = L"{TIME}", .output = L"42",
     .before = {{L"VESPRA_ONEFILE_START", L"42"}}},
    {.name = "TimeUsFromVariableUnchanged", .text = L"{TIME_US}", .output = L"a{b}c\\",
     .before = {{L"VESPRA_ONEFILE_TIME_US", L"a{b}c\\"}}},
    {.name = "EmptyTimeUsIsGenerated", .text = L"{TIME_US}", .output = L"051230",
     .before = {{L"VESPRA_ONEFILE_TIME_US", L""}}, .after = {{L"VESPRA_ONEFILE_TIME_US", L"051230"}}},

    // Random field.
    {.name = "RandomFromVariableOfAnyLength",
     .text = L"{RANDOM}",
     .output = L"0123456789012345678901234567890123456789 and more",
     .before = {{L"VESPRA_ONEFILE_RANDOM", L"0123456789012345678901234567890123456789 and more"}}},
    {.name = "EmptyRandomIsGenerated", .text = L"{RANDOM}", .output = L"IQHFT9HQGrI",
     .before = {{L"VESPRA_ONEFILE_RANDOM", L""}}, .after = {{L"VESPRA_ONEFILE_RANDOM", L"IQHFT9HQGrI"}}},
    {.name = "RandomSeedZeroCountsAsOne", .text = L"{RANDOM}", .output = L"IQHFT9HQGrI",
     .after = {{L"VESPRA_ONEFILE_RANDOM", L"IQHFT9HQGrI"}}, .seed = 0},
    {.name = "RandomSeedAllOnes", .text = L"{RANDOM}", .output = L"H_9D2pHssPs",
     .after = {{L"VESPRA_ONEFILE_RANDOM", L"H_9D2pHssPs"}}, .seed = 0xFFFFFFFFu},

    // The capacity.
    {.name = "LiteralOfCapacityMinusOneFits", .text = Repeat(4095), .output = Repeat(4095)},
    {.name = "LiteralOfCapacityFails", .text = Repeat(4096), .outcome = Outcome::kFalse, .output = Repeat(4095)},
    {.name = "ValueFillingTheCapacityFits", .text = Repeat(4083) + L"{COMPANY}",
     .output = Repeat(4083) + L"Test Company"},
    {.name = "ValueOneTooLongEndsTheProcess", .text = Repeat(4084) + L"{COMPANY}", .outcome = Outcome::kFatal},
    {.name = "TempFillingTheCapacityFits", .text = Repeat(4061) + L"{TEMP}",
     .output = Repeat(4061) + L"C:\\Users\\user1\\AppData\\Local\\Temp"},
    {.name = "TempThatDoesNotFitAddsNothing", .text = Repeat(4070) + L"\\{TEMP}", .output = Repeat(4070)},
    {.name = "SmallCapacityLiteral", .text = L"abcdefgh", .outcome = Outcome::kFalse, .output = L"abcdefg",
     .capacity = 8},
    {.name = "SmallCapacityValueFits", .text = L"{COMPANY}", .output = L"Test Company", .capacity = 13},
    {.name = "SmallCapacityValueEndsTheProcess", .text = L"{COMPANY}", .outcome = Outcome::kFatal,
     .capacity = 12},
};

// Without the name generator GoogleTest would number the rows, and a failure or a filter would not
// show which case is meant.
INSTANTIATE_TEST_SUITE_P(Cases, DirTemplateExpand, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Calls the generator directly, so a wrong text here points at the generator and not at the seed
// mixing or the environment. Seed 0 must give the same text as seed 1. Eight bytes are 64 bits,
// which at six bits a character take 11 characters.
TEST(RandomText, GivesTheKnownTextsForFixedSeeds) {
  struct Vector {
    uint32_t seed;
    const wchar_t* text;
  };
  // Seed 1: the bytes 21 01 C5 4F D1 D0 1A B2.
  const Vector vectors[] = {{1, L"IQHFT9HQGrI"},
                            {0, L"IQHFT9HQGrI"},
                            {0x80000000u, L"AIRIlEGeIMI"},
                            {0xDEADBEEFu, L"t0JYO0gbXLM"},
                            {0xFFFFFFFFu, L"H_9D2pHssPs"}};
  for (const Vector& v : vectors) {
    wchar_t out[dirtemplate::kRandomLength + 1];
    // Fills the place of the terminator as well, so a missing terminator is not hidden by a zero
    // that happened to be there.
    wmemset(out, L'#', dirtemplate::kRandomLength + 1);
    dirtemplate::RandomText(v.seed, out);
    EXPECT_EQ(std::wstring(out), v.text) << "seed " << v.seed;
  }
}

// The current directory is a scratch folder for the duration of a test.
class MakeAbsolute : public ::testing::Test {
 protected:
  // The current directory belongs to the whole process, so it is saved before the switch. The
  // switch is asserted because the expected paths are all built from scratch_.
  void SetUp() override {
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    saved_directory_ = saved;
    scratch_ = test_support::ScratchFolderForTest();
    ASSERT_TRUE(SetCurrentDirectoryW(scratch_.c_str()));
  }
  // Undoes the replacement that one of the tests installs, and leaves the scratch folder, which
  // Windows does not let anyone remove while it is a process's current directory.
  void TearDown() override {
    platform::RestoreAll();
    SetCurrentDirectoryW(saved_directory_.c_str());
  }

  // A relative name of n characters in components of at most 100.
  static std::wstring RelativeName(size_t n) {
    // Backslashes fall at indexes 100, 201, 302 and so on, which keeps long names within the limit
    // for a single path component.
    std::wstring name;
    while (name.size() < n) name += name.size() % 101 == 100 ? L'\\' : L'd';
    // A length such as 101 would end in a backslash. Overwriting it keeps the length exact and the
    // name free of a trailing separator.
    if (!name.empty()) name.back() = L'd';
    return name;
  }

  std::wstring saved_directory_;
  std::wstring scratch_;
};

// The function rewrites extraction_directory in place, so each row first copies its text there.
// None of the named folders is created: the path is resolved as text, which turns the forward
// slash into a backslash and lets sub/.. cancel out although sub does not exist.
TEST_F(MakeAbsolute, RelativeDirectoryIsResolvedAgainstTheCurrentOne) {
  struct Row {
    const wchar_t* expanded;
    std::wstring absolute;
  };
  const Row rows[] = {{L"onefile_1", scratch_ + L"\\onefile_1"},
                      {L"sub/../onefile_1", scratch_ + L"\\onefile_1"},
                      {L".\\a\\b", scratch_ + L"\\a\\b"}};
  for (const Row& r : rows) {
    wcscpy(dirtemplate::extraction_directory, r.expanded);
    dirtemplate::MakeExtractionDirectoryAbsolute();
    EXPECT_EQ(std::wstring(dirtemplate::extraction_directory), r.absolute) << test_support::Narrow(r.expanded);
  }
}

// With a scratch path of 40 characters, the first name has 4095 - 40 - 1 = 4054, and 40 + 1 + 4054
// = 4095 fills the buffer up to its terminator. The second name is one character longer.
TEST_F(MakeAbsolute, AbsolutePathOfCapacityMinusOneFitsAndOneMoreEndsTheProcess) {
  // scratch + "\" + name: 4095 characters fit, 4096 do not.
  std::wstring fits = RelativeName(4095 - scratch_.size() - 1);
  wcscpy(dirtemplate::extraction_directory, fits.c_str());
  dirtemplate::MakeExtractionDirectoryAbsolute();
  EXPECT_EQ(std::wstring(dirtemplate::extraction_directory), scratch_ + L"\\" + fits);
  EXPECT_EQ(wcslen(dirtemplate::extraction_directory), 4095u);

  std::wstring too_long = RelativeName(4096 - scratch_.size() - 1);
  // The relative name still fits the buffer by itself; only the scratch path put in front makes
  // the result too long.
  wcscpy(dirtemplate::extraction_directory, too_long.c_str());
  EXPECT_EXIT(dirtemplate::MakeExtractionDirectoryAbsolute(), IsFatalExit, "^$");
}

// A return of 0 is how GetFullPathNameW reports failure. The name is short and valid, so the
// replaced call is the only reason for the process to end.
TEST_F(MakeAbsolute, FailingFullPathEndsTheProcess) {
  platform::Replace(&platform::Operations::GetFullPathNameW, +[](LPCWSTR, DWORD, LPWSTR, LPWSTR*) -> DWORD {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  });
  wcscpy(dirtemplate::extraction_directory, L"onefile_1");
  EXPECT_EXIT(dirtemplate::MakeExtractionDirectoryAbsolute(), IsFatalExit, "^$");
}

}  // namespace
