#include "launcher/env.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "launcher/fail.h"
#include "platform/windows.h"

namespace env {
namespace {

wchar_t value_buffer[kValueCapacity];

}  // namespace

void WidenAscii(const char* text, wchar_t* wide, size_t capacity) {
  size_t length = 0;
  for (const char* p = text; *p != 0; ++p) {
    const char single[2] = {*p, 0};
    wchar_t converted[2] = {0, 0};
    if (mbstowcs(converted, single, 2) != 1) fail::Fatal();
    if (length + 2 > capacity) fail::Fatal();
    wide[length++] = converted[0];
  }
  if (length >= capacity) fail::Fatal();
  wide[length] = 0;
}

void OwnProcessIdText(wchar_t (&wide)[kProcessIdTextCapacity]) {
  char digits[kProcessIdTextCapacity];
  snprintf(digits, sizeof digits, "%ld", static_cast<long>(platform::GetCurrentProcessId()));
  WidenAscii(digits, wide, kProcessIdTextCapacity);
}

wchar_t* Get(const char* name) {
  wchar_t wide_name[kNameCapacity];
  WidenAscii(name, wide_name, kNameCapacity);
  DWORD length = platform::GetEnvironmentVariableW(wide_name, value_buffer, kValueCapacity);
  // 0: absent or empty. A value that did not fit reports the size it needs.
  if (length == 0 || length >= kValueCapacity) return nullptr;
  wchar_t* copy = _wcsdup(value_buffer);
  // Reporting a present variable as absent would change the role; a failed
  // copy of a short string is an impossible state.
  if (copy == nullptr) fail::Fatal();
  return copy;
}

void Set(const char* name, const wchar_t* value) {
  wchar_t wide_name[kNameCapacity];
  WidenAscii(name, wide_name, kNameCapacity);
  platform::SetEnvironmentVariableW(wide_name, value);
}

void Remove(const char* name) {
  wchar_t wide_name[kNameCapacity];
  WidenAscii(name, wide_name, kNameCapacity);
  platform::SetEnvironmentVariableW(wide_name, nullptr);
}

}  // namespace env
