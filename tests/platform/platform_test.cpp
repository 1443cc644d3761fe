#include "platform/windows.h"

#include <gtest/gtest.h>

#include "launcher/fail.h"

namespace {

int create_directory_calls = 0;

TEST(PlatformTable, ReplacedEntryIsCalledAndRestoreBringsBackTheRealFunction) {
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

TEST(FatalExit, EndsThroughFailFastWithoutOutput) {
  EXPECT_EXIT(fail::Fatal(), [](int code) { return static_cast<unsigned>(code) == 0xC0000409u; }, "^$");
}

TEST(FatalExit, EndsWithThreeWhereFailFastIsMissing) {
  EXPECT_EXIT(
      {
        platform::Replace(&platform::Operations::IsProcessorFeaturePresent, +[](DWORD) -> BOOL { return FALSE; });
        fail::Fatal();
      },
      ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
