// Writes the containers that the Windows-side tests read, into the folder given
// as the only argument. Each is made here, with the same writer as the packer,
// so that the tests see real zstd frames; "NAME.stream" beside "NAME.container"
// holds the raw entry stream for tests that compare bytes.
//
//   unit           linked into every unit-test program
//   tree           nested folders, an empty file, entries of 0x8000 and 0x8001
//                  bytes and one of noise larger than the decode buffer
//   worked         A.dll, d1\d2\f.bin, d1\d2\g.bin: two new levels at once
//   zeros          one entry of 1 MiB of zeros (container only: the stream
//                  would be 1 MiB, and the test knows its bytes)
//   terminator_only, unterminated
//   padded         a container with several padding bytes to change
//   window27, window28   one stream, frames declaring 2^27 and 2^28 windows
//   blocks, blocks_cut   a frame built block by block (see Blocks below)
//   name1023, name1024   a first entry name of 1023 and 1024 code units
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "container.h"
#include "entry_stream.h"

namespace {

using fixtures::Noise;
using fixtures::PutEntry;
using fixtures::PutName;
using fixtures::PutTerminator;
using fixtures::PutU64;
using fixtures::Text;

std::string folder;

// Bytes that compress well but still differ from their neighbours, so that a
// piece read from the wrong place shows.
std::vector<uint8_t> Pattern(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8) ^ salt);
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

std::vector<uint8_t> Packed(const std::vector<uint8_t>& stream, int window_log = 20) {
  packer::PackOptions options;
  options.level = 3;
  options.window_log = window_log;
  return packer::ContainerFromStream(stream, options);
}

bool Container(const std::string& name, const std::vector<uint8_t>& stream, int window_log = 20) {
  std::vector<uint8_t> container = Packed(stream, window_log);
  if (container.empty()) {
    fprintf(stderr, "make_fixtures: cannot compress %s\n", name.c_str());
    return false;
  }
  // The raw entry stream beside it, for tests that compare bytes.
  return Write(name + ".container", container) && Write(name + ".stream", stream);
}

bool Fail(const std::string& name, const char* why) {
  fprintf(stderr, "make_fixtures: %s: %s\n", name.c_str(), why);
  return false;
}

// "QVY", the frame, zero padding to 8 and the trailer, as the packer lays them out.
std::vector<uint8_t> Wrap(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> c = {'Q', 'V', 'Y'};
  c.insert(c.end(), frame.begin(), frame.end());
  while (c.size() % 8 != 0) c.push_back(0);
  PutU64(c, c.size());
  return c;
}

// A frame with the given window, straight from zstd: the packer refuses
// windows above the launcher's limit. The content is fed without ending the
// frame first, so that zstd does not shrink the window to the content's size.
bool WideWindow(const std::string& name, const std::vector<uint8_t>& stream, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> frame(ZSTD_compressBound(stream.size()) + 64);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  size_t r = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  if (!ZSTD_isError(r)) r = ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(r) || r != 0) return Fail(name, "zstd could not write the frame");
  frame.resize(out.pos);
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 || header.windowSize != (1ull << window_log)) {
    return Fail(name, "the frame does not declare the window asked for");
  }
  return Write(name + ".container", Wrap(frame));
}

void PutBlockHeader(std::vector<uint8_t>& out, bool last, int type, uint32_t size) {
  uint32_t h = (size << 3) | (static_cast<uint32_t>(type) << 1) | (last ? 1u : 0u);
  out.push_back(static_cast<uint8_t>(h));
  out.push_back(static_cast<uint8_t>(h >> 8));
  out.push_back(static_cast<uint8_t>(h >> 16));
}

// Blocks: a frame laid out block by block, since the encoder chooses block
// types itself. An RLE block of 0x20000 bytes (exactly one decode buffer), a
// raw block of 64 bytes, a last raw block of 16. blocks_cut ends 40 bytes into
// the raw block, with no padding and no trailer: the first decoder call with a
// 0x20000-byte output then fills the output with the RLE block, takes the 40
// raw bytes into its own buffer and has consumed all input while 40 bytes are
// still to come. (A complete frame never gets there: zstd holds back its last
// byte until all output is handed out, and a container's trailer is input too.)
bool Blocks() {
  const uint32_t kRle = 0x20000, kRaw = 64, kLast = 16, kCut = 40;
  std::vector<uint8_t> raw = Noise(kRaw, 11), last = Noise(kLast, 12);
  std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x50};  // no size, no checksum; window 2^20
  PutBlockHeader(frame, false, 1, kRle);
  frame.push_back('R');
  PutBlockHeader(frame, false, 0, kRaw);
  size_t raw_at = frame.size();
  frame.insert(frame.end(), raw.begin(), raw.end());
  PutBlockHeader(frame, true, 0, kLast);
  frame.insert(frame.end(), last.begin(), last.end());

  std::vector<uint8_t> stream(kRle, 'R');
  stream.insert(stream.end(), raw.begin(), raw.end());
  stream.insert(stream.end(), last.begin(), last.end());

  // Check both claims with the same zstd version as the launcher's.
  std::vector<uint8_t> decoded(stream.size() + 1);
  size_t n = ZSTD_decompress(decoded.data(), decoded.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != stream.size() || !std::equal(stream.begin(), stream.end(), decoded.begin())) {
    return Fail("blocks", "the frame does not decode to its stream");
  }
  std::vector<uint8_t> cut_frame(frame.begin(), frame.begin() + static_cast<long>(raw_at + kCut));
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ZSTD_inBuffer in{cut_frame.data(), cut_frame.size(), 0};
  ZSTD_outBuffer out{decoded.data(), kRle, 0};
  size_t r = ZSTD_decompressStream(dctx, &out, &in);
  bool all_input_taken = !ZSTD_isError(r) && in.pos == in.size && out.pos == kRle;
  out = ZSTD_outBuffer{decoded.data(), kRle, 0};
  r = ZSTD_decompressStream(dctx, &out, &in);
  bool rest_follows = !ZSTD_isError(r) && out.pos == kCut;
  ZSTD_freeDCtx(dctx);
  if (!all_input_taken || !rest_follows) return Fail("blocks_cut", "zstd does not decode the cut frame as expected");

  std::vector<uint8_t> cut = {'Q', 'V', 'Y'};
  cut.insert(cut.end(), cut_frame.begin(), cut_frame.end());
  return Write("blocks.container", Wrap(frame)) && Write("blocks.stream", stream) &&
         Write("blocks_cut.container", cut);
}

// A first entry whose name has exactly units code units, in components short
// enough for Linux (255 bytes each).
std::u16string NameOfLength(size_t units) {
  std::u16string name;
  char16_t letter = u'a';
  while (units - name.size() > 200) {
    name += std::u16string(199, letter++) + u"\\";
  }
  return name + std::u16string(units - name.size(), u'z');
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

  std::vector<uint8_t> tree;
  PutEntry(tree, u"app.dll", Pattern(300, 1));
  PutEntry(tree, u"empty.txt", {});
  PutEntry(tree, u"d1\\exact.bin", Pattern(0x8000, 2));
  PutEntry(tree, u"d1\\d2\\over.bin", Pattern(0x8001, 3));
  PutEntry(tree, u"d1\\d2\\d3\\big.bin", Noise(0x20000 + 0x1234, 4));
  PutEntry(tree, u"other\\leaf.txt", Text("leaf\r\n"));
  PutTerminator(tree);
  ok = ok && Container("tree", tree);

  std::vector<uint8_t> worked;
  PutEntry(worked, u"A.dll", Text("library"));
  PutEntry(worked, u"d1\\d2\\f.bin", Text("f"));
  PutEntry(worked, u"d1\\d2\\g.bin", Text("g"));
  PutTerminator(worked);
  ok = ok && Container("worked", worked);

  std::vector<uint8_t> zeros;
  PutEntry(zeros, u"zeros.bin", std::vector<uint8_t>(1u << 20, 0));
  PutTerminator(zeros);
  ok = ok && Write("zeros.container", Packed(zeros));

  std::vector<uint8_t> terminator_only;
  PutTerminator(terminator_only);
  ok = ok && Container("terminator_only", terminator_only);

  std::vector<uint8_t> unterminated;
  PutEntry(unterminated, u"app.dll", Text("no terminator follows"));
  ok = ok && Container("unterminated", unterminated);

  // Grow one entry until the frame leaves at least five bytes of padding.
  bool padded = false;
  for (size_t extra = 0; extra < 64 && !padded; ++extra) {
    std::vector<uint8_t> stream;
    PutEntry(stream, u"app.dll", Noise(200 + extra, 5));
    PutTerminator(stream);
    std::vector<uint8_t> container = Packed(stream);
    size_t frame = ZSTD_findFrameCompressedSize(container.data() + 3, container.size() - 3);
    if (ZSTD_isError(frame) || container.size() - 8 - (3 + frame) < 5) continue;
    ok = ok && Write("padded.container", container) && Write("padded.stream", stream);
    padded = true;
  }
  if (!padded) ok = Fail("padded", "no stream gave five padding bytes");

  std::vector<uint8_t> window;
  PutEntry(window, u"app.dll", Pattern(1000, 6));
  PutTerminator(window);
  ok = ok && WideWindow("window27", window, 27) && WideWindow("window28", window, 28) &&
       Write("window.stream", window);

  ok = ok && Blocks();

  for (size_t units : {1023u, 1024u}) {
    std::vector<uint8_t> stream;
    PutEntry(stream, NameOfLength(units), Text("long name"));
    PutTerminator(stream);
    ok = ok && Container("name" + std::to_string(units), stream);
  }

  return ok ? 0 : 1;
}
