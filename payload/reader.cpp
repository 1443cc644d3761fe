/*
 * Streams the container's zstd frame through one fixed decode buffer, so memory use does not grow
 * with the size of an entry. Open must run before Read, since it sets up the buffer, the decoder
 * and the input that Read relies on. Read copies straight from the buffer when it can; otherwise
 * ReadRefilling alternates between draining the buffer and calling Refill. All of them share the
 * single reader object.
 */
#include "payload/reader.h"

#include <stdlib.h>
#include <string.h>

#include <zstd.h>

#include "launcher/fail.h"
#include "payload/format.h"

namespace payload {
namespace {

constexpr char kDecodeFailed[] = "Error, couldn't decode attached data.";

struct Reader {
  const unsigned char* container = vespra_payload_container;
  uint64_t container_length = vespra_payload_container_length;
  ZSTD_DCtx* decoder = nullptr;
  unsigned char* buffer = nullptr;
  ZSTD_inBuffer input{};
  // Between decoder calls: size = bytes filled, pos = bytes handed out.
  ZSTD_outBuffer output{};
};

Reader reader;

// The decoder call behind Read: refills the decode buffer. Returns whether the
// call produced a whole buffer, which means it may hold more decoded data back
// even when no input remains.
bool Refill() {
  reader.output.dst = reader.buffer;
  reader.output.size = kDecodeBufferSize;
  reader.output.pos = 0;
  size_t result = ZSTD_decompressStream(reader.decoder, &reader.output, &reader.input);
  bool filled_whole_buffer = reader.output.pos == kDecodeBufferSize;
  if (ZSTD_isError(result)) fail::Plain(kDecodeFailed);
  // From here size means bytes filled, not capacity: after 5000 decoded bytes it is 5000 and pos
  // is 0.
  reader.output.size = reader.output.pos;
  reader.output.pos = 0;
  return filled_whole_buffer;
}

void ReadRefilling(unsigned char* destination, uint64_t count) {
  bool refill = false;
  while (count > 0) {
    size_t available = reader.output.size - reader.output.pos;
    if (available > 0) {
      // Taking the smaller value lets a request span refills: with full refills, 200000 bytes from
      // an empty buffer take 131072, then 68928.
      size_t k = count < available ? static_cast<size_t>(count) : available;
      memcpy(destination, static_cast<unsigned char*>(reader.output.dst) + reader.output.pos, k);
      reader.output.pos += k;
      destination += k;
      count -= k;
    } else if (reader.input.pos < reader.input.size || refill) {
      refill = Refill();
    } else {
      fail::Plain(kDecodeFailed);
    }
  }
}

}  // namespace

// Keeps only the pointer, so the container must outlive the reading.
void UseContainer(const unsigned char* container, uint64_t length) {
  reader.container = container;
  reader.container_length = length;
}

void Open() {
  const unsigned char* c = reader.container;
  // The length test comes first, so that a shorter container is never indexed.
  if (reader.container_length < kHeaderSize || c[0] != kMagic0 || c[1] != kMagic1 || c[2] != kKindZstd) {
    fail::Plain("Error, couldn't find attached data header.");
  }
  reader.buffer = static_cast<unsigned char*>(malloc(kDecodeBufferSize));
  if (reader.buffer == nullptr) fail::Plain("Error, couldn't allocate memory.");
  reader.decoder = ZSTD_createDCtx();
  if (reader.decoder == nullptr) fail::Plain("Error, couldn't allocate memory.");
  // The input also covers the padding and trailer behind the frame, so callers must stop at the
  // entry stream's closing 0 unit.
  reader.input = ZSTD_inBuffer{c + kHeaderSize, static_cast<size_t>(reader.container_length - kHeaderSize), 0};
  // A filled size of 0 makes the first non-empty Read decode.
  reader.output = ZSTD_outBuffer{reader.buffer, 0, 0};
}

void Read(void* destination, uint64_t count) {
  // Served from the decode buffer: a comparison and a copy. Also covers count 0.
  if (count <= reader.output.size - reader.output.pos) {
    memcpy(destination, static_cast<unsigned char*>(reader.output.dst) + reader.output.pos, count);
    reader.output.pos += count;
    return;
  }
  ReadRefilling(static_cast<unsigned char*>(destination), count);
}

void Close() {
  ZSTD_freeDCtx(reader.decoder);
  free(reader.buffer);
  reader.decoder = nullptr;
  reader.buffer = nullptr;
  // The input stays, so CurrentPosition still reports the bytes consumed.
  reader.output = ZSTD_outBuffer{};
}

Position CurrentPosition() {
  return Position{reader.input.pos, reader.output.size, reader.output.pos};
}

}  // namespace payload
