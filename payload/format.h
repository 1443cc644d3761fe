// The payload container as it is linked into the launcher.
//
//   offset 0      "QV"   magic
//   offset 2      "Y"    kind: the body is one zstd frame
//   offset 3      frame  its content is the entry stream
//   then          0-7 zero bytes up to the next multiple of 8
//   offset T      u64 LE T, the number of bytes in front of it (length L = T + 8)
//
// Entry stream: entries, then a single 0 code unit. One entry is a name of n >= 1
// UTF-16LE code units and a 0 unit, an u64 LE size, and that many data bytes.
// The application library is the first entry.
//
// Shared by the launcher and the build-machine tools.
#pragma once

namespace payload {

inline constexpr unsigned char kMagic0 = 'Q';
inline constexpr unsigned char kMagic1 = 'V';
inline constexpr unsigned char kKindZstd = 'Y';
inline constexpr unsigned kHeaderSize = 3;
inline constexpr unsigned kTrailerSize = 8;
inline constexpr unsigned kAlignment = 8;
// Largest zstd window a launcher decodes: the library's default limit.
inline constexpr unsigned kMaxWindowLog = 27;
// Entry names, in UTF-16 code units without the terminator; the launcher's name
// buffer holds 1024 units with it.
inline constexpr unsigned kMaxNameUnits = 1023;

}  // namespace payload
