/*
 * Expands a directory template in one left-to-right pass: literal characters are copied, and each
 * {NAME} is looked up in a table and replaced by a value from the system, the settings or the
 * environment. Expand drives the pass and AppendField supplies the values, both writing to one
 * bounded buffer that stays terminated. MakeExtractionDirectoryAbsolute then works on the shared
 * extraction_directory, so it has to follow an expansion into that array.
 */
#include "extract/dir_template.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <wctype.h>

#include "launcher/env.h"
#include "launcher/fail.h"
#include "launcher/settings.h"
#include "launcher/text.h"
#include "platform/windows.h"

namespace dirtemplate {

wchar_t extraction_directory[kExtractionDirectoryCapacity];

namespace {

enum class Field { kTemp, kProgram, kProgramBase, kProgramDir, kPid, kHome, kCacheDir, kCompany,
                   kProduct, kVersion, kFileVersion, kProductVersion, kRandom, kTimeUs, kTime };

struct Placeholder {
  const wchar_t* name;
  Field field;
};

// In the order in which a field's name is compared with them.
constexpr Placeholder kPlaceholders[] = {
    {L"TEMP", Field::kTemp},
    {L"PROGRAM", Field::kProgram},
    {L"PROGRAM_BASE", Field::kProgramBase},
    {L"PROGRAM_DIR", Field::kProgramDir},
    {L"PID", Field::kPid},
    {L"HOME", Field::kHome},
    {L"CACHE_DIR", Field::kCacheDir},
    {L"COMPANY", Field::kCompany},
    {L"PRODUCT", Field::kProduct},
    {L"VERSION", Field::kVersion},
    {L"FILE_VERSION", Field::kFileVersion},
    {L"PRODUCT_VERSION", Field::kProductVersion},
    {L"RANDOM", Field::kRandom},
    {L"TIME_US", Field::kTimeUs},
    {L"TIME", Field::kTime},
};

// Indexed by a six-bit value. The last two characters are "-" and "_" because the usual "/" would
// split the path.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Trims the end of the whole buffer, not just the latest value: when a lookup added nothing,
// backslashes from the literal text before the field go too.
void RemoveTrailingBackslashes(text::Buffer& out) {
  while (out.length > 0 && out.data[out.length - 1] == L'\\') out.data[--out.length] = 0;
}

// The program name as the starting process passed it, so it may be relative or lack a directory.
const wchar_t* ProgramArgument() {
  if (__argc < 1 || __wargv == nullptr || __wargv[0] == nullptr) fail::Fatal();
  return __wargv[0];
}

// RunParent stores its own id in this variable before expanding and the child reads the same one,
// so both names hold the parent's id. The own id is the fallback when env::Get returns nothing.
void AppendPid(text::Buffer& out) {
  if (const wchar_t* value = env::Get(env::kParent)) {
    // The value becomes part of a path, so a backslash or other non-digit ends the process. This
    // is stricter than role::Decide, whose wcstol also takes leading spaces and a sign.
    for (const wchar_t* p = value; *p != 0; ++p) {
      if (!iswctype(*p, _DIGIT)) fail::Fatal();
    }
    text::Put(out, value);
    return;
  }
  wchar_t pid[env::kProcessIdTextCapacity];
  env::OwnProcessIdText(pid);
  text::Put(out, pid);
}

bool AppendFolder(text::Buffer& out, int csidl) {
  // SHGetFolderPathW is given no size; it requires room for MAX_PATH characters.
  wchar_t folder[MAX_PATH];
  if (platform::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) return false;
  text::Put(out, folder);
  RemoveTrailingBackslashes(out);
  return true;
}

int64_t SystemTime() {
  FILETIME now;
  platform::GetSystemTimeAsFileTime(&now);
  // Counts 100-nanosecond units since 1601. The high half is widened before the shift, since
  // shifting a 32-bit value by 32 is undefined.
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

// Appends the variable's value, or generates one, stores it and appends it.
void AppendStoredOrGenerated(text::Buffer& out, const char* variable, void (*generate)(wchar_t*, size_t)) {
  // A stored value wins, so a field used twice in one template gives the same text both times.
  if (const wchar_t* value = env::Get(variable)) {
    text::Put(out, value);
    return;
  }
  // The longest generated text is a 64-bit decimal of at most 20 characters, so 32 leaves room for
  // the terminator.
  wchar_t generated[32];
  generate(generated, 32);
  env::Set(variable, generated);
  text::Put(out, generated);
}

void GenerateTimeUs(wchar_t* out, size_t capacity) {
  // Dividing by 10 gives microseconds, and the remainder is the part within the second: a count
  // ending in 12345678 gives 234567. Small values are padded, 42 to "000042".
  long microseconds = static_cast<long>((SystemTime() / 10) % 1000000);
  swprintf(out, capacity, L"%06ld", microseconds);
}

void GenerateTime(wchar_t* out, size_t capacity) {
  swprintf(out, capacity, L"%lld", static_cast<long long>(SystemTime()));
}

void GenerateRandom(wchar_t* out, size_t) {
  LARGE_INTEGER counter;
  platform::QueryPerformanceCounter(&counter);
  // The counter's own address: a stack location that differs between runs.
  uint64_t c = static_cast<uint64_t>(counter.QuadPart);
  uint64_t a = reinterpret_cast<uintptr_t>(&counter);
  // XORing the two halves of each 64-bit value lets the high bits affect the 32-bit seed too.
  uint32_t seed = static_cast<uint32_t>(c) ^ static_cast<uint32_t>(c >> 32) ^ platform::GetCurrentProcessId() ^
                  static_cast<uint32_t>(a) ^ static_cast<uint32_t>(a >> 32);
  wchar_t random[kRandomLength + 1];
  RandomText(seed, random);
  text::Copy(out, random, kRandomLength + 1);
}

// Appends a field's value; false for the recoverable failures.
bool AppendField(text::Buffer& out, Field field) {
  switch (field) {
    case Field::kTemp: {
      // The size passed includes the terminator, while a successful result excludes it, so only a
      // result below room means that the path was written.
      DWORD room = static_cast<DWORD>(out.capacity - out.length);
      DWORD written = platform::GetTempPathW(room, out.data + out.length);
      // A path that does not fit reports the size it needs and adds nothing.
      if (written > 0 && written < room) out.length += written;
      out.data[out.length] = 0;
      RemoveTrailingBackslashes(out);
      return true;
    }
    case Field::kProgram:
      text::Put(out, ProgramArgument());
      return true;
    case Field::kProgramBase: {
      size_t start = out.length;
      text::Put(out, ProgramArgument());
      // Only characters added by this field are tested, so literal text before it cannot complete
      // the suffix. Letter case is ignored: "App.EXE" gives "App".
      if (out.length - start >= 4 && _wcsicmp(out.data + out.length - 4, L".exe") == 0) {
        out.length -= 4;
        out.data[out.length] = 0;
      }
      return true;
    }
    case Field::kProgramDir: {
      size_t start = out.length;
      text::Put(out, ProgramArgument());
      // Cuts at the last backslash within this value: "C:\bin\app.exe" gives "C:\bin". Without a
      // backslash the value stays whole.
      for (size_t i = out.length; i > start; --i) {
        if (out.data[i - 1] == L'\\') {
          out.length = i - 1;
          out.data[out.length] = 0;
          break;
        }
      }
      return true;
    }
    case Field::kPid:
      AppendPid(out);
      return true;
    case Field::kHome:
      return AppendFolder(out, CSIDL_PROFILE);
    case Field::kCacheDir:
      return AppendFolder(out, CSIDL_LOCAL_APPDATA);
    case Field::kCompany:
      text::Put(out, vespra_company_name);
      return true;
    case Field::kProduct:
      text::Put(out, vespra_product_name);
      return true;
    case Field::kVersion:
    case Field::kFileVersion:
    case Field::kProductVersion:
      text::Put(out, vespra_version_text);
      return true;
    case Field::kRandom:
      AppendStoredOrGenerated(out, env::kRandom, GenerateRandom);
      return true;
    case Field::kTimeUs:
      AppendStoredOrGenerated(out, env::kTimeUs, GenerateTimeUs);
      return true;
    case Field::kTime:
      AppendStoredOrGenerated(out, env::kStart, GenerateTime);
      return true;
  }
  // Each enumerator returns above, so only a value outside the enum gets here.
  fail::Fatal();
}

}  // namespace

void RandomText(uint32_t seed, wchar_t (&out)[kRandomLength + 1]) {
  // Xorshift never leaves 0, so a zero seed would give eight zero bytes. Seed 1 steps to 0x42021,
  // whose low byte 0x21 makes the first character "I".
  uint32_t x = seed == 0 ? 1 : seed;
  unsigned char bytes[9] = {};
  for (int i = 0; i < 8; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<unsigned char>(x);
  }
  // Base64 (URL-safe alphabet), most significant bits first, no padding: three
  // groups of three bytes, the last one short by a byte (bytes[8] stays 0).
  size_t n = 0;
  // Eight bytes are 64 bits and eleven characters carry 66, so the last character ends in two zero
  // bits. The limit on n drops the twelfth, which would hold no data.
  for (int group = 0; group < 3; ++group) {
    uint32_t bits = (uint32_t{bytes[3 * group]} << 16) | (uint32_t{bytes[3 * group + 1]} << 8) | bytes[3 * group + 2];
    for (int k = 0; k < 4 && n < kRandomLength; ++k) out[n++] = static_cast<wchar_t>(kBase64Url[(bits >> (18 - 6 * k)) & 63]);
  }
  out[kRandomLength] = 0;
}

bool Expand(wchar_t* output, const wchar_t* text, size_t capacity) {
  if (capacity == 0) fail::Fatal();
  text::Buffer out{output, capacity, 0};
  // Terminated before the first character is read, so that an early return leaves a valid string.
  output[0] = 0;

  wchar_t field_name[kFieldNameCapacity];
  size_t name_length = 0;
  bool name_overflowed = false;
  bool in_field = false;

  for (const wchar_t* p = text; *p != 0; ++p) {
    wchar_t c = *p;
    if (c == L'{') {
      // A "{" inside a field starts the field over.
      in_field = true;
      // In "a{b{PID}" the "b" is discarded, and the result is "a" followed by the id.
      name_length = 0;
      name_overflowed = false;
    } else if (c == L'}' && in_field) {
      in_field = false;
      field_name[name_length] = 0;
      if (name_overflowed) return false;
      const Placeholder* match = nullptr;
      for (const Placeholder& placeholder : kPlaceholders) {
        // The whole name must match, ignoring case: "{temp}" works, while "{}" matches nothing and
        // fails the expansion.
        if (_wcsicmp(field_name, placeholder.name) == 0) {
          match = &placeholder;
          break;
        }
      }
      if (match == nullptr) return false;
      if (!AppendField(out, match->field)) return false;
    } else if (in_field) {
      // A name too long for the buffer matches no placeholder; keep reading it
      // without storing it.
      if (name_length + 1 < kFieldNameCapacity) {
        // At most 1023 characters are stored, which leaves a place for the terminator written at
        // the closing brace.
        field_name[name_length++] = c;
      } else {
        name_overflowed = true;
      }
    } else {
      // A literal character, "}" outside a field included.
      if (out.length + 1 >= out.capacity) return false;
      text::Put(out, c);
    }
  }
  // A field still open at the end is dropped.
  return true;
}

void MakeExtractionDirectoryAbsolute() {
  wchar_t absolute[kExtractionDirectoryCapacity];
  DWORD length = platform::GetFullPathNameW(extraction_directory, kExtractionDirectoryCapacity, absolute, nullptr);
  // A fitting path reports its length without the terminator, at most 4095; a longer one reports
  // the size needed, which is above that limit.
  if (length == 0 || length > kExtractionDirectoryCapacity - 1) fail::Fatal();
  text::Copy(extraction_directory, absolute, kExtractionDirectoryCapacity);
}

}  // namespace dirtemplate
