// The packer on the build machine: entry order, payload checks, the container's
// bytes, and finding a container inside an executable image.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "container.h"
#include "generated_sources.h"
#include "payload/format.h"
#include "payload_files.h"
#include "utf.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder per test, removed afterwards.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep runs side by side out of each other's folder. An id
    // can come round again, so whatever an earlier run left under this name is removed before the
    // folder is made.
    root_ = fs::temp_directory_path() / ("vespra-packer-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes one payload file, making its parent folders first. The stream is a temporary, so the
  // file is flushed and closed before the path is returned, and a gather that follows sees the
  // full size.
  fs::path Put(const std::string& relative, const std::string& content) {
    fs::path path = root_ / "payload" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string Payload() const { return (root_ / "payload").string(); }
  // Input lives in the "payload" subfolder and tests write their output beside it, so a container
  // is not picked up as payload by a later gather.
  fs::path root_;
};

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const std::vector<packer::PayloadFile>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(utf::ToUtf8(f.name));
  return names;
}

// A relative name of exactly units code units, in components short enough for
// Linux (255 bytes each).
std::string NameOfLength(size_t units) {
  // Each round adds 200 characters and stops with 1 to 200 left, so the name does not end in a
  // slash. For 1024 units: five folders of 199 letters and their slashes make 1000, then a file
  // name of 24. The text is ASCII, so bytes and code units are the same count.
  std::string name;
  while (units - name.size() > 200) name += std::string(199, 'd') + "/";
  return name + std::string(units - name.size(), 'n');
}

// Little-endian, read from the highest byte down and at any alignment. The caller must have at
// least eight bytes from at onwards.
uint64_t U64At(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[at + i];
  return v;
}

TEST(EntryOrder, SortsByDirectoryComponentsThenFileName) {
  // Code-unit order: 'B' (0x42) before 'a' (0x61), '_' (0x5F) between them.
  std::vector<std::u16string> names = {u"z\\b.txt", u"a\\z\\c.txt", u"B.txt",   u"a\\b\\x.txt", u"a\\y.txt",
                                       u"a.txt",    u"a\\b\\a.txt", u"_.txt",  u"a_b\\f.txt", u"\u00e9\\f.txt"};
  // A directory's own files come before its subdirectories: a\y.txt precedes a\b\a.txt, though
  // plain string order would put 'b' before 'y'. That way the files of one directory stay together
  // instead of being split by a subdirectory.
  std::sort(names.begin(), names.end(), packer::EntryOrderLess);
  std::vector<std::u16string> expected = {u"B.txt",      u"_.txt",      u"a.txt",      u"a\\y.txt", u"a\\b\\a.txt",
                                          u"a\\b\\x.txt", u"a\\z\\c.txt", u"a_b\\f.txt", u"z\\b.txt", u"\u00e9\\f.txt"};
  EXPECT_EQ(names, expected);
}

// The library is called zz.dll because by sort order it would follow b.txt and empty.txt. Its
// place at index 0 therefore comes from being the library, not from its name.
TEST_F(Scratch, GatherPutsTheLibraryFirstAndEveryDirectoryInOneRun) {
  Put("zz.dll", "library");
  Put("b.txt", "1");
  Put("d/sub/deep.txt", "2");
  Put("d/file.txt", "3");
  Put("c/x.txt", "4");
  Put("empty.txt", "");
  // Only files become entries, so this folder must leave no trace in the list of six names below.
  fs::create_directories(root_ / "payload" / "only-an-empty-folder");
  std::vector<packer::PayloadFile> files;
  std::string error;
  ASSERT_TRUE(packer::GatherPayload(Payload(), "zz.dll", &files, &error)) << error;
  EXPECT_EQ(Names(files), (std::vector<std::string>{"zz.dll", "b.txt", "empty.txt", "c\\x.txt", "d\\file.txt",
                                                    "d\\sub\\deep.txt"}));
  // "library" is seven bytes. An empty file still gets an entry, with size 0.
  EXPECT_EQ(files[0].size, 7u);
  EXPECT_EQ(files[2].size, 0u);
}

TEST_F(Scratch, GatherRefusesPayloadsTheLauncherCannotWrite) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string folder;  // relative to the scratch folder
    std::string library;
    std::string message_part;
  };
  // One unit over the limit in total, while each component is short enough for the build machine
  // to create the file. The refusal thus comes from the gather's own check and not from the file
  // system.
  std::string long_name = NameOfLength(payload::kMaxNameUnits + 1);
  // Colons, backslashes and names that differ only in case are all legal on Linux, so these
  // payloads can really be created here. On Windows a colon is not allowed in a file name, a
  // backslash would split it into folders, and the two spellings of read.me would be one file.
  std::vector<Case> cases = {
      {"missing folder", {}, "nowhere", "app.dll", "does not exist or is not a folder"},
      {"empty folder", {}, "payload", "app.dll", "holds no file"},
      {"missing library", {{"other.dll", "x"}}, "payload", "app.dll", "'app.dll' is not in payload folder"},
      {"library in a subfolder", {{"sub/app.dll", "x"}}, "payload", "sub/app.dll", "directly in the payload folder"},
      {"colon in a name", {{"app.dll", "x"}, {"a:b.txt", "y"}}, "payload", "app.dll", "cannot hold"},
      {"backslash in a name", {{"app.dll", "x"}, {"a\\b.txt", "y"}}, "payload", "app.dll", "cannot hold"},
      {"letter case collision", {{"app.dll", "x"}, {"d/Read.me", "1"}, {"d/READ.ME", "2"}}, "payload", "app.dll",
       "differ only in letter case"},
      {"name too long", {{"app.dll", "x"}, {long_name, "y"}}, "payload", "app.dll", "longer than 1023"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty payload folder, or files of the case before would change the
    // outcome. "nowhere" is not created by any case, which keeps a missing folder apart from an
    // empty one.
    fs::remove_all(root_ / "payload");
    fs::create_directories(root_ / "payload");
    for (const auto& [name, content] : c.files) Put(name, content);
    std::vector<packer::PayloadFile> files;
    std::string error;
    EXPECT_FALSE(packer::GatherPayload((root_ / c.folder).string(), c.library, &files, &error)) << c.what;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
  }
}

TEST_F(Scratch, GatherAcceptsTheLongestNameAndNonAsciiNames) {
  Put("app.dll", "x");
  // The limit is inclusive: exactly this many units pass, and one more is refused in the case
  // table above.
  Put(NameOfLength(payload::kMaxNameUnits), "y");
  // The literal is split after \x9f because the 'e' that follows is a hex digit and would be read
  // as part of the escape.
  Put("gr\xc3\xbc\xc3\x9f" "e/\xf0\x9f\x98\x80.txt", "z");  // "grüße/😀.txt": a surrogate pair
  std::vector<packer::PayloadFile> files;
  std::string error;
  ASSERT_TRUE(packer::GatherPayload(Payload(), "app.dll", &files, &error)) << error;
  ASSERT_EQ(files.size(), 3u);
  // The long name starts with 'd' and the other folder with 'g', which fixes their places at 1 and
  // 2 behind the library.
  EXPECT_EQ(files[1].name.size(), payload::kMaxNameUnits);
  // The slash has become a backslash and the UTF-8 has become UTF-16. The emoji takes four bytes
  // in the source name and two code units here.
  EXPECT_EQ(files[2].name, u"gr\u00fc\u00dfe\\\U0001F600.txt");
}

// The container's bytes: header, frame parameters, padding, trailer, and the
// entry stream inside.
TEST_F(Scratch, ContainerHasHeaderFrameParametersPaddingAndTrailer) {
  // The fixed seed gives the same bytes on each run, and random bytes hardly compress, so the
  // frame carries real bulk.
  std::mt19937 random(7);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  Put("app.dll", "MZ library bytes");
  Put("big.bin", noise);
  Put("empty.txt", "");
  Put("sub/dir/f.txt", "nested");
  std::vector<packer::PayloadFile> files;
  std::string error;
  ASSERT_TRUE(packer::GatherPayload(Payload(), "app.dll", &files, &error)) << error;

  // 18 is smaller than the stream needs and must be kept, 19 is an exact fit, and 23 and 27 must
  // be reduced to 19.
  for (int window_log : {18, 19, 23, 27}) {
    packer::PackOptions options;
    options.level = 3;
    options.window_log = window_log;
    fs::path output = root_ / ("container-" + std::to_string(window_log));
    packer::PackResult result;
    ASSERT_TRUE(packer::WriteContainer(files, output.string(), options, &result, &error)) << error;
    std::vector<uint8_t> bytes = ReadAll(output);
    ASSERT_EQ(bytes.size(), result.container_bytes);
    ASSERT_GE(bytes.size(), 16u);
    // These three bytes come before the zstd frame, which is why the frame is read from offset 3
    // throughout.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "QVY");

    // Frame header: descriptor 0 (no content size, no checksum, no dictionary,
    // not single-segment), then the window descriptor.
    EXPECT_EQ(U64At(bytes, 3) & 0xFFFFFFFF, 0xFD2FB528u);
    // The window: the option's, or the smallest power of two that holds this
    // 300 KB stream (2^19) when that is smaller.
    int expected_log = std::min(window_log, 19);
    // These bounds hold up the 19 above: a stream of 2^18 bytes or less would fit a smaller
    // window, and one over 2^19 would need a larger one.
    ASSERT_GT(result.stream_bytes, 1u << 18);
    ASSERT_LE(result.stream_bytes, 1u << 19);
    EXPECT_EQ(bytes[7], 0x00);
    // The upper five bits hold the exponent less 10 and the lower three a fraction, which is zero
    // for a power of two. For 2^19 the byte is 9 << 3 = 72.
    EXPECT_EQ(bytes[8], (expected_log - 10) << 3) << window_log;
    ZSTD_frameHeader header;
    // Zero means the header was read whole. A positive result would be the number of input bytes
    // needed, so comparing with 0 catches short input as well as errors.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, &bytes[3], bytes.size() - 3), 0u);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(header.checksumFlag, 0u);
    EXPECT_EQ(header.windowSize, 1ull << expected_log);

    // One frame, zero padding to 8, and the trailer holding its own offset.
    size_t frame = ZSTD_findFrameCompressedSize(&bytes[3], bytes.size() - 3);
    ASSERT_FALSE(ZSTD_isError(frame));
    // The trailer's value counts from the container's first byte. With a frame of 20 bytes, the
    // frame ends at 23, one zero byte follows, the trailer at 24 holds 24, and the container is 32
    // bytes long.
    uint64_t trailer_at = bytes.size() - 8;
    EXPECT_EQ(trailer_at % 8, 0u);
    EXPECT_EQ(U64At(bytes, trailer_at), trailer_at);
    // Together with the alignment check this demands the least padding possible, 0 to 7 bytes.
    EXPECT_LT(trailer_at - (3 + frame), 8u);
    for (size_t i = 3 + frame; i < trailer_at; ++i) EXPECT_EQ(bytes[i], 0) << i;

    // The entry stream: every file's name, size and bytes, in order.
    std::vector<packer::ListedEntry> entries;
    std::map<std::string, std::string> data;
    ASSERT_TRUE(packer::ReadContainer(bytes.data(), bytes.size(), &entries, &error,
                                      [&](const packer::ListedEntry& e, const uint8_t* d, size_t n) {
                                        // Appending makes the comparison independent of how many
                                        // pieces the reader cuts a file into.
                                        data[utf::ToUtf8(e.name)].append(reinterpret_cast<const char*>(d), n);
                                      }))
        << error;
    ASSERT_EQ(entries.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(entries[i].name, files[i].name);
      EXPECT_EQ(entries[i].size, files[i].size);
      std::vector<uint8_t> original = ReadAll(files[i].source_path);
      // For the empty file the lookup gives an empty string even if the callback was not called
      // for it, so it compares equal.
      EXPECT_EQ(data[utf::ToUtf8(files[i].name)], std::string(original.begin(), original.end()));
    }
  }
}

TEST_F(Scratch, LargeStreamsGetTheWholeWindowAndNoMore) {
  // 3 MB that compress: the window of 2^22 holds it, the option caps it.
  std::string text;
  for (int i = 0; text.size() < 3000000; ++i) text += "row " + std::to_string(i) + " of a table\n";
  Put("app.dll", text);
  std::vector<packer::PayloadFile> files;
  std::string error;
  ASSERT_TRUE(packer::GatherPayload(Payload(), "app.dll", &files, &error)) << error;
  // 3,000,000 bytes are more than 2^21 (2,097,152) and less than 2^22 (4,194,304), so 22 is the
  // smallest window that holds the stream. Option 20 stays 20, while 23 and 27 come down to 22.
  for (auto [window_log, expected_log] : {std::pair{20, 20}, {22, 22}, {23, 22}, {27, 22}}) {
    packer::PackOptions options;
    options.level = 1;
    options.window_log = window_log;
    fs::path output = root_ / ("c" + std::to_string(window_log));
    ASSERT_TRUE(packer::WriteContainer(files, output.string(), options, nullptr, &error)) << error;
    std::vector<uint8_t> bytes = ReadAll(output);
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, &bytes[3], bytes.size() - 3), 0u);
    EXPECT_EQ(header.windowSize, 1ull << expected_log) << window_log;
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  }
}

TEST_F(Scratch, EntryStreamBytesAreExactlyNameSizeDataAndTerminator) {
  Put("a.dll", "AB");
  std::vector<packer::PayloadFile> files;
  std::string error;
  ASSERT_TRUE(packer::GatherPayload(Payload(), "a.dll", &files, &error)) << error;
  fs::path output = root_ / "container";
  ASSERT_TRUE(packer::WriteContainer(files, output.string(), packer::PackOptions{}, nullptr, &error)) << error;
  std::vector<uint8_t> bytes = ReadAll(output);
  std::vector<uint8_t> stream(64);
  size_t frame = ZSTD_findFrameCompressedSize(&bytes[3], bytes.size() - 3);
  ASSERT_FALSE(ZSTD_isError(frame));
  // Only the frame's own bytes are passed, since ZSTD_decompress would take the padding and
  // trailer behind it for another frame and fail.
  size_t n = ZSTD_decompress(stream.data(), stream.size(), &bytes[3], frame);
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  stream.resize(n);
  // Five UTF-16 units of name and a zero unit, the size 2 in eight little-endian bytes, the two
  // data bytes, then a zero unit where the next name would start. That empty name ends the stream:
  // 10 + 2 + 8 + 2 + 2 = 24 bytes.
  std::vector<uint8_t> expected = {'a', 0, '.', 0, 'd', 0, 'l', 0, 'l', 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'A', 'B', 0, 0};
  EXPECT_EQ(stream, expected);
}

TEST_F(Scratch, FailedWriteLeavesNoFileBehind) {
  Put("app.dll", "x");
  std::vector<packer::PayloadFile> files;
  std::string error;
  ASSERT_TRUE(packer::GatherPayload(Payload(), "app.dll", &files, &error)) << error;

  // A source file that vanished after it was listed.
  std::vector<packer::PayloadFile> vanished = files;
  // The entry claims five bytes of a file that was not created. It stands behind a readable file,
  // so the list is good up to this point.
  vanished.push_back({(root_ / "gone.txt").string(), u"gone.txt", 5});
  fs::path output = root_ / "out.bin";
  EXPECT_FALSE(packer::WriteContainer(vanished, output.string(), packer::PackOptions{}, nullptr, &error));
  EXPECT_NE(error.find("gone.txt"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(output));
  // Neither the output nor its ".partial" companion may survive the failure.
  EXPECT_FALSE(fs::exists(output.string() + ".partial"));

  // A folder that does not exist.
  fs::path nowhere = root_ / "no" / "out.bin";
  EXPECT_FALSE(packer::WriteContainer(files, nowhere.string(), packer::PackOptions{}, nullptr, &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;

  // A window the launcher's decoder would refuse.
  packer::PackOptions too_wide;
  // One more than 27, the widest window the other tests use with success.
  too_wide.window_log = 28;
  EXPECT_FALSE(packer::WriteContainer(files, output.string(), too_wide, nullptr, &error));
  EXPECT_NE(error.find("window log 28"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(Scratch, MultiThreadedCompressionStillWritesOneFrame) {
  std::string text;
  // About 1.8 MB of text that repeats every 977 lines.
  for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i % 977) + "\n";
  Put("app.dll", text);
  std::vector<packer::PayloadFile> files;
  std::string error;
  ASSERT_TRUE(packer::GatherPayload(Payload(), "app.dll", &files, &error)) << error;
  packer::PackOptions options;
  options.level = 3;
  options.threads = 2;
  fs::path output = root_ / "mt";
  ASSERT_TRUE(packer::WriteContainer(files, output.string(), options, nullptr, &error)) << error;
  std::vector<uint8_t> bytes = ReadAll(output);
  size_t frame = ZSTD_findFrameCompressedSize(&bytes[3], bytes.size() - 3);
  ASSERT_FALSE(ZSTD_isError(frame));
  // Rounds the end of the first frame up to a multiple of 8 and adds the trailer. A frame of 30
  // bytes ends at 33, which gives 40 + 8 = 48. If this equals the file size, there is no room for
  // a second frame.
  EXPECT_EQ((3 + frame + 7) / 8 * 8 + 8, bytes.size());
  EXPECT_EQ(bytes[7], 0x00);
}

TEST_F(Scratch, LongPayloadsShowProgress) {
  std::string block(1 << 20, 'p');
  Put("app.dll", "x");
  // Forty files of 1 MiB and the library make the 41 files that the progress text must count.
  for (int i = 0; i < 40; ++i) Put("data/" + std::to_string(i) + ".bin", block);
  std::vector<packer::PayloadFile> files;
  std::string error;
  ASSERT_TRUE(packer::GatherPayload(Payload(), "app.dll", &files, &error)) << error;
  packer::PackOptions options;
  options.level = 1;
  options.progress = true;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(packer::WriteContainer(files, (root_ / "big").string(), options, nullptr, &error)) << error;
  std::string progress = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(progress.find("100%"), std::string::npos) << progress;
  EXPECT_NE(progress.find("41/41 files"), std::string::npos) << progress;
  // At least five line breaks, so progress is reported during the work and not only at the end.
  EXPECT_GE(std::count(progress.begin(), progress.end(), '\n'), 5);
}

// A minimal PE image: the DOS and PE signatures and a section table whose
// .rdata section holds the given bytes.
std::vector<uint8_t> ImageWithRdata(const std::vector<uint8_t>& rdata) {
  // The headers fill exactly 0x200 bytes, so the section data appended later begins at file offset
  // 0x200.
  std::vector<uint8_t> image(0x200, 0);
  image[0] = 'M';
  image[1] = 'Z';
  // The field at 0x3C holds the offset of the PE signature. The value fits in its low byte, and
  // the other bytes are already zero.
  image[0x3C] = 0x80;
  std::copy_n("PE\0\0", 4, image.begin() + 0x80);
  image[0x80 + 6] = 2;     // two sections
  image[0x80 + 20] = 0xF0;  // size of the optional header
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header: 0x80 + 24 + 0xF0 = 0x188. Two entries of 40 bytes end at 0x1D8, still inside the 0x200
  // bytes.
  size_t table = 0x80 + 24 + 0xF0;
  auto section = [&](size_t at, const char* name, uint32_t raw_size, uint32_t raw_at) {
    // A section name field has eight bytes. Both names are shorter, and the zeros already there
    // pad them.
    std::copy_n(name, strlen(name), image.begin() + at);
    for (int i = 0; i < 4; ++i) image[at + 16 + i] = static_cast<uint8_t>(raw_size >> (8 * i));
    for (int i = 0; i < 4; ++i) image[at + 20 + i] = static_cast<uint8_t>(raw_at >> (8 * i));
  };
  section(table, ".text", 0, 0x200);
  // The 13 extra bytes are the five put in front of rdata and the eight zeros behind it. Change
  // either and this size must follow.
  section(table + 40, ".rdata", static_cast<uint32_t>(rdata.size() + 13), 0x200);
  image.insert(image.end(), {1, 2, 3, 4, 5});  // something in front of the container
  image.insert(image.end(), rdata.begin(), rdata.end());
  image.insert(image.end(), 8, 0);
  return image;
}

TEST(FindContainer, FindsTheContainerInReadOnlyDataAndChecksItsTrailer) {
  // One entry, named "a", with size 1 and data 'z', then the terminator.
  std::vector<uint8_t> stream = {'a', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'z', 0, 0};
  packer::PackOptions options;
  std::vector<uint8_t> container = packer::ContainerFromStream(stream, options);
  ASSERT_FALSE(container.empty());

  std::vector<uint8_t> image = ImageWithRdata(container);
  size_t offset = 0, length = 0;
  std::string error;
  ASSERT_TRUE(packer::FindContainerInImage(image, &offset, &length, &error)) << error;
  // 0x200 of headers plus the five leading bytes. The container is thus unaligned in the image,
  // and its trailer offset must be taken from its own start.
  EXPECT_EQ(offset, 0x205u);
  // The eight zeros behind the container belong to the section but must not be counted.
  EXPECT_EQ(length, container.size());
  std::vector<packer::ListedEntry> entries;
  ASSERT_TRUE(packer::ReadContainer(&image[offset], length, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, u"a");
  EXPECT_EQ(entries[0].size, 1u);

  std::vector<uint8_t> wrong_trailer = container;
  // Flipping this bit moves the stored offset by 8, so it is still a multiple of 8. Only comparing
  // it with the trailer's real position can reveal the change.
  wrong_trailer[wrong_trailer.size() - 8] ^= 0x08;
  EXPECT_FALSE(packer::FindContainerInImage(ImageWithRdata(wrong_trailer), &offset, &length, &error));
  EXPECT_NE(error.find("no payload container"), std::string::npos);

  // A bare container begins with "QVY" and not "MZ", so it is refused as an image although its
  // contents are valid.
  std::vector<uint8_t> not_an_image(container);
  EXPECT_FALSE(packer::FindContainerInImage(not_an_image, &offset, &length, &error));
  EXPECT_EQ(error, "not a Windows executable");
}

TEST(ReadContainer, ReportsStreamsThatEndEarlyOrAreCutShort) {
  packer::PackOptions options;
  std::string error;
  std::vector<packer::ListedEntry> entries;
  // An entry and no terminator.
  std::vector<uint8_t> unterminated = packer::ContainerFromStream({'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, options);
  // The frame is complete and decompresses well; the fault is in the entry stream, which stops
  // after an entry of size 0. ContainerFromStream packs the bytes as given, which is what lets a
  // test build such a stream.
  EXPECT_FALSE(packer::ReadContainer(unterminated.data(), unterminated.size(), &entries, &error));
  EXPECT_NE(error.find("before its terminator"), std::string::npos) << error;
  // The frame cut in half.
  std::vector<uint8_t> whole = packer::ContainerFromStream(std::vector<uint8_t>(5000, 7), options);
  // Half the length loses at least the trailer. Only the refusal is checked, not its wording.
  EXPECT_FALSE(packer::ReadContainer(whole.data(), whole.size() / 2, &entries, &error));
}

TEST(GeneratedSources, VersionTextsAreFourNumbersUpTo65535) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"1.0.0.0", true}, {"3.0.0.0", true}, {"65535.65535.65535.65535", true}, {"1.2.3", false},
               {"1.2.3.4.5", false}, {"1.2.3.65536", false}, {"1.2.3.x", false}, {"", false}, {"1..2.3", false},
               {" 1.2.3.4", false}};
  // Four parts are required, each of 16 bits at most, so 65535 passes and 65536 does not. An empty
  // part and a leading space are refused too, though common number parsers skip such a space.
  for (const Case& c : cases) {
    unsigned parts[4];
    EXPECT_EQ(packer::ParseVersion(c.text, parts), c.valid) << c.text;
  }
}

TEST_F(Scratch, GeneratedSourcesKeepTextsExact) {
  fs::path container = root_ / "c.bin";
  // Not a real container: the source writer is only expected to record its length, the 24 looked
  // for below.
  std::ofstream(container, std::ios::binary) << std::string(24, 'x');
  packer::BuildStrings strings;
  strings.directory_template = "{TEMP}\\x_{PID}";
  // Quotes and a backslash, the characters that need escaping in a resource script.
  strings.company = "A \"B\" \\ C";
  strings.product = "Caf\xc3\xa9";
  strings.version = "1.2.3.4";
  strings.description = "d";
  strings.internal_name = "app";
  strings.original_filename = "app.exe";
  strings.manifest_path = "/m.manifest";
  strings.copyright_year = "2026";
  std::string error;
  fs::path asm_path = root_ / "p.S", rc_path = root_ / "r.rc";
  ASSERT_TRUE(packer::WritePayloadSource(container.string(), strings, asm_path.string(), &error)) << error;
  ASSERT_TRUE(packer::WriteResourceScript(strings, rc_path.string(), &error)) << error;
  std::vector<uint8_t> asm_bytes = ReadAll(asm_path), rc_bytes = ReadAll(rc_path);
  std::string assembly(asm_bytes.begin(), asm_bytes.end()), rc(rc_bytes.begin(), rc_bytes.end());
  // The line break in the pattern keeps a longer number such as 240 from matching.
  EXPECT_NE(assembly.find(".quad 24\n"), std::string::npos);
  // "Café" as UTF-16 code units with the terminator.
  EXPECT_NE(assembly.find("vespra_product_name:\n\t.short 67,97,102,233,0\n"), std::string::npos) << assembly;
  // "{TEMP}\x_{PID}": the backslash is one code unit, 92.
  EXPECT_NE(assembly.find(".short 123,84,69,77,80,125,92,120,95,123,80,73,68,125,0"), std::string::npos) << assembly;
  // In the script a quote is doubled and a backslash is doubled, so the compiled resource holds
  // the company name as it was given.
  EXPECT_NE(rc.find("VALUE \"CompanyName\", \"A \"\"B\"\" \\\\ C\""), std::string::npos) << rc;
  EXPECT_NE(rc.find("FILEVERSION 1,2,3,4"), std::string::npos) << rc;
  EXPECT_NE(rc.find("VALUE \"LegalCopyright\", \"Copyright (C) 2026 A \"\"B\"\" \\\\ C\""), std::string::npos) << rc;
}

}  // namespace
