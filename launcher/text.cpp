#include "launcher/text.h"

#include "launcher/fail.h"

namespace text {

size_t Length(const wchar_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

Buffer Over(wchar_t* data, size_t capacity) {
  size_t length = Length(data);
  if (length >= capacity) fail::Fatal();
  return Buffer{data, capacity, length};
}

void Put(Buffer& b, wchar_t character) {
  if (b.length + 1 >= b.capacity) fail::Fatal();
  b.data[b.length++] = character;
  b.data[b.length] = 0;
}

void Put(Buffer& b, const wchar_t* source) {
  // One character at a time, so that a source further on in the same buffer is
  // read before it is overwritten.
  for (const wchar_t* p = source; *p != 0; ++p) Put(b, *p);
}

void Copy(wchar_t* destination, const wchar_t* source, size_t capacity) {
  if (capacity == 0) fail::Fatal();
  Buffer b{destination, capacity, 0};
  // Copy first, terminate after: the source may overlap the destination.
  for (const wchar_t* p = source; *p != 0; ++p) {
    if (b.length + 1 >= b.capacity) fail::Fatal();
    b.data[b.length++] = *p;
  }
  b.data[b.length] = 0;
}

void Append(wchar_t* destination, const wchar_t* source, size_t capacity) {
  Buffer b = Over(destination, capacity);
  Put(b, source);
}

void AppendChar(wchar_t* destination, wchar_t character, size_t capacity) {
  Buffer b = Over(destination, capacity);
  Put(b, character);
}

}  // namespace text
