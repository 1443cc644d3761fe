#include "launcher/fail.h"

#include <stdio.h>
#include <stdlib.h>

#include "platform/windows.h"

namespace fail {
namespace {

// Shown in place of the system text when FormatMessageA has none for the code.
constexpr char kNoSystemText[] = "no system text for this error code";

// Writes wide text to a narrow stream as UTF-8, so that paths outside ASCII stay
// readable; an unpaired surrogate becomes U+FFFD.
void WriteWide(FILE* stream, const wchar_t* text) {
  char chunk[256];
  size_t used = 0;
  for (const wchar_t* p = text; *p != 0; ++p) {
    unsigned cp = static_cast<unsigned short>(*p);
    if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned short>(p[1]) - 0xDC00);
      ++p;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (used + 4 > sizeof chunk) {
      fwrite(chunk, 1, used, stream);
      used = 0;
    }
    if (cp < 0x80) {
      chunk[used++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      chunk[used++] = static_cast<char>(0xC0 | (cp >> 6));
      chunk[used++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      chunk[used++] = static_cast<char>(0xE0 | (cp >> 12));
      chunk[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      chunk[used++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      chunk[used++] = static_cast<char>(0xF0 | (cp >> 18));
      chunk[used++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      chunk[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      chunk[used++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  fwrite(chunk, 1, used, stream);
}

// The formatted form: the format's text around its one "%ls".
void WriteFormatted(const char* before, const wchar_t* argument, const char* after) {
  fputs(before, stderr);
  WriteWide(stderr, argument);
  fputs(after, stderr);
}

}  // namespace

void Plain(const char* message) {
  puts(message);
  exit(2);
}

void WriteSystemErrorLine(const char* message, DWORD code) {
  char* text = nullptr;
  DWORD length = platform::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, 1033, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) {
    fprintf(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(static_cast<int>(code)), kNoSystemText);
    return;
  }
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) {
    text[--length] = 0;
  }
  // The allocated text is not released: the process ends right after.
  fprintf(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(static_cast<int>(code)), text);
}

void WithSystemError(const char* message, DWORD code) {
  WriteSystemErrorLine(message, code);
  exit(2);
}

void OnTargetFile(const wchar_t* target_path) {
  WriteFormatted("Error, failed to open '", target_path, "' for writing.\n");
  exit(2);
}

void OnTemplate(const wchar_t* template_text) {
  WriteFormatted("Error, couldn't runtime expand spec '", template_text, "'.\n");
  fflush(stderr);
  Fatal();
}

void Fatal() {
  if (platform::IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
    // mingw-w64 has no __fastfail; this is its body: int 0x29 with the code in ecx.
    asm volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
  }
  platform::TerminateProcess(platform::GetCurrentProcess(), 3);
  for (;;) {
  }
}

}  // namespace fail
