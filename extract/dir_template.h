// The directory template: literal text and {NAME} fields, expanded into a path.
//
// The fields that change from run to run ({PID}, {TIME_US}, {RANDOM}, {TIME})
// take their value from the environment when it is there, and the generated
// ones store it there, so that the child arrives at the parent's directory.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace dirtemplate {

inline constexpr size_t kExtractionDirectoryCapacity = 4096;  // terminator included
inline constexpr size_t kFieldNameCapacity = 1024;
inline constexpr size_t kRandomLength = 11;

// The absolute extraction directory. Written on the main thread before the
// console control handler exists; only read afterwards.
extern wchar_t extraction_directory[kExtractionDirectoryCapacity];

// Expands text into output (capacity characters, terminator included). Returns
// false for an unknown field name, a literal character that does not fit, or a
// failed HOME/CACHE_DIR lookup; the output then holds the text up to the
// failure. Every other failure ends the process through the fatal exit.
bool Expand(wchar_t* output, const wchar_t* text, size_t capacity);

// GetFullPathNameW on the extraction directory, in place; the fatal exit when
// it fails or the result needs more than 4095 characters.
void MakeExtractionDirectoryAbsolute();

// The 11 characters that {RANDOM} generates from a 32-bit seed (0 counts as 1),
// terminated.
void RandomText(uint32_t seed, wchar_t (&out)[kRandomLength + 1]);

}  // namespace dirtemplate
