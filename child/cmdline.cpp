#include "child/cmdline.h"

#include <wchar.h>

#include "launcher/fail.h"
#include "launcher/text.h"
#include "platform/windows.h"

namespace cmdline {
namespace {

wchar_t own_module_path[kModulePathCapacity];
wchar_t command_line[kCommandLineCapacity];

// Blank, tab, line feed, vertical tab, double quote: searched in this order.
constexpr wchar_t kQuotingSet[] = {L' ', L'\t', L'\n', L'\v', L'"'};

bool NeedsQuoting(const wchar_t* argument) {
  for (wchar_t c : kQuotingSet) {
    if (wcschr(argument, c) != nullptr) return true;
  }
  return false;
}

void PutBackslashes(text::Buffer& out, size_t count) {
  for (size_t i = 0; i < count; ++i) text::Put(out, L'\\');
}

// Backslashes are doubled only where they precede a double quote or the closing
// quote; every double quote inside gets one more backslash.
void PutQuoted(text::Buffer& out, const wchar_t* argument) {
  text::Put(out, L'"');
  const wchar_t* p = argument;
  for (;;) {
    size_t backslashes = 0;
    while (*p == L'\\') {
      ++backslashes;
      ++p;
    }
    if (*p == 0) {
      PutBackslashes(out, 2 * backslashes);
      text::Put(out, L'"');
      return;
    }
    if (*p == L'"') {
      PutBackslashes(out, 2 * backslashes + 1);
    } else {
      PutBackslashes(out, backslashes);
    }
    text::Put(out, *p);
    ++p;
  }
}

}  // namespace

const wchar_t* OwnModulePath() {
  if (own_module_path[0] == 0) {
    DWORD length = platform::GetModuleFileNameW(nullptr, own_module_path, kModulePathCapacity);
    // A cut path would name another file; it is never passed on.
    if (length == 0 || length >= kModulePathCapacity) fail::Fatal();
  }
  return own_module_path;
}

wchar_t* Build() {
  int count = 0;
  wchar_t** arguments = platform::CommandLineToArgvW(platform::GetCommandLineW(), &count);
  if (arguments == nullptr) fail::Fatal();

  text::Buffer out{command_line, kCommandLineCapacity, 0};
  command_line[0] = 0;
  const wchar_t* module_path = OwnModulePath();
  if (count > 0) arguments[0] = const_cast<wchar_t*>(module_path);

  for (int i = 0; i < count; ++i) {
    if (arguments[i] == nullptr) fail::Fatal();
    if (i >= 1) text::Put(out, L' ');
    if (NeedsQuoting(arguments[i])) {
      PutQuoted(out, arguments[i]);
    } else {
      text::Put(out, arguments[i]);
    }
  }
  return command_line;
}

}  // namespace cmdline
