// A small program for the launcher-core tests that need a process of their own:
// the failure forms, whose text and exit code are seen only from outside, and a
// running process of another executable for the role decision.
//
//   launcher_helper plain <message>
//   launcher_helper system <code> <message>              the real system text
//   launcher_helper system-text <text> <code> <message>  FormatMessageA yields <text>; \r and \n are escapes
//   launcher_helper system-none <code> <message>         FormatMessageA has no text for the code
//   launcher_helper target <path>
//   launcher_helper template <text>
//   launcher_helper sleep <milliseconds>
#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "launcher/fail.h"
#include "platform/windows.h"

namespace {

std::string Ascii(const wchar_t* wide) {
  std::string narrow;
  for (const wchar_t* p = wide; *p != 0; ++p) narrow += static_cast<char>(*p);
  return narrow;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out += text[i + 1] == 'r' ? '\r' : '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

DWORD Code(const wchar_t* text) { return static_cast<DWORD>(wcstoul(text, nullptr, 0)); }

std::string fake_text;
// What a failed call could leave behind; it must never be printed.
char stale_text[] = "STALE TEXT THAT THE CALL DID NOT SET";

DWORD WINAPI FakeText(DWORD, LPCVOID, DWORD, DWORD, LPSTR buffer, DWORD, va_list*) {
  char* copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, fake_text.size() + 1));
  memcpy(copy, fake_text.c_str(), fake_text.size() + 1);
  *reinterpret_cast<char**>(buffer) = copy;
  return static_cast<DWORD>(fake_text.size());
}

DWORD WINAPI NoText(DWORD, LPCVOID, DWORD, DWORD, LPSTR buffer, DWORD, va_list*) {
  *reinterpret_cast<char**>(buffer) = stale_text;
  SetLastError(ERROR_MR_MID_NOT_FOUND);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"plain") fail::Plain(Ascii(argv[2]).c_str());
  if (mode == L"system" && argc == 4) fail::WithSystemError(Ascii(argv[3]).c_str(), Code(argv[2]));
  if (mode == L"system-text" && argc == 5) {
    fake_text = Unescape(Ascii(argv[2]));
    platform::Replace(&platform::Operations::FormatMessageA, FakeText);
    fail::WithSystemError(Ascii(argv[4]).c_str(), Code(argv[3]));
  }
  if (mode == L"system-none" && argc == 4) {
    platform::Replace(&platform::Operations::FormatMessageA, NoText);
    fail::WithSystemError(Ascii(argv[3]).c_str(), Code(argv[2]));
  }
  if (mode == L"target") fail::OnTargetFile(argv[2]);
  if (mode == L"template") fail::OnTemplate(argv[2]);
  if (mode == L"sleep") {
    Sleep(Code(argv[2]));
    return 0;
  }
  return 101;
}
