/*
 * Runs the environment helpers against the real process environment and checks them through direct
 * system calls, so a mistake in one helper cannot hide behind another. The tests share one
 * variable, which the fixture deletes after each of them together with any replaced system
 * operation. One test swaps the system call for a recorder to see the exact arguments, and the
 * last ones probe the limit on name length, where the process is expected to end.
 */
#include "launcher/env.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "platform/windows.h"
#include "tests/support/test_support.h"

namespace {

constexpr char kName[] = "VESPRA_TEST_ENV_VALUE";

// Windows reports this status for a fail-fast exit. It arrives as a negative int, hence the cast.
bool IsFatalStatus(int code) { return static_cast<unsigned>(code) == 0xC0000409u; }

std::wstring Read(const wchar_t* name) {
  static wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  // An absent variable and an empty one both give an empty string here; Present tells them apart.
  return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

bool Present(const wchar_t* name) {
  wchar_t buffer[4];
  // Clearing the error first matters: an empty value also returns 0, and a stale "not found" would
  // make it look absent. A value too long for the small buffer still counts as present.
  SetLastError(0);
  GetEnvironmentVariableW(name, buffer, 4);
  return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetEnvironmentVariableW(L"VESPRA_TEST_ENV_VALUE", nullptr);
    platform::RestoreAll();
  }
};

TEST_F(EnvTest, GetTreatsAbsentAndEmptyAsNone) {
  SetEnvironmentVariableW(L"VESPRA_TEST_ENV_VALUE", nullptr);
  EXPECT_EQ(env::Get(kName), nullptr);
  ASSERT_TRUE(SetEnvironmentVariableW(L"VESPRA_TEST_ENV_VALUE", L""));
  ASSERT_TRUE(Present(L"VESPRA_TEST_ENV_VALUE")) << "the empty variable must exist for this case";
  EXPECT_EQ(env::Get(kName), nullptr);
}

// Each result is a copy of its own: a later Get, or a change of the variable,
// leaves it as it was, and it can be released like any heap string.
TEST_F(EnvTest, GetReturnsAHeapCopyOfTheValue) {
  SetEnvironmentVariableW(L"VESPRA_TEST_ENV_VALUE", L"first \u00e9\u65e5");
  wchar_t* first = env::Get(kName);
  ASSERT_NE(first, nullptr);
  SetEnvironmentVariableW(L"VESPRA_TEST_ENV_VALUE", L"second, longer value");
  wchar_t* second = env::Get(kName);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_STREQ(first, L"first \u00e9\u65e5");
  EXPECT_STREQ(second, L"second, longer value");
  first[0] = L'X';
  wchar_t* third = env::Get(kName);
  EXPECT_STREQ(third, L"second, longer value");
  free(first);
  free(second);
  free(third);
}

// The value buffer holds 32767 characters and its terminator.
TEST_F(EnvTest, GetReturnsTheLongestValueWhole) {
  std::wstring longest(32767, L'v');
  longest[0] = L'a';
  longest[32766] = L'z';
  ASSERT_TRUE(SetEnvironmentVariableW(L"VESPRA_TEST_ENV_VALUE", longest.c_str()));
  const std::wstring stored = Read(L"VESPRA_TEST_ENV_VALUE");
  wchar_t* value = env::Get(kName);
  ASSERT_NE(value, nullptr);
  const std::wstring got = value;
  free(value);
  EXPECT_EQ(got.size(), stored.size());
  EXPECT_TRUE(got == stored) << "the value differs from the one the system holds";
  // Applies only where the system itself dropped the final 'z'. The comparison with the stored
  // value has already been made by then.
  if (stored.size() == 32766 && stored == longest.substr(0, 32766)) {
    GTEST_SKIP() << "Wine keeps only the first 32766 characters of a value (Windows keeps 32767); "
                    "the 32766 that it keeps came back whole";
  }
  EXPECT_EQ(got.size(), longest.size());
  EXPECT_TRUE(got == longest);
}

TEST_F(EnvTest, SetAndRemoveChangeTheProcessEnvironment) {
  env::Set(kName, L"C:\\Program Files\\x y\u00fc");
  EXPECT_EQ(Read(L"VESPRA_TEST_ENV_VALUE"), L"C:\\Program Files\\x y\u00fc");
  env::Set(kName, L"replaced");
  EXPECT_EQ(Read(L"VESPRA_TEST_ENV_VALUE"), L"replaced");
  env::Remove(kName);
  EXPECT_FALSE(Present(L"VESPRA_TEST_ENV_VALUE"));
  // Removing what is not there is harmless.
  env::Remove(kName);
  EXPECT_FALSE(Present(L"VESPRA_TEST_ENV_VALUE"));
}

// The name is widened character for character: the call gets exactly the name.
TEST_F(EnvTest, OperationsPassTheWidenedNameAndTheValue) {
  // Static, because a lambda that converts to a plain function pointer cannot capture locals.
  static std::wstring seen_name;
  static const wchar_t* seen_value;
  platform::Replace(&platform::Operations::SetEnvironmentVariableW, +[](LPCWSTR name, LPCWSTR value) -> BOOL {
    // The name is copied, as its buffer need not outlive the call. The value is kept as a pointer
    // to show that it is passed on unchanged.
    seen_name = name;
    seen_value = value;
    return TRUE;
  });
  const wchar_t* value = L"v";
  env::Set(env::kOriginalArgv0, value);
  EXPECT_EQ(seen_name, L"VESPRA_ORIGINAL_ARGV0");
  EXPECT_EQ(seen_value, value);
  env::Remove(env::kTimeUs);
  EXPECT_EQ(seen_name, L"VESPRA_ONEFILE_TIME_US");
  // Removing is setting with a null value.
  EXPECT_EQ(seen_value, nullptr);
}

const char kName39[] = "VESPRA_TEST_NAME_OF_39_CHARACTERS_ABCDE";
const char kName40[] = "VESPRA_TEST_NAME_OF_40_CHARACTERS_ABCDEF";
// sizeof counts the terminator, so this pins the names at 39 and 40 characters, either side of the
// limit.
static_assert(sizeof kName39 == 40 && sizeof kName40 == 41);

TEST_F(EnvTest, NameOf39CharactersWorksForEveryOperation) {
  const wchar_t* wide = L"VESPRA_TEST_NAME_OF_39_CHARACTERS_ABCDE";
  env::Set(kName39, L"value39");
  EXPECT_EQ(Read(wide), L"value39");
  wchar_t* value = env::Get(kName39);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, L"value39");
  free(value);
  env::Remove(kName39);
  EXPECT_FALSE(Present(wide));
}

TEST_F(EnvTest, NameOf40CharactersEndsThroughTheFatalExit) {
  // Each call runs in a child process, and "^$" demands that it prints nothing to stderr.
  EXPECT_EXIT(env::Get(kName40), IsFatalStatus, "^$");
  EXPECT_EXIT(env::Set(kName40, L"x"), IsFatalStatus, "^$");
  EXPECT_EXIT(env::Remove(kName40), IsFatalStatus, "^$");
}

}  // namespace
