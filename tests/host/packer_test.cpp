#include <gtest/gtest.h>

#include "payload_files.h"

TEST(EntryOrder, DirectoryFilesComeBeforeSubdirectories) {
  EXPECT_TRUE(packer::EntryOrderLess(u"a\\z.txt", u"a\\b\\c.txt"));
}
