// The payload reader against the fixture containers: the header check, reads of
// every size across decoder calls, and frames that are damaged, cut short or
// declare a window above the decoder's limit. Every byte read is compared with
// the fixture's raw entry stream.
#include "payload/reader.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kBuffer = payload::kDecodeBufferSize;

// The plain failure form ends with msvcrt's text-mode line end.
constexpr char kHeaderFailed[] = "^Error, couldn't find attached data header\\.\r?\n$";
constexpr char kDecodeFailed[] = "^Error, couldn't decode attached data\\.\r?\n$";

Bytes Fixture(const wchar_t* name) {
  Bytes bytes = test_support::ReadFileBytes(test_support::FixturePath(name));
  EXPECT_FALSE(bytes.empty()) << test_support::Narrow(name);
  return bytes;
}

// The reader keeps pointing into a container after Open, so each one lives
// until the process ends.
const Bytes& Kept(Bytes bytes) { return *new Bytes(std::move(bytes)); }

void OpenOn(const Bytes& container, size_t length) {
  payload::UseContainer(container.data(), length);
  payload::Open();
}
void OpenOn(const Bytes& container) { OpenOn(container, container.size()); }

Bytes ReadBytes(uint64_t count) {
  Bytes bytes(count);
  payload::Read(bytes.data(), count);
  return bytes;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t count) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
}

// The length of the zstd frame behind the container's header.
size_t FrameLength(const Bytes& container) {
  size_t frame = ZSTD_findFrameCompressedSize(container.data() + 3, container.size() - 3);
  EXPECT_FALSE(ZSTD_isError(frame));
  return frame;
}

// Death tests see only standard error, and the plain failure form writes to
// standard output: this sends standard output where standard error went and
// discards standard error, so a matching text can only have come from
// standard output.
void StandardOutputOnly() {
  fflush(stdout);
  fflush(stderr);
  _dup2(_fileno(stderr), _fileno(stdout));
  _dup2(_open("NUL", _O_WRONLY), _fileno(stderr));
}

#define EXPECT_PLAIN_FAILURE(statement, regex) \
  EXPECT_EXIT({ StandardOutputOnly(); statement; }, ::testing::ExitedWithCode(2), regex)

TEST(ReaderOpen, AcceptsOnlyTheHeaderQVY) {
  const Bytes& linked = Kept(Bytes(vespra_payload_container, vespra_payload_container + vespra_payload_container_length));
  Bytes stream = Fixture(L"unit.stream");
  OpenOn(linked);
  EXPECT_EQ(ReadBytes(stream.size()), stream);
  payload::Close();

  for (const char* header : {"QVZ", "VQY", "qVY"}) {
    Bytes damaged = linked;
    std::copy(header, header + 3, damaged.begin());
    const Bytes& kept = Kept(damaged);
    EXPECT_PLAIN_FAILURE(OpenOn(kept), kHeaderFailed) << header;
  }
}

TEST(ReaderOpen, StartsWithNothingBufferedFromAnEarlierContainer) {
  const Bytes& unit = Kept(Fixture(L"unit.container"));
  const Bytes& tree = Kept(Fixture(L"tree.container"));
  Bytes tree_stream = Fixture(L"tree.stream");
  OpenOn(unit);
  ReadBytes(1);
  ASSERT_GT(payload::CurrentPosition().filled, 1u);  // unit's bytes are still buffered

  OpenOn(tree);
  payload::Position p = payload::CurrentPosition();
  EXPECT_EQ(p.input_consumed, 0u);
  EXPECT_EQ(p.filled, 0u);
  EXPECT_EQ(p.cursor, 0u);
  EXPECT_EQ(ReadBytes(64), Slice(tree_stream, 0, 64));
  EXPECT_GT(payload::CurrentPosition().input_consumed, 0u);
}

TEST(ReaderRead, ZeroBytesNeverCallTheDecoder) {
  const Bytes& unit = Kept(Fixture(L"unit.container"));
  Bytes stream = Fixture(L"unit.stream");
  uint8_t untouched = 0x5A;
  OpenOn(unit);

  // Before the first decoder call.
  payload::Read(&untouched, 0);
  payload::Position p = payload::CurrentPosition();
  EXPECT_EQ(p.input_consumed, 0u);
  EXPECT_EQ(p.filled, 0u);
  EXPECT_EQ(untouched, 0x5A);

  // With everything buffered handed out: another decoder call would empty the buffer.
  Bytes all = ReadBytes(stream.size());
  EXPECT_EQ(all, stream);
  payload::Position before = payload::CurrentPosition();
  ASSERT_EQ(before.cursor, before.filled);
  payload::Read(&untouched, 0);
  payload::Position after = payload::CurrentPosition();
  EXPECT_EQ(after.input_consumed, before.input_consumed);
  EXPECT_EQ(after.filled, before.filled);
  EXPECT_EQ(after.cursor, before.cursor);
  EXPECT_EQ(untouched, 0x5A);
}

TEST(ReaderRead, ReadAcrossRefillKeepsStreamOrder) {
  const Bytes& tree = Kept(Fixture(L"tree.container"));
  Bytes stream = Fixture(L"tree.stream");
  ASSERT_GT(stream.size(), kBuffer + 0x1000);
  OpenOn(tree);

  Bytes read = ReadBytes(1);
  ASSERT_EQ(payload::CurrentPosition().filled, kBuffer);
  uint64_t consumed = payload::CurrentPosition().input_consumed;

  // The buffered rest, a decoder call, then the first 0x100 bytes of the next buffer.
  Bytes across = ReadBytes(kBuffer - 1 + 0x100);
  read.insert(read.end(), across.begin(), across.end());
  EXPECT_EQ(payload::CurrentPosition().cursor, 0x100u);
  EXPECT_GT(payload::CurrentPosition().input_consumed, consumed);

  // The rest in pieces of the sizes the unpacker uses and odd ones between.
  const uint64_t pieces[] = {2, 8, 0x8000, 1, 0x7FFF, 3, 0x8001};
  for (size_t i = 0; read.size() < stream.size(); ++i) {
    uint64_t piece = std::min<uint64_t>(pieces[i % std::size(pieces)], stream.size() - read.size());
    Bytes got = ReadBytes(piece);
    read.insert(read.end(), got.begin(), got.end());
  }
  EXPECT_EQ(read, stream);
}

TEST(ReaderRead, OneReadLargerThanTheDecodeBufferTakesSeveralDecoderCalls) {
  const Bytes& tree = Kept(Fixture(L"tree.container"));
  Bytes stream = Fixture(L"tree.stream");
  ASSERT_GT(stream.size(), kBuffer + 0x1000);
  OpenOn(tree);
  EXPECT_EQ(ReadBytes(stream.size()), stream);
  // The last decoder call produced what remained after whole buffers.
  EXPECT_EQ(payload::CurrentPosition().filled, stream.size() % kBuffer);
  EXPECT_EQ(payload::CurrentPosition().input_consumed, FrameLength(tree));
}

// 1 MiB of zeros is eight whole decode buffers from a frame of a few dozen
// bytes, followed by the entry's last bytes and the terminator.
TEST(ReaderRead, MegabyteOfZerosReadsBackExactly) {
  const Bytes& zeros = Kept(Fixture(L"zeros.container"));
  const std::u16string name = u"zeros.bin";
  const uint64_t size = 1u << 20;
  struct Case {
    const char* what;
    uint64_t piece;  // data bytes per Read
  } cases[] = {{"one Read", size}, {"the unpacker's pieces", 0x8000}, {"pieces that straddle buffers", 0x7FF3}};
  for (const Case& c : cases) {
    OpenOn(zeros);
    for (char16_t expected : name) {
      uint16_t unit = 0;
      payload::Read(&unit, 2);
      ASSERT_EQ(unit, expected) << c.what;
    }
    uint16_t end_of_name = 1;
    payload::Read(&end_of_name, 2);
    uint64_t read_size = 0;
    payload::Read(&read_size, 8);
    ASSERT_EQ(end_of_name, 0) << c.what;
    ASSERT_EQ(read_size, size) << c.what;
    uint64_t nonzero = 0;
    for (uint64_t done = 0; done < size;) {
      Bytes data = ReadBytes(std::min(c.piece, size - done));
      for (uint8_t b : data) nonzero += b != 0;
      done += data.size();
    }
    EXPECT_EQ(nonzero, 0u) << c.what;
    uint16_t terminator = 1;
    payload::Read(&terminator, 2);
    EXPECT_EQ(terminator, 0) << c.what;
    payload::Close();
  }
}

// The refill flag: blocks_cut is a frame cut so that the first decoder call
// fills the whole buffer and consumes all input while it still holds 40
// decoded bytes. Within the same Read the decoder must be asked again.
TEST(ReaderRead, FullBufferWithNoInputLeftStillCallsTheDecoderAgain) {
  const Bytes& cut = Kept(Fixture(L"blocks_cut.container"));
  Bytes stream = Fixture(L"blocks.stream");
  const uint64_t decodable = kBuffer + 40;

  OpenOn(cut);
  ReadBytes(1);
  payload::Position p = payload::CurrentPosition();
  ASSERT_EQ(p.input_consumed, cut.size() - 3) << "the fixture no longer makes the decoder take all input at once";
  ASSERT_EQ(p.filled, kBuffer);

  OpenOn(cut);
  EXPECT_EQ(ReadBytes(decodable), Slice(stream, 0, decodable));
  // The frame ends there: the next byte fails instead of waiting for input.
  EXPECT_PLAIN_FAILURE(ReadBytes(1), kDecodeFailed);
}

TEST(ReaderRead, StreamOfOnlyTheTerminatorIsValid) {
  const Bytes& only = Kept(Fixture(L"terminator_only.container"));
  EXPECT_EQ(Fixture(L"terminator_only.stream"), (Bytes{0, 0}));
  OpenOn(only);
  EXPECT_EQ(ReadBytes(2), (Bytes{0, 0}));
  payload::Close();
}

// Every way of running out of entry stream ends with the decode failure, after
// the bytes that the frame does hold have been read.
TEST(ReaderFailures, ReadsThatCannotBeSatisfiedFailToDecode) {
  const Bytes& unit = Kept(Fixture(L"unit.container"));
  const Bytes& unterminated = Kept(Fixture(L"unterminated.container"));
  const Bytes& tree = Kept(Fixture(L"tree.container"));
  Bytes unit_stream = Fixture(L"unit.stream");
  Bytes unterminated_stream = Fixture(L"unterminated.stream");
  Bytes tree_stream = Fixture(L"tree.stream");
  const size_t tree_frame = FrameLength(tree);
  struct Case {
    const char* what;
    const Bytes& container;
    size_t length;             // the container length the reader is given
    const Bytes& stream;
    uint64_t readable;         // bytes read successfully first
    uint64_t failing_read;
  } cases[] = {
      {"beyond the terminator", unit, unit.size(), unit_stream, unit_stream.size(), 1},
      {"frame content ends before any terminator", unterminated, unterminated.size(), unterminated_stream,
       unterminated_stream.size(), 2},
      {"frame cut one byte short", tree, 3 + tree_frame - 1, tree_stream, 0, tree_stream.size()},
      {"frame cut in the middle", tree, 3 + tree_frame / 2, tree_stream, 0, tree_stream.size()},
      {"frame cut inside its header", tree, 3 + 4, tree_stream, 0, 1},
  };
  for (const Case& c : cases) {
    OpenOn(c.container, c.length);
    EXPECT_EQ(ReadBytes(c.readable), Slice(c.stream, 0, c.readable)) << c.what;
    EXPECT_PLAIN_FAILURE(ReadBytes(c.failing_read), kDecodeFailed) << c.what;
  }
}

TEST(ReaderFailures, FrameWindowAboveTwoToThe27FailsToDecode) {
  const Bytes& window27 = Kept(Fixture(L"window27.container"));
  const Bytes& window28 = Kept(Fixture(L"window28.container"));
  Bytes stream = Fixture(L"window.stream");
  ASSERT_EQ(window27[8], (27 - 10) << 3);  // window descriptor: 2^27
  ASSERT_EQ(window28[8], (28 - 10) << 3);  // 2^28

  OpenOn(window27);
  EXPECT_EQ(ReadBytes(stream.size()), stream);
  payload::Close();

  OpenOn(window28);
  EXPECT_PLAIN_FAILURE(ReadBytes(2), kDecodeFailed);
}

TEST(ReaderContainer, PaddingAndTrailerValueChangeNothing) {
  const Bytes original = Fixture(L"padded.container");
  Bytes stream = Fixture(L"padded.stream");
  const size_t frame = FrameLength(original);
  const size_t padding_at = 3 + frame, trailer_at = original.size() - 8;
  ASSERT_GE(trailer_at - padding_at, 5u);

  struct Case {
    const char* what;
    std::vector<std::pair<size_t, uint8_t>> changes;
  };
  std::vector<Case> cases = {{"unchanged", {}},
                             {"padding of 0xFF", {}},
                             {"padding that starts another frame", {}},
                             {"trailer 0", {}},
                             {"trailer of all ones", {}},
                             {"trailer one too large", {}}};
  for (size_t i = padding_at; i < trailer_at; ++i) cases[1].changes.push_back({i, 0xFF});
  const uint8_t magic[] = {0x28, 0xB5, 0x2F, 0xFD, 0x00};
  for (size_t i = 0; i < sizeof magic; ++i) cases[2].changes.push_back({padding_at + i, magic[i]});
  for (size_t i = 0; i < 8; ++i) cases[3].changes.push_back({trailer_at + i, 0});
  for (size_t i = 0; i < 8; ++i) cases[4].changes.push_back({trailer_at + i, 0xFF});
  cases[5].changes.push_back({trailer_at, static_cast<uint8_t>(original[trailer_at] + 1)});

  for (const Case& c : cases) {
    Bytes changed = original;
    for (const auto& [at, value] : c.changes) changed[at] = value;
    const Bytes& kept = Kept(changed);
    OpenOn(kept);
    EXPECT_EQ(ReadBytes(stream.size()), stream) << c.what;
    EXPECT_EQ(payload::CurrentPosition().input_consumed, frame) << c.what;
    payload::Close();
  }
}

}  // namespace
