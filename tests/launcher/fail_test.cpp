/*
 * Runs the launcher's failure functions in a child process and compares its exit code, standard
 * output and standard error with exact expected values. Each case becomes a quoted command line
 * for the helper, whose first argument selects the failure function and whose later ones feed it.
 * A table covers fixed and substituted texts; a separate test asks the running system for its own
 * messages and expects the child to print the same words. Comparing both streams in full means
 * that a text on the wrong stream, or an extra line, fails the case.
 */
#include "launcher/fail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// The texts are seen from outside the process that ends: launcher_helper, built
// beside this program, calls the failure function named by its arguments.
std::wstring HelperPath() {
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring path = own;
  // The +1 keeps the backslash, so C:\\b\\x.exe gives C:\\b\\launcher_helper.exe. Without a
  // backslash, npos + 1 is 0 and the bare file name remains.
  return path.substr(0, path.rfind(L'\\') + 1) + L"launcher_helper.exe";
}

test_support::RunResult RunHelper(const std::vector<std::wstring>& arguments) {
  std::wstring command_line = test_support::QuoteArgument(HelperPath());
  // Arguments are quoted one by one so that a message with blanks reaches the helper as a single
  // argument; several helper modes insist on an exact argument count.
  for (const std::wstring& argument : arguments) command_line += L" " + test_support::QuoteArgument(argument);
  return test_support::Run(command_line);
}

// The system's English text for a code, as FormatMessageA gives it.
std::string SystemText(DWORD code) {
  char* text = nullptr;
  // With the allocate flag in 0x1300 the call stores the address of a new block in text, which is
  // why a pointer to the pointer is cast to LPSTR and the block is released with LocalFree.
  DWORD n = FormatMessageA(0x1300, nullptr, code, 1033, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  // The text is copied before the block is freed. A code without a text yields an empty string,
  // which the size check in the test below turns into a failure.
  std::string result = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  LocalFree(text);
  return result;
}

// Expected only after the template message; every other form in the table ends with 2. The helper
// itself returns 100 or 101 when no failure function ended it, so neither can pass for a real
// failure.
constexpr DWORD kFatalStatus = 0xC0000409;

// The runtime library's text mode writes each line feed as CR LF; the expected
// texts spell that out so that a stray CR before it shows.
struct FormCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // The helper's mode comes first, then its operands in the order that mode reads them: for
  // system-text the text, the code and the message.
  std::vector<std::wstring> arguments;
  DWORD exit_code;
  std::string out;
  std::string err;
};

class FailureForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(FailureForm, WritesExactlyOneLineOnItsStreamAndEndsWithItsCode) {
  const FormCase& c = GetParam();
  test_support::RunResult r = RunHelper(c.arguments);
  // Stops here if the child never ran, since its exit code and streams would then mean nothing.
  ASSERT_TRUE(r.started) << r.err;
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// In the arguments, \\\\r and \\\\n are a backslash and a letter, which the helper turns into
// control characters. An inner CR LF therefore comes out as CR CR LF, because text mode adds its
// own CR. Codes print as signed 32-bit numbers: 0x80070005 is 2147942405, less 4294967296 gives
// -2147024891. The UTF-8 literal is split before the e because a hex escape would otherwise
// swallow it as another digit.
INSTANTIATE_TEST_SUITE_P(
    Forms, FailureForm,
    ::testing::Values(
        FormCase{"PlainOnStandardOutput",
                 {L"plain", L"Error, couldn't find attached data header."},
                 2,
                 "Error, couldn't find attached data header.\r\n",
                 ""},
        FormCase{"PlainWithoutFullStop", {L"plain", L"Error, couldn't launch child"}, 2,
                 "Error, couldn't launch child\r\n", ""},
        // Every trailing run of CR and LF goes, in any order; nothing else.
        FormCase{"SystemTextEndingInCrLf",
                 {L"system-text", L"Access denied.\\r\\n", L"5", L"Error, load DLL."},
                 2,
                 "",
                 "Error, load DLL. ([Error 5] Access denied.)\r\n"},
        FormCase{"SystemTextEndingInLfCr",
                 {L"system-text", L"Bad thing.\\n\\r", L"126", L"Error, load DLL."},
                 2,
                 "",
                 "Error, load DLL. ([Error 126] Bad thing.)\r\n"},
        FormCase{"SystemTextEndingInSeveralLineEnds",
                 {L"system-text", L"Bad thing.\\r\\r\\n\\n\\r\\n", L"126", L"Error, load DLL."},
                 2,
                 "",
                 "Error, load DLL. ([Error 126] Bad thing.)\r\n"},
        FormCase{"SystemTextWithoutLineEndIsKept",
                 {L"system-text", L"Bad thing.", L"126", L"Error, load DLL."},
                 2,
                 "",
                 "Error, load DLL. ([Error 126] Bad thing.)\r\n"},
        FormCase{"BlanksBeforeTheLineEndAndInnerLineEndsAreKept",
                 {L"system-text", L"Bad\\r\\nthing. \\r\\n", L"126", L"Error, load DLL."},
                 2,
                 "",
                 "Error, load DLL. ([Error 126] Bad\r\r\nthing. )\r\n"},
        FormCase{"SystemTextOfLineEndsOnlyBecomesEmpty",
                 {L"system-text", L"\\r\\n", L"126", L"Error, load DLL."},
                 2,
                 "",
                 "Error, load DLL. ([Error 126] )\r\n"},
        FormCase{"CodeWithTopBitSetIsNegative",
                 {L"system-text", L"Failure.\\r\\n", L"0x80070005", L"Error, couldn't launch child"},
                 2,
                 "",
                 "Error, couldn't launch child ([Error -2147024891] Failure.)\r\n"},
        FormCase{"HighestCodeIsMinusOne",
                 {L"system-text", L"Failure.\\r\\n", L"0xFFFFFFFF", L"Error, couldn't launch child"},
                 2,
                 "",
                 "Error, couldn't launch child ([Error -1] Failure.)\r\n"},
        // The text in the third field is the launcher's own, never what the
        // failed call left in the pointer.
        FormCase{"NoSystemTextStillWritesTheLine",
                 {L"system-none", L"1234", L"Error, couldn't unpack file to target path."},
                 2,
                 "",
                 "Error, couldn't unpack file to target path. ([Error 1234] no system text for this error code)\r\n"},
        FormCase{"TargetPathOutsideAsciiIsWrittenAsUtf8",
                 {L"target", L"C:\\Temp\\Gr\u00fc\u00dfe\\\u65e5\u672c\\\U0001F600 x.dll"},
                 2,
                 "",
                 "Error, failed to open 'C:\\Temp\\Gr\xc3\xbc\xc3\x9f" "e\\\xe6\x97\xa5\xe6\x9c\xac\\\xf0\x9f\x98\x80 x.dll' "
                 "for writing.\r\n"},
        FormCase{"TemplateMessageThenFatalExit",
                 {L"template", L"{TEMP}\\onefile_{NOPE}_\u00e9"},
                 kFatalStatus,
                 "",
                 "Error, couldn't runtime expand spec '{TEMP}\\onefile_{NOPE}_\xc3\xa9'.\r\n"}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// The real system texts end in CR LF; the line keeps the text and loses only that.
TEST(SystemErrorLine, CarriesTheRealSystemTextWithoutItsLineEnd) {
  // The last code has its top bit set, so the real system text is also checked next to a negative
  // number.
  for (DWORD code : {DWORD{5}, DWORD{2}, DWORD{0x80070005}}) {
    SCOPED_TRACE(code);
    std::string text = SystemText(code);
    // Must come before the substr calls, because size() - 2 would wrap around on a shorter text.
    ASSERT_GE(text.size(), 2u) << "no system text for this code here";
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    // The code travels in decimal, which the helper's base 0 conversion reads back unchanged.
    test_support::RunResult r = RunHelper({L"system", std::to_wstring(code), L"Error, couldn't launch child"});
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out, "");
    // The wording comes from this machine, so no message text is fixed here; only the last two
    // characters, already checked to be CR LF, are cut.
    EXPECT_EQ(r.err, "Error, couldn't launch child ([Error " + std::to_string(static_cast<int>(code)) + "] " +
                         text.substr(0, text.size() - 2) + ")\r\n");
  }
}

}  // namespace
