// Writing and reading payload containers on the build machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "payload_files.h"

namespace packer {

inline constexpr int kDefaultLevel = 19;
inline constexpr int kDefaultWindowLog = 23;

struct PackOptions {
  int level = kDefaultLevel;
  // The largest window, at most 27 (the launcher's decoder limit); a smaller
  // stream gets a window just large enough for it.
  int window_log = kDefaultWindowLog;
  int threads = 0;                     // zstd worker threads; 0 compresses on this thread
  bool progress = false;               // report progress on standard error for long payloads
};

struct PackResult {
  uint64_t stream_bytes = 0;     // the entry stream, uncompressed
  uint64_t container_bytes = 0;  // L
};

// Writes the container for files (already in entry order) to output_path. The
// file appears complete or not at all: it is written beside the target and
// renamed into place.
bool WriteContainer(const std::vector<PayloadFile>& files, const std::string& output_path,
                    const PackOptions& options, PackResult* result, std::string* error);

// The container for an entry stream given as bytes; used for fixtures whose
// stream is deliberately malformed.
std::vector<uint8_t> ContainerFromStream(const std::vector<uint8_t>& stream, const PackOptions& options);

struct ListedEntry {
  std::u16string name;
  uint64_t size = 0;
};

// Decodes a container and lists its entries up to the terminator. on_data, when
// set, receives every entry's data in order.
bool ReadContainer(const uint8_t* container, size_t length, std::vector<ListedEntry>* entries, std::string* error,
                   const std::function<void(const ListedEntry&, const uint8_t*, size_t)>& on_data = nullptr);

// Finds the container linked into a launcher executable's read-only data.
bool FindContainerInImage(const std::vector<uint8_t>& image, size_t* offset, size_t* length, std::string* error);

}  // namespace packer
