/*
 * Checks that replacing entries in the global platform table redirects the forwarding functions
 * and that restoring undoes it, then checks how the fatal exit ends a process. The table tests
 * share one global table, so their fixture restores it after each test.
 */
#include "platform/windows.h"

#include <gtest/gtest.h>

#include "launcher/fail.h"

namespace {

int create_directory_calls = 0;

class PlatformTable : public ::testing::Test {
 protected:
  void TearDown() override { platform::RestoreAll(); }
};

TEST_F(PlatformTable, ReplacedEntryIsCalledAndRestoreBringsBackTheRealFunction) {
  // The plus turns the lambda into a plain function pointer, which rules out captures, so the call
  // is counted in a namespace-scope variable.
  platform::Replace(&platform::Operations::CreateDirectoryW, +[](LPCWSTR, LPSECURITY_ATTRIBUTES) -> BOOL {
    ++create_directory_calls;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  });
  EXPECT_FALSE(platform::CreateDirectoryW(L"C:\\never-made", nullptr));
  EXPECT_EQ(create_directory_calls, 1);
  platform::RestoreAll();
  EXPECT_EQ(platform::table.CreateDirectoryW, &::CreateDirectoryW);
}

// Each entry starts at the real function of its own name, and RestoreAll puts
// back every entry, not only the one replaced last.
TEST_F(PlatformTable, EveryEntryIsTheRealFunctionAtStartAndAfterRestore) {
// Adding the entry's name to the message tells which one failed, since the list macro expands to
// many checks on one source line.
#define VESPRA_EXPECT_REAL(name) EXPECT_EQ(platform::table.name, &::name) << #name;
  VESPRA_PLATFORM_OPERATIONS(VESPRA_EXPECT_REAL)
  platform::Replace(&platform::Operations::Sleep, +[](DWORD) {});
  platform::Replace(&platform::Operations::GetLastError, +[]() -> DWORD { return 1; });
  platform::Replace(&platform::Operations::FormatMessageA,
                    +[](DWORD, LPCVOID, DWORD, DWORD, LPSTR, DWORD, va_list*) -> DWORD { return 0; });
  EXPECT_EQ(platform::GetLastError(), 1u);
  platform::RestoreAll();
  VESPRA_PLATFORM_OPERATIONS(VESPRA_EXPECT_REAL)
#undef VESPRA_EXPECT_REAL
}

// The forwarding functions pass every argument and the result unchanged.
TEST_F(PlatformTable, OperationForwardsItsArgumentsAndResult) {
  static LPCWSTR seen_name;
  static LPWSTR seen_buffer;
  static DWORD seen_size;
  platform::Replace(&platform::Operations::GetEnvironmentVariableW, +[](LPCWSTR name, LPWSTR buffer, DWORD size) -> DWORD {
    seen_name = name;
    seen_buffer = buffer;
    seen_size = size;
    return 0xABCD1234;
  });
  wchar_t buffer[3];
  EXPECT_EQ(platform::GetEnvironmentVariableW(L"NAME", buffer, 3), 0xABCD1234u);
  EXPECT_STREQ(seen_name, L"NAME");
  EXPECT_EQ(seen_buffer, buffer);
  EXPECT_EQ(seen_size, 3u);
}

TEST(FatalExit, EndsThroughFailFastWithoutOutput) {
  // The code arrives as an int, where 0xC0000409 is negative, so it is compared as unsigned. The
  // pattern demands empty standard error.
  EXPECT_EXIT(fail::Fatal(), [](int code) { return static_cast<unsigned>(code) == 0xC0000409u; }, "^$");
}

TEST(FatalExit, EndsWithThreeWhereFailFastIsMissing) {
  // The replacement happens inside the death-test statement, so it takes effect in the child
  // process and leaves this process's table alone.
  EXPECT_EXIT(
      {
        platform::Replace(&platform::Operations::IsProcessorFeaturePresent, +[](DWORD) -> BOOL { return FALSE; });
        fail::Fatal();
      },
      ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
