// Writes the containers that the Windows-side tests read, into the folder given
// as the only argument. Each is made here, with the same writer as the packer,
// so that the tests see real zstd frames.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "container.h"

namespace {

std::string folder;

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutName(std::vector<uint8_t>& out, const std::u16string& name) {
  for (char16_t c : name) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

void PutEntry(std::vector<uint8_t>& out, const std::u16string& name, const std::vector<uint8_t>& data) {
  PutName(out, name);
  PutU64(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

void PutTerminator(std::vector<uint8_t>& out) {
  out.push_back(0);
  out.push_back(0);
}

// Bytes that do not compress: a fixed xorshift sequence.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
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

bool Write(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    fprintf(stderr, "make_fixtures: cannot write %s/%s\n", folder.c_str(), name.c_str());
    return false;
  }
  return true;
}

bool Container(const std::string& name, const std::vector<uint8_t>& stream, int window_log = 20) {
  packer::PackOptions options;
  options.level = 3;
  options.window_log = window_log;
  std::vector<uint8_t> container = packer::ContainerFromStream(stream, options);
  if (container.empty()) {
    fprintf(stderr, "make_fixtures: cannot compress %s\n", name.c_str());
    return false;
  }
  // The raw entry stream beside it, for tests that compare bytes.
  return Write(name + ".container", container) && Write(name + ".stream", stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_fixtures FOLDER\n");
    return 2;
  }
  folder = argv[1];
  bool ok = true;

  // The container linked into unit-test programs.
  std::vector<uint8_t> unit;
  PutEntry(unit, u"app.dll", Noise(100, 1));
  PutEntry(unit, u"data\\a.txt", {'a', 'b', 'c'});
  PutTerminator(unit);
  ok = ok && Container("unit", unit);

  return ok ? 0 : 1;
}
