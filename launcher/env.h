// The process environment, by ASCII variable name.
//
// Names are widened one byte at a time; a name of 40 or more characters, or a
// byte that does not widen to exactly one wide character, ends the process
// through the fatal exit. An empty value counts as absent.
#pragma once

#include <stddef.h>

namespace env {

inline constexpr size_t kNameCapacity = 40;      // characters, terminator included
inline constexpr size_t kValueCapacity = 32768;  // characters, terminator included

inline constexpr char kParent[] = "VESPRA_ONEFILE_PARENT";
inline constexpr char kStart[] = "VESPRA_ONEFILE_START";
inline constexpr char kTimeUs[] = "VESPRA_ONEFILE_TIME_US";
inline constexpr char kRandom[] = "VESPRA_ONEFILE_RANDOM";
inline constexpr char kDirectory[] = "VESPRA_ONEFILE_DIRECTORY";
inline constexpr char kOriginalArgv0[] = "VESPRA_ORIGINAL_ARGV0";

// A heap copy of the value, owned by the caller (never freed by the launcher),
// or nullptr when the variable is absent or empty.
wchar_t* Get(const char* name);

void Set(const char* name, const wchar_t* value);

void Remove(const char* name);

// Widens ASCII text byte by byte into a wide buffer of the given capacity, as
// the names are widened.
void WidenAscii(const char* text, wchar_t* wide, size_t capacity);

inline constexpr size_t kProcessIdTextCapacity = 128;

// This process's id in decimal ("%ld"), widened as the names are.
void OwnProcessIdText(wchar_t (&wide)[kProcessIdTextCapacity]);

}  // namespace env
