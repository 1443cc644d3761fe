/*
 * Checks that the bounded wide-string helpers fill a buffer up to its last usable character and
 * end the process when asked for one more. One parameterised pair of tests drives all five ways of
 * writing through Write and compares with Expected, while guard characters behind the buffer
 * reveal a write past its end. Two further tests cover the length a Buffer carries between puts
 * and a copy within one buffer.
 */
#include "launcher/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The exit code arrives as an int, in which this status is negative, so it is compared as
// unsigned.
bool IsFatalStatus(int code) { return static_cast<unsigned>(code) == 0xC0000409u; }

// Counts the terminator, so the longest text that fits has 7 characters.
constexpr size_t kCapacity = 8;
// None of the texts written contains this character, so an overwritten guard cannot go unnoticed.
constexpr wchar_t kGuard = L'#';

// A buffer of kCapacity characters followed by guard characters that no write
// may touch.
struct Guarded {
  wchar_t data[kCapacity + 4];
  // Fills the usable part too, then sets a terminator so that the buffer starts as an empty text.
  Guarded() {
    for (wchar_t& c : data) c = kGuard;
    data[0] = 0;
  }
  bool GuardsIntact() const {
    for (size_t i = kCapacity; i < kCapacity + 4; ++i) {
      if (data[i] != kGuard) return false;
    }
    return true;
  }
};

// Each helper, asked to end with a text of the given total length in a buffer
// of kCapacity characters. Starting texts are part of the case.
enum class Helper { kCopy, kAppend, kAppendChar, kPutString, kPutChar };

// The preparing copy always fits, even for a total of 8 (2 or 7 characters), so only the last call
// in each case can overflow. The total must be at least 2, or total - 2 wraps around.
void Write(Helper helper, wchar_t* data, size_t total) {
  switch (helper) {
    case Helper::kCopy:
      text::Copy(data, std::wstring(total, L'c').c_str(), kCapacity);
      break;
    case Helper::kAppend:
      text::Copy(data, L"ab", kCapacity);
      text::Append(data, std::wstring(total - 2, L'c').c_str(), kCapacity);
      break;
    case Helper::kAppendChar:
      text::Copy(data, std::wstring(total - 1, L'c').c_str(), kCapacity);
      text::AppendChar(data, L'z', kCapacity);
      break;
    case Helper::kPutString: {
      text::Copy(data, L"ab", kCapacity);
      // Taken after the copy, since the put has to continue behind the text already there.
      text::Buffer b = text::Over(data, kCapacity);
      text::Put(b, std::wstring(total - 2, L'c').c_str());
      break;
    }
    case Helper::kPutChar: {
      text::Copy(data, std::wstring(total - 1, L'c').c_str(), kCapacity);
      text::Buffer b = text::Over(data, kCapacity);
      text::Put(b, L'z');
      break;
    }
  }
}

std::wstring Expected(Helper helper, size_t total) {
  switch (helper) {
    case Helper::kCopy:
      return std::wstring(total, L'c');
    case Helper::kAppend:
    case Helper::kPutString:
      return L"ab" + std::wstring(total - 2, L'c');
    case Helper::kAppendChar:
    case Helper::kPutChar:
      return std::wstring(total - 1, L'c') + L"z";
  }
  return {};
}

std::string HelperName(const ::testing::TestParamInfo<Helper>& info) {
  // Indexed by the enumerator's value, so the order must match Helper.
  static const char* const kNames[] = {"Copy", "Append", "AppendChar", "PutString", "PutChar"};
  return kNames[static_cast<int>(info.param)];
}

class BoundedWrite : public ::testing::TestWithParam<Helper> {};

TEST_P(BoundedWrite, CapacityMinusOneCharactersFit) {
  Guarded g;
  Write(GetParam(), g.data, kCapacity - 1);
  EXPECT_EQ(std::wstring(g.data), Expected(GetParam(), kCapacity - 1));
  // With 7 characters the terminator takes index 7, the last one inside the capacity.
  EXPECT_EQ(g.data[kCapacity - 1], 0);
  EXPECT_TRUE(g.GuardsIntact());
}

TEST_P(BoundedWrite, CapacityCharactersEndThroughTheFatalExit) {
  Guarded g;
  // The write runs in a child process, and the pattern demands that nothing reaches standard
  // error.
  EXPECT_EXIT(Write(GetParam(), g.data, kCapacity), IsFatalStatus, "^$");
}

INSTANTIATE_TEST_SUITE_P(Helpers, BoundedWrite,
                         ::testing::Values(Helper::kCopy, Helper::kAppend, Helper::kAppendChar, Helper::kPutString,
                                           Helper::kPutChar),
                         HelperName);

// The buffer keeps its length: puts after a full text end the process at once.
TEST(BoundedText, PutTracksTheLengthAcrossCalls) {
  wchar_t data[kCapacity] = {0};
  text::Buffer b{data, kCapacity, 0};
  for (int i = 0; i < static_cast<int>(kCapacity) - 1; ++i) text::Put(b, static_cast<wchar_t>(L'a' + i));
  EXPECT_STREQ(data, L"abcdefg");
  EXPECT_EQ(b.length, kCapacity - 1);
  // An empty put needs no room, so it must succeed even on a full buffer and leave the length at
  // 7.
  text::Put(b, L"");
  EXPECT_EQ(b.length, kCapacity - 1);
  EXPECT_EXIT(text::Put(b, L'h'), IsFatalStatus, "^$");
}

// Removing a prefix by copying a buffer's own tail to its start.
TEST(BoundedText, CopyTowardsTheStartOfTheSameBuffer) {
  struct Case {
    const wchar_t* text;
    size_t offset;
    const wchar_t* result;
  };
  // Offset 6 in abcdef points at the terminator and gives an empty text. In abcdefgh from 3,
  // source indices 3 to 8 overlap target indices 0 to 5, so characters must be read before they
  // are overwritten.
  const Case cases[] = {
      {L"\\\\?\\C:\\dir\\file.exe", 4, L"C:\\dir\\file.exe"},
      {L"ab", 1, L"b"},
      {L"abcdef", 6, L""},
      {L"abcdefgh", 3, L"defgh"},
  };
  for (const Case& c : cases) {
    wchar_t data[32];
    text::Copy(data, c.text, 32);
    text::Copy(data, data + c.offset, 32);
    EXPECT_STREQ(data, c.result) << c.text << " from " << c.offset;
  }
}

}  // namespace
