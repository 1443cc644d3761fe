// The payload reader: one forward pass over the decompressed entry stream.
//
// Open checks the container header and prepares the decoder; Read hands out the
// next bytes of the entry stream; Close releases the decoder. Every failure
// prints its message and ends the process with exit code 2. There is one reader
// per process, used from the main thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The linked-in container and its total length L, defined by each launcher's
// generated payload object in read-only data.
extern "C" const unsigned char vespra_payload_container[];
extern "C" const uint64_t vespra_payload_container_length;

namespace payload {

inline constexpr size_t kDecodeBufferSize = 0x20000;

void Open();

// Copies exactly the next count bytes of the entry stream to destination.
void Read(void* destination, uint64_t count);

void Close();

// Test interface: the container that the next Open uses in place of the
// linked-in one, and a view of the reader's position.
void UseContainer(const unsigned char* container, uint64_t length);
struct Position {
  uint64_t input_consumed;  // bytes of the frame the decoder has taken
  size_t filled;            // valid bytes in the decode buffer
  size_t cursor;            // of those, bytes already handed out
};
Position CurrentPosition();

}  // namespace payload
