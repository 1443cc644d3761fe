// Building raw entry streams for the fixture generators: names, sizes, data and
// the terminator, byte for byte as the launcher reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

inline void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// UTF-16LE code units and the 0 unit.
inline void PutName(std::vector<uint8_t>& out, const std::u16string& name) {
  for (char16_t c : name) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

inline void PutEntry(std::vector<uint8_t>& out, const std::u16string& name, const std::vector<uint8_t>& data) {
  PutName(out, name);
  PutU64(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

inline void PutTerminator(std::vector<uint8_t>& out) {
  out.push_back(0);
  out.push_back(0);
}

// Bytes that do not compress: a fixed xorshift sequence.
inline std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x >> 11);
  }
  return v;
}

inline std::vector<uint8_t> Text(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace fixtures
