// Bounded writes into fixed wide-character buffers.
//
// Every copy or append into a fixed buffer goes through these. A capacity counts
// the terminating 0: a text of capacity - 1 characters fits, one of capacity
// characters does not, and then the process ends through the fatal exit. Nothing
// is ever written past a buffer's capacity, and the text stays terminated after
// every character.
#pragma once

#include <stddef.h>

namespace text {

// A buffer being written: its text is data[0, length), terminated at data[length].
struct Buffer {
  wchar_t* data;
  size_t capacity;  // characters, terminator included
  size_t length;
};

size_t Length(const wchar_t* text);

// Starts b over an existing terminated text (length counted from it).
Buffer Over(wchar_t* data, size_t capacity);

void Put(Buffer& b, wchar_t character);
void Put(Buffer& b, const wchar_t* source);

// destination = source. Also safe when source lies further on in destination.
void Copy(wchar_t* destination, const wchar_t* source, size_t capacity);

// destination += source.
void Append(wchar_t* destination, const wchar_t* source, size_t capacity);

// destination += character.
void AppendChar(wchar_t* destination, wchar_t character, size_t capacity);

}  // namespace text
