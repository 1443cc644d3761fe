// UTF-8 (the build machine's file names and texts) to UTF-16 (the launcher's).
#pragma once

#include <string>

namespace utf {

// False for text that is not valid UTF-8.
bool ToUtf16(const std::string& utf8, std::u16string* out);

// Unpaired surrogates become U+FFFD.
std::string ToUtf8(const std::u16string& utf16);

}  // namespace utf
