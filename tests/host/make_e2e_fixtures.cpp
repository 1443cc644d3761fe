// Writes the data of the end-to-end tests into the folder given as the only
// argument:
//
//   probe/      the data files carried beside the probe library (the build
//               copies the library in): nested folders, an empty file, a file
//               larger than the launcher's decode buffer, a non-ASCII name
//   not_dll/    a payload whose application library is a text file
//   *.container deliberately unusual containers, written with the packer's
//               own frame writer:
//     bad_header       a good entry stream behind the header "QVZ"
//     terminator_only  an entry stream that holds only the terminator
//     dir_in_way       app.dll, d\f.txt, then d: the last entry's target is the
//                      directory that the second one created
//     large_zeros      one 4 MiB entry of zeros, for the full-disk test
//
// Files are rewritten in place, never removed, so that files the build staged
// into the same folders stay.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "container.h"
#include "entry_stream.h"

namespace {

using fixtures::Noise;
using fixtures::PutEntry;
using fixtures::PutTerminator;
using fixtures::Text;

namespace fs = std::filesystem;

fs::path out_folder;

bool Write(const fs::path& relative, const std::vector<uint8_t>& bytes) {
  fs::path path = out_folder / relative;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    fprintf(stderr, "make_e2e_fixtures: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool Container(const std::string& name, const std::vector<uint8_t>& stream, char kind = 'Y') {
  packer::PackOptions options;
  options.level = 3;
  options.window_log = 20;
  std::vector<uint8_t> container = packer::ContainerFromStream(stream, options);
  if (container.size() < 3) {
    fprintf(stderr, "make_e2e_fixtures: cannot compress %s\n", name.c_str());
    return false;
  }
  container[2] = static_cast<uint8_t>(kind);
  return Write(name + ".container", container);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_e2e_fixtures FOLDER\n");
    return 2;
  }
  out_folder = argv[1];
  bool ok = true;

  // Beside probe.dll. big.bin spans two decode buffers (0x20000 bytes each) and
  // several write chunks, with a size that is a multiple of neither.
  ok = Write("probe/empty.txt", {}) && ok;
  ok = Write("probe/top.txt", Text("top level\r\n")) && ok;
  ok = Write("probe/big.bin", Noise(0x20000 + 0x1235, 7)) && ok;
  ok = Write("probe/d1/mid.txt", Text("one level down\n")) && ok;
  ok = Write("probe/d1/d2/d3/deep.txt", Text("three levels down\n")) && ok;
  ok = Write("probe/\xC3\xBCn\xC3\xAF/\xE5\x90\x8D\xE5\x89\x8D.txt", Text("non-ASCII names\n")) && ok;

  ok = Write("not_dll/app.dll", Text("This is a text file, not a DLL.\n")) && ok;

  std::vector<uint8_t> stream;
  PutEntry(stream, u"app.dll", Noise(300, 1));
  PutTerminator(stream);
  ok = Container("bad_header", stream, 'Z') && ok;

  stream.clear();
  PutTerminator(stream);
  ok = Container("terminator_only", stream) && ok;

  stream.clear();
  PutEntry(stream, u"app.dll", Noise(300, 2));
  PutEntry(stream, u"d\\f.txt", Text("written before the failure\n"));
  PutEntry(stream, u"d", Text("cannot be written: d is a directory\n"));
  PutTerminator(stream);
  ok = Container("dir_in_way", stream) && ok;

  stream.clear();
  PutEntry(stream, u"app.dll", std::vector<uint8_t>(4u << 20, 0));
  PutTerminator(stream);
  ok = Container("large_zeros", stream) && ok;

  return ok ? 0 : 1;
}
