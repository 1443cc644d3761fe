/*
 * Packs files into a payload container, reads such a container back and finds one inside a Windows
 * executable. A container is a short header, one zstd frame, zero padding and an eight-byte
 * trailer that holds its own offset from the container's start. Inside the frame, each entry is a
 * null-terminated UTF-16 name, an eight-byte size and the data, and an empty name ends the stream.
 * Both writers share the encoder settings, the frame writer and the trailer, so a layout change
 * there must be matched in the reader and the finder.
 */
#include "container.h"

#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "payload/format.h"
#include "utf.h"

namespace packer {
namespace {

constexpr uint64_t kProgressThreshold = 32ull << 20;  // payloads smaller than this pack quietly

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};

// Writes the low byte first whatever the host's byte order, so 0x0102 becomes 02 01 and six zero
// bytes. GetU64 is the inverse.
void PutU64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

bool ConfigureEncoder(ZSTD_CCtx* cctx, const PackOptions& options, std::string* error) {
  // The upper limit comes from the shared payload format, so a frame packed here cannot ask for a
  // larger window than the format allows.
  if (options.window_log < 10 || options.window_log > static_cast<int>(payload::kMaxWindowLog)) {
    *error = "window log " + std::to_string(options.window_log) + " is outside 10.." +
             std::to_string(payload::kMaxWindowLog);
    return false;
  }
  size_t r = 0;
  // Keeps the first error and skips the settings after it, so one check at the end covers them
  // all.
  auto set = [&](ZSTD_cParameter p, int v) {
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx, p, v);
  };
  set(ZSTD_c_compressionLevel, options.level);
  set(ZSTD_c_windowLog, options.window_log);
  set(ZSTD_c_checksumFlag, 0);
  set(ZSTD_c_contentSizeFlag, 0);
  if (options.threads > 0) set(ZSTD_c_nbWorkers, options.threads);
  if (ZSTD_isError(r)) {
    *error = std::string("zstd rejected the settings: ") + ZSTD_getErrorName(r);
    return false;
  }
  return true;
}

// Feeds the entry stream to the encoder and the frame to a sink.
struct FrameWriter {
  ZSTD_CCtx* cctx;
  std::function<bool(const uint8_t*, size_t)> sink;
  std::vector<uint8_t> out = std::vector<uint8_t>(ZSTD_CStreamOutSize());
  // Compressed bytes handed to the sink so far; the trailer's value is computed from it, so it is
  // final only after the frame has been ended.
  uint64_t frame_bytes = 0;
  std::string* error;

  // Passes the whole input through, calling the sink as often as the output buffer fills. When the
  // sink fails, it is the sink that sets the error text.
  bool Feed(const void* data, size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data, size, 0};
    for (;;) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      size_t remaining = ZSTD_compressStream2(cctx, &o, &in, mode);
      if (ZSTD_isError(remaining)) {
        *error = std::string("compression failed: ") + ZSTD_getErrorName(remaining);
        return false;
      }
      if (o.pos > 0 && !sink(out.data(), o.pos)) return false;
      frame_bytes += o.pos;
      // While continuing, consumed input is enough, since zstd may hold data back for later. When
      // ending, the loop must run until zstd reports nothing left to flush, or the frame would be
      // cut short.
      bool done = mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
      if (done) return true;
    }
  }
};

// Two bytes per unit, low byte first, plus a two-byte null: "ab" gives 61 00 62 00 00 00.
std::vector<uint8_t> NameBytes(const std::u16string& name) {
  std::vector<uint8_t> bytes;
  for (char16_t c : name) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<uint8_t> Trailer(uint64_t frame_bytes) {
  uint64_t end = payload::kHeaderSize + frame_bytes;
  // The outer modulo turns a full block of padding into none. With a 3-byte header, a 30-byte
  // frame and an alignment of 8, end is 33, the padding is 7 bytes and the stored value is 40.
  std::vector<uint8_t> tail((payload::kAlignment - end % payload::kAlignment) % payload::kAlignment, 0);
  // The size is taken before the eight bytes are appended, so the value is the offset at which the
  // trailer itself starts.
  PutU64(tail, end + tail.size());
  return tail;
}

const uint8_t kHeader[] = {payload::kMagic0, payload::kMagic1, payload::kKindZstd};

}  // namespace

bool WriteContainer(const std::vector<PayloadFile>& files, const std::string& output_path,
                    const PackOptions& options, PackResult* result, std::string* error) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  if (!cctx || !ConfigureEncoder(cctx.get(), options, error)) {
    if (!cctx) *error = "cannot create a zstd compression context";
    return false;
  }

  // Everything goes to a temporary name that is renamed at the very end, so a failed run leaves no
  // half-written container at the output path.
  std::string temporary = output_path + ".partial";
  std::unique_ptr<FILE, FileClose> out(fopen(temporary.c_str(), "wb"));
  if (!out) {
    *error = "cannot write " + output_path + ": " + std::strerror(errno);
    return false;
  }
  auto sink = [&](const uint8_t* data, size_t size) {
    if (fwrite(data, 1, size, out.get()) == size) return true;
    *error = "cannot write " + output_path + ": " + std::strerror(errno);
    return false;
  };
  // Closes the file before removing it, because Windows does not delete a file that is open this
  // way. The error text must be set before this is called.
  auto abandon = [&] {
    out.reset();
    std::remove(temporary.c_str());
    return false;
  };

  uint64_t total = 0, stream_size = 2;  // the terminator
  for (const PayloadFile& f : files) {
    total += f.size;
    // Must match what the loop below feeds, byte for byte, because zstd fails the frame if the
    // pledged size is wrong. A 10-byte file named "ab" adds 6 + 8 + 10 = 24.
    stream_size += 2 * (f.name.size() + 1) + 8 + f.size;
  }
  // Told the size, zstd sizes the window to the stream, so a small payload costs
  // the child less memory; the frame still records no content size.
  size_t pledged = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), stream_size);
  if (ZSTD_isError(pledged)) {
    *error = std::string("zstd rejected the stream size: ") + ZSTD_getErrorName(pledged);
    return abandon();
  }
  // The threshold also keeps total above zero for the division in the progress check.
  bool progress = options.progress && total >= kProgressThreshold;
  uint64_t done = 0;
  int last_tenth = 0;

  if (!sink(kHeader, sizeof kHeader)) return abandon();
  FrameWriter frame{cctx.get(), sink, {}, 0, error};
  // The empty braces above replace the member's default buffer with an empty one, which would
  // leave Feed no room for output.
  frame.out.resize(ZSTD_CStreamOutSize());
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t stream_bytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const PayloadFile& f = files[i];
    std::vector<uint8_t> head = NameBytes(f.name);
    PutU64(head, f.size);
    if (!frame.Feed(head.data(), head.size(), ZSTD_e_continue)) return abandon();
    stream_bytes += head.size();

    std::unique_ptr<FILE, FileClose> in(fopen(f.source_path.c_str(), "rb"));
    if (!in) {
      *error = "cannot read " + f.source_path + ": " + std::strerror(errno);
      return abandon();
    }
    uint64_t left = f.size;
    while (left > 0) {
      size_t want = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
      size_t got = fread(chunk.data(), 1, want, in.get());
      // A short read means the file no longer delivers the size already written in front of its
      // data.
      if (got != want) {
        *error = "cannot read " + f.source_path + ": it changed while it was being packed";
        return abandon();
      }
      if (!frame.Feed(chunk.data(), got, ZSTD_e_continue)) return abandon();
      left -= got;
      done += got;
      stream_bytes += got;
      // Prints when a new tenth is reached: with 100 MiB in total, the first line appears at 10
      // MiB, where 10 * 10 / 100 becomes 1.
      if (progress && done * 10 / total > static_cast<uint64_t>(last_tenth)) {
        last_tenth = static_cast<int>(done * 10 / total);
        fprintf(stderr, "vespra-pack: %3d%%  %zu/%zu files, %.1f/%.1f MiB\n", last_tenth * 10, i + 1, files.size(),
                done / 1048576.0, total / 1048576.0);
      }
    }
    // A file that grew after it was listed would make its size field lie.
    if (fgetc(in.get()) != EOF) {
      *error = "cannot read " + f.source_path + ": it changed while it was being packed";
      return abandon();
    }
  }
  const uint8_t terminator[2] = {0, 0};
  // Ending the frame here flushes what zstd still holds, so the trailer can be computed only
  // afterwards. With no files the stream is just this terminator.
  if (!frame.Feed(terminator, sizeof terminator, ZSTD_e_end)) return abandon();
  stream_bytes += sizeof terminator;

  std::vector<uint8_t> tail = Trailer(frame.frame_bytes);
  if (!sink(tail.data(), tail.size())) return abandon();
  // Buffered writes may fail only when flushed, for instance on a full disk, so this is checked
  // before the rename.
  if (fflush(out.get()) != 0 || ferror(out.get())) {
    *error = "cannot write " + output_path + ": " + std::strerror(errno);
    return abandon();
  }
  // Closed first, since Windows refuses to rename a file that is open this way. The rename
  // replaces an existing output file.
  out.reset();
  std::error_code ec;
  std::filesystem::rename(temporary, output_path, ec);
  if (ec) {
    std::remove(temporary.c_str());
    *error = "cannot write " + output_path + ": " + ec.message();
    return false;
  }
  if (result) {
    result->stream_bytes = stream_bytes;
    result->container_bytes = payload::kHeaderSize + frame.frame_bytes + tail.size();
  }
  return true;
}

// Wraps a ready-made entry stream without parsing it, so bytes that form no valid entries are
// packed as they are. An empty vector means failure; the error text is dropped.
std::vector<uint8_t> ContainerFromStream(const std::vector<uint8_t>& stream, const PackOptions& options) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  std::string error;
  std::vector<uint8_t> container(kHeader, kHeader + sizeof kHeader);
  if (!cctx || !ConfigureEncoder(cctx.get(), options, &error)) return {};
  if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), stream.size()))) return {};
  FrameWriter frame{cctx.get(),
                    [&](const uint8_t* d, size_t n) {
                      container.insert(container.end(), d, d + n);
                      return true;
                    },
                    {}, 0, &error};
  frame.out.resize(ZSTD_CStreamOutSize());
  if (!frame.Feed(stream.data(), stream.size(), ZSTD_e_end)) return {};
  std::vector<uint8_t> tail = Trailer(frame.frame_bytes);
  container.insert(container.end(), tail.begin(), tail.end());
  return container;
}

// Decodes entry by entry and returns true at the empty name. On failure, entries keeps those
// completed before the error. The data pointer given to on_data is valid during that call only,
// because the buffer is reused for the next piece.
bool ReadContainer(const uint8_t* container, size_t length, std::vector<ListedEntry>* entries, std::string* error,
                   const std::function<void(const ListedEntry&, const uint8_t*, size_t)>& on_data) {
  entries->clear();
  if (length < payload::kHeaderSize + payload::kTrailerSize || memcmp(container, kHeader, sizeof kHeader) != 0) {
    *error = "no payload container header";
    return false;
  }
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  ZSTD_inBuffer in{container + payload::kHeaderSize, length - payload::kHeaderSize, 0};
  std::vector<uint8_t> buffer(ZSTD_DStreamOutSize());
  // The bytes from cursor up to filled are decoded but not yet handed out.
  size_t filled = 0, cursor = 0;
  bool frame_ended = false;

  // Exactly n more bytes of the entry stream, decoded on demand.
  auto pull = [&](uint8_t* dst, size_t n, bool keep) -> bool {
    while (n > 0) {
      if (cursor == filled) {
        if (frame_ended) {
          *error = "the entry stream ends before its terminator";
          return false;
        }
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        size_t r = ZSTD_decompressStream(dctx.get(), &out, &in);
        if (ZSTD_isError(r)) {
          *error = std::string("the payload frame does not decode: ") + ZSTD_getErrorName(r);
          return false;
        }
        // The last decoded bytes still wait in the buffer at this point, so the flag is tested
        // only once they have been used up.
        if (r == 0) frame_ended = true;
        // With no output, no input left and an unfinished frame, another round would change
        // nothing and the loop would never end.
        if (out.pos == 0 && in.pos == in.size && !frame_ended) {
          *error = "the payload frame is cut short";
          return false;
        }
        filled = out.pos;
        cursor = 0;
        continue;
      }
      size_t k = std::min(n, filled - cursor);
      // Without a callback the data is still decoded, to reach the next entry, but not copied.
      if (keep) {
        memcpy(dst, buffer.data() + cursor, k);
        dst += k;
      }
      cursor += k;
      n -= k;
    }
    return true;
  };

  std::vector<uint8_t> data(1 << 16);
  for (;;) {
    ListedEntry entry;
    for (;;) {
      uint8_t unit[2];
      if (!pull(unit, 2, true)) return false;
      char16_t c = static_cast<char16_t>(unit[0] | (unit[1] << 8));
      if (c == 0) break;
      if (entry.name.size() >= payload::kMaxNameUnits) {
        *error = "an entry name is longer than the launcher accepts";
        return false;
      }
      entry.name.push_back(c);
    }
    if (entry.name.empty()) return true;
    uint8_t size[8];
    if (!pull(size, 8, true)) return false;
    entry.size = GetU64(size);
    uint64_t left = entry.size;
    while (left > 0) {
      size_t k = left < data.size() ? static_cast<size_t>(left) : data.size();
      if (!pull(data.data(), k, static_cast<bool>(on_data))) return false;
      if (on_data) on_data(entry, data.data(), k);
      left -= k;
    }
    // An empty file gets one call with length 0, so a caller that creates files from the callback
    // sees it too.
    if (on_data && entry.size == 0) on_data(entry, data.data(), 0);
    entries->push_back(std::move(entry));
  }
}

bool FindContainerInImage(const std::vector<uint8_t>& image, size_t* offset, size_t* length, std::string* error) {
  // Neither reader checks bounds, so each use relies on a size check made before it. The 0x40
  // minimum below covers the four bytes at 0x3C.
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(image[at] | (image[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') {
    *error = "not a Windows executable";
    return false;
  }
  size_t pe = u32(0x3C);
  if (pe + 24 > image.size() || memcmp(&image[pe], "PE\0\0", 4) != 0) {
    *error = "not a Windows executable";
    return false;
  }
  size_t sections = u16(pe + 6), optional_size = u16(pe + 20);
  size_t table = pe + 24 + optional_size;
  if (table + sections * 40 > image.size()) {
    *error = "damaged executable: its section table is cut short";
    return false;
  }
  // The container header followed by the magic number that opens a zstd frame.
  static const uint8_t kSignature[] = {payload::kMagic0, payload::kMagic1, payload::kKindZstd, 0x28, 0xB5, 0x2F, 0xFD};
  for (size_t s = 0; s < sections; ++s) {
    size_t entry = table + 40 * s;
    if (memcmp(&image[entry], ".rdata\0", 7) != 0) continue;
    size_t raw_size = u32(entry + 16), raw_at = u32(entry + 20);
    if (raw_at > image.size()) continue;
    // Limits the search to the bytes the file really has, even if the section header claims more.
    size_t end = std::min(image.size(), raw_at + raw_size);
    for (size_t p = raw_at; p + sizeof kSignature <= end; ++p) {
      // A match alone proves little, as the same bytes can occur by chance, so a candidate that
      // fails a later check just moves the search on.
      if (memcmp(&image[p], kSignature, sizeof kSignature) != 0) continue;
      // Confirm through the frame's own length and the trailer that follows it.
      size_t frame = ZSTD_findFrameCompressedSize(&image[p + 3], end - p - 3);
      if (ZSTD_isError(frame)) continue;
      // Rounds header plus frame up to the alignment, the same offset Trailer stores: with the
      // numbers used there, (3 + 30 + 7) / 8 * 8 = 40.
      uint64_t t = (payload::kHeaderSize + frame + payload::kAlignment - 1) / payload::kAlignment * payload::kAlignment;
      if (p + t + payload::kTrailerSize > end) continue;
      if (GetU64(&image[p + t]) != t) continue;
      *offset = p;
      *length = static_cast<size_t>(t + payload::kTrailerSize);
      return true;
    }
  }
  *error = "no payload container in this executable";
  return false;
}

}  // namespace packer
