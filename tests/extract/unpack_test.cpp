// Directory creation and the unpack loop, with the payload reader pointed at
// fixture containers and the extraction directory inside a scratch folder.
// CreateDirectoryW, CreateFileW and WriteFile are logged through the platform
// seam while they still reach the real functions, so every test also checks
// the files on disk.
#include "extract/unpack.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "extract/dir_template.h"
#include "payload/reader.h"
#include "platform/windows.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool IsFatalExit(int code) { return static_cast<unsigned>(code) == 0xC0000409u; }

// --- what went through the seam -----------------------------------------------

struct DirectoryCall {
  std::wstring path;
  bool created;
};
std::vector<DirectoryCall> directory_calls;

struct FileWrites {
  std::wstring path;
  std::vector<DWORD> sizes;
  bool readers_locked_out = false;
  bool writers_let_in = false;
};
std::vector<FileWrites> file_writes;

// Keeps the error code of the real call for the caller's GetLastError.
BOOL WINAPI LoggedCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  BOOL created = ::CreateDirectoryW(path, security);
  DWORD error = ::GetLastError();
  directory_calls.push_back({path, created != FALSE});
  ::SetLastError(error);
  return created;
}

HANDLE WINAPI LoggedCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE template_file) {
  HANDLE file = ::CreateFileW(path, access, share, security, disposition, flags, template_file);
  DWORD error = ::GetLastError();
  file_writes.push_back({path, {}});
  ::SetLastError(error);
  return file;
}

// Also tries, while the unpacker holds the file, whether another process could
// open it for reading or for writing.
BOOL WINAPI LoggedWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  FileWrites& current = file_writes.back();
  if (current.sizes.empty()) {
    const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE reader = ::CreateFileW(current.path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    current.readers_locked_out = reader == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION;
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
    HANDLE writer = ::CreateFileW(current.path.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    current.writers_let_in = writer != INVALID_HANDLE_VALUE;
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  }
  current.sizes.push_back(size);
  return ::WriteFile(file, data, size, written, overlapped);
}

std::vector<std::wstring> DirectoryPaths() {
  std::vector<std::wstring> paths;
  for (const DirectoryCall& call : directory_calls) paths.push_back(call.path);
  return paths;
}

// --- fixtures and the entry stream -------------------------------------------

Bytes Fixture(const std::wstring& name) {
  Bytes bytes = test_support::ReadFileBytes(test_support::FixturePath(name));
  EXPECT_FALSE(bytes.empty()) << test_support::Narrow(name);
  return bytes;
}

// The reader keeps pointing into its container, so each lives until the
// process ends.
void OpenFixture(const std::wstring& name) {
  const Bytes& container = *new Bytes(Fixture(name + L".container"));
  payload::UseContainer(container.data(), container.size());
  payload::Open();
}

// The unit container linked into this program, the one a launcher would carry.
void OpenLinkedIn() {
  payload::UseContainer(vespra_payload_container, vespra_payload_container_length);
  payload::Open();
}

struct Entry {
  std::wstring name;
  Bytes data;
};

std::vector<Entry> ParseStream(const Bytes& s) {
  std::vector<Entry> entries;
  size_t at = 0;
  for (;;) {
    std::wstring name;
    for (wchar_t unit; (unit = static_cast<wchar_t>(s.at(at) | s.at(at + 1) << 8)) != 0; at += 2) name += unit;
    at += 2;
    if (name.empty()) return entries;
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | s.at(at + i);
    at += 8;
    entries.push_back({name, Bytes(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + size))});
    at += size;
  }
}

// The files under folder are exactly the entries of the fixture's stream.
void ExpectFilesMatchStream(const std::wstring& folder, const std::wstring& fixture) {
  std::vector<Entry> entries = ParseStream(Fixture(fixture + L".stream"));
  std::vector<std::wstring> names;
  for (const Entry& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(test_support::ListTree(folder), names);
  for (const Entry& e : entries) {
    Bytes on_disk = test_support::ReadFileBytes(folder + L"\\" + e.name);
    EXPECT_EQ(on_disk.size(), e.data.size()) << test_support::Narrow(e.name);
    EXPECT_TRUE(on_disk == e.data) << test_support::Narrow(e.name);
  }
}

void SetExtractionDirectory(const std::wstring& path) {
  ASSERT_LT(path.size(), dirtemplate::kExtractionDirectoryCapacity);
  wcscpy(dirtemplate::extraction_directory, path.c_str());
}

// Every punctuation character escaped, for GoogleTest's simple regular expressions.
std::string Literal(const std::wstring& text) {
  std::string out;
  for (char c : test_support::Narrow(text)) {
    if (ispunct(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// The end of a fresh-process case: GoogleTest keeps a death test's child
// quiet, so its failed expectations go to standard error, where the parent
// shows them, and the exit code says whether there were any.
[[noreturn]] void ExitReportingFailures() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.failed()) fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
  }
  fflush(stderr);
  exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The created-directory list is process-wide and only grows. A case that needs
// it empty runs in a child process of its own (a death test), which also leaves
// this process's list as it was.
#define IN_FRESH_PROCESS(...)                                                 \
  do {                                                                        \
    auto fresh_process_body = [&] { __VA_ARGS__; };                           \
    EXPECT_EXIT(                                                              \
        {                                                                     \
          fresh_process_body();                                               \
          ExitReportingFailures();                                            \
        },                                                                    \
        ::testing::ExitedWithCode(0), "");                                    \
  } while (0)

std::wstring fake_home;

HRESULT WINAPI FakeHome(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  if ((csidl & 0xFF) != CSIDL_PROFILE) return E_FAIL;
  wcscpy(path, fake_home.c_str());
  return S_OK;
}

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_calls.clear();
    file_writes.clear();
    scratch_ = test_support::ScratchFolderForTest();
    x_ = scratch_ + L"\\X";
    SetExtractionDirectory(x_);
    unpack::application_library_path[0] = 0;
  }
  void TearDown() override { platform::RestoreAll(); }

  static void LogDirectories() {
    platform::Replace(&platform::Operations::CreateDirectoryW, LoggedCreateDirectory);
  }
  static void LogFiles() {
    platform::Replace(&platform::Operations::CreateFileW, LoggedCreateFile);
    platform::Replace(&platform::Operations::WriteFile, LoggedWriteFile);
  }

  std::wstring scratch_;
  std::wstring x_;  // the extraction directory; it does not exist yet
};

// --- directory creation --------------------------------------------------------

TEST_F(Unpack, CreatesDirectoriesInTheWorkedExampleOrder) {
  LogDirectories();
  OpenFixture(L"worked");
  unpack::Run(false);

  // A.dll makes X; d1\d2\f.bin fails at X\d1\d2, makes X\d1, then X\d1\d2;
  // d1\d2\g.bin finds X\d1\d2 listed.
  std::vector<std::wstring> expected = {x_, x_ + L"\\d1\\d2", x_ + L"\\d1", x_ + L"\\d1\\d2"};
  EXPECT_EQ(DirectoryPaths(), expected);
  ASSERT_EQ(directory_calls.size(), 4u);
  EXPECT_TRUE(directory_calls[0].created);
  EXPECT_FALSE(directory_calls[1].created);
  EXPECT_TRUE(directory_calls[2].created);
  EXPECT_TRUE(directory_calls[3].created);
  ExpectFilesMatchStream(x_, L"worked");
}

TEST_F(Unpack, ListedDirectoriesAndDriveDesignatorsNeedNoCall) {
  LogDirectories();
  EXPECT_TRUE(unpack::EnsureDirectory(scratch_.c_str()));  // exists: ERROR_ALREADY_EXISTS is success
  ASSERT_EQ(DirectoryPaths(), std::vector<std::wstring>{scratch_});
  directory_calls.clear();

  EXPECT_TRUE(unpack::EnsureDirectory(scratch_.c_str()));
  EXPECT_TRUE(unpack::EnsureDirectory(L"C:"));
  EXPECT_TRUE(unpack::EnsureDirectory(L"Q:"));  // no such drive: still never asked for
  const std::wstring no_call_parents[] = {
      scratch_ + L"\\file.txt",  // listed
      L"C:\\file.txt",           // a drive designator
      L"\\file.txt",             // the only backslash is the first character
      L"file.txt",               // no backslash at all
  };
  for (const std::wstring& path : no_call_parents) {
    EXPECT_TRUE(unpack::CreateParentDirectories(path.c_str())) << test_support::Narrow(path);
  }
  EXPECT_EQ(DirectoryPaths(), std::vector<std::wstring>{});
}

TEST_F(Unpack, ListComparesPathsExactly) {
  LogDirectories();
  const std::wstring d1 = x_ + L"\\d1", upper = x_ + L"\\D1", trailing = x_ + L"\\d1\\";
  for (const std::wstring& path : {x_, d1, upper, trailing, d1, upper, trailing}) {
    EXPECT_TRUE(unpack::EnsureDirectory(path.c_str())) << test_support::Narrow(path);
  }
  // X\D1 and X\d1\ are the same directory on disk but elements of their own,
  // each listed after one call that finds it there.
  EXPECT_EQ(DirectoryPaths(), (std::vector<std::wstring>{x_, d1, upper, trailing}));
  ASSERT_EQ(directory_calls.size(), 4u);
  EXPECT_FALSE(directory_calls[2].created);
  EXPECT_FALSE(directory_calls[3].created);
  EXPECT_TRUE(test_support::IsDirectory(d1));
}

TEST_F(Unpack, HomeDirectoryIsListedFirstWithoutACall) {
  IN_FRESH_PROCESS({
    // A home that does not exist: only the list can make it count as existing.
    fake_home = scratch_ + L"\\home";
    platform::Replace(&platform::Operations::SHGetFolderPathW, FakeHome);
    LogDirectories();
    EXPECT_TRUE(unpack::EnsureDirectory(fake_home.c_str()));
    EXPECT_EQ(DirectoryPaths(), std::vector<std::wstring>{});

    // The upward walk stops at the home directory; the two levels below it
    // fail on the way out and once more each on the way back in.
    const std::wstring a = fake_home + L"\\a", ab = fake_home + L"\\a\\b";
    EXPECT_FALSE(unpack::CreateParentDirectories((ab + L"\\f.txt").c_str()));
    EXPECT_EQ(DirectoryPaths(), (std::vector<std::wstring>{ab, a, a, ab}));
    EXPECT_FALSE(test_support::PathExists(fake_home));
  });
}

TEST_F(Unpack, HomeThatCannotBeExpandedEndsThroughTheFatalExit) {
  platform::Replace(&platform::Operations::SHGetFolderPathW,
                    +[](HWND, int, HANDLE, DWORD, LPWSTR) -> HRESULT { return E_FAIL; });
  LogDirectories();
  EXPECT_EXIT(unpack::EnsureDirectory(x_.c_str()), IsFatalExit,
              "^Error, couldn't runtime expand spec '\\{HOME\\}'\\.\r?\n$");
}

// Directories of a made-up drive count as created without touching the disk.
BOOL WINAPI FillOrCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  if (wcsncmp(path, L"Q:\\fill\\", 8) != 0) return LoggedCreateDirectory(path, security);
  directory_calls.push_back({path, true});
  return TRUE;
}

std::wstring FillPath(int i) { return L"Q:\\fill\\" + std::to_wstring(i); }

TEST_F(Unpack, FullListAsksForEveryUnlistedDirectoryAgain) {
  IN_FRESH_PROCESS({
    platform::Replace(&platform::Operations::CreateDirectoryW, FillOrCreateDirectory);
    // The home directory and 1023 more: the list is full.
    int refused = 0;
    for (int i = 1; i <= 1023; ++i) refused += !unpack::EnsureDirectory(FillPath(i).c_str());
    EXPECT_EQ(refused, 0);
    directory_calls.clear();

    EXPECT_TRUE(unpack::EnsureDirectory(FillPath(1).c_str()));
    EXPECT_TRUE(unpack::EnsureDirectory(FillPath(1023).c_str()));
    EXPECT_EQ(DirectoryPaths(), std::vector<std::wstring>{});

    const std::wstring fresh = scratch_ + L"\\new", missing = scratch_ + L"\\missing\\x";
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(unpack::EnsureDirectory(FillPath(1024).c_str()));
      EXPECT_TRUE(unpack::EnsureDirectory(scratch_.c_str()));  // exists
      EXPECT_TRUE(unpack::EnsureDirectory(fresh.c_str()));     // made, then found there
      EXPECT_FALSE(unpack::EnsureDirectory(missing.c_str()));  // its parent is missing
    }
    std::vector<std::wstring> one_round = {FillPath(1024), scratch_, fresh, missing};
    std::vector<std::wstring> two_rounds = one_round;
    two_rounds.insert(two_rounds.end(), one_round.begin(), one_round.end());
    EXPECT_EQ(DirectoryPaths(), two_rounds);
    ASSERT_EQ(directory_calls.size(), 8u);
    EXPECT_TRUE(directory_calls[2].created);
    EXPECT_FALSE(directory_calls[6].created);
    EXPECT_TRUE(test_support::IsDirectory(fresh));
  });
}

// --- the unpack loop ---------------------------------------------------------------

TEST_F(Unpack, UnpacksNestedFoldersEmptyAndLargeFilesByteForByte) {
  ASSERT_FALSE(test_support::PathExists(x_));
  OpenFixture(L"tree");
  unpack::Run(false);
  ExpectFilesMatchStream(x_, L"tree");
  EXPECT_GT(test_support::ReadFileBytes(x_ + L"\\d1\\d2\\d3\\big.bin").size(), payload::kDecodeBufferSize);
  EXPECT_EQ(test_support::ReadFileBytes(x_ + L"\\empty.txt").size(), 0u);
  EXPECT_TRUE(test_support::PathExists(x_ + L"\\empty.txt"));
}

TEST_F(Unpack, WritesEachEntryInPiecesOfAtMost0x8000Bytes) {
  LogFiles();
  OpenFixture(L"tree");
  unpack::Run(false);
  struct Expected {
    const wchar_t* name;
    std::vector<DWORD> sizes;
  } expected[] = {
      {L"app.dll", {300}},
      {L"empty.txt", {}},
      {L"d1\\exact.bin", {0x8000}},
      {L"d1\\d2\\over.bin", {0x8000, 1}},
      {L"d1\\d2\\d3\\big.bin", {0x8000, 0x8000, 0x8000, 0x8000, 0x1234}},
      {L"other\\leaf.txt", {6}},
  };
  ASSERT_EQ(file_writes.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(file_writes[i].path, x_ + L"\\" + expected[i].name);
    EXPECT_EQ(file_writes[i].sizes, expected[i].sizes) << test_support::Narrow(expected[i].name);
  }
  ExpectFilesMatchStream(x_, L"tree");
}

TEST_F(Unpack, FileBeingWrittenCanBeOpenedByWritersButNotByReaders) {
  LogFiles();
  OpenFixture(L"worked");
  unpack::Run(false);
  ASSERT_EQ(file_writes.size(), 3u);
  for (const FileWrites& f : file_writes) {
    EXPECT_TRUE(f.readers_locked_out) << test_support::Narrow(f.path);
    EXPECT_TRUE(f.writers_let_in) << test_support::Narrow(f.path);
  }
}

TEST_F(Unpack, ExistingFilesAreTruncatedAndRewritten) {
  ASSERT_TRUE(CreateDirectoryW(x_.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((x_ + L"\\d1").c_str(), nullptr));
  ASSERT_TRUE(test_support::WriteFileBytes(x_ + L"\\d1\\exact.bin", Bytes(0x9000, 0xEE)));
  ASSERT_TRUE(test_support::WriteFileBytes(x_ + L"\\empty.txt", Bytes(100, 'o')));
  OpenFixture(L"tree");
  unpack::Run(false);
  ExpectFilesMatchStream(x_, L"tree");
}

TEST_F(Unpack, NamesUpTo1023UnitsFitTheNameBuffer) {
  std::vector<Entry> fits = ParseStream(Fixture(L"name1023.stream"));
  ASSERT_EQ(fits.at(0).name.size(), 1023u);
  OpenFixture(L"name1023");
  unpack::Run(false);
  ExpectFilesMatchStream(x_, L"name1023");
  EXPECT_EQ(unpack::application_library_path, x_ + L"\\" + fits[0].name);

  ASSERT_EQ(ParseStream(Fixture(L"name1024.stream")).at(0).name.size(), 1024u);
  const std::wstring other = scratch_ + L"\\Y";
  SetExtractionDirectory(other);
  OpenFixture(L"name1024");
  EXPECT_EXIT(unpack::Run(false), IsFatalExit, "^$");
  EXPECT_FALSE(test_support::PathExists(other));
}

TEST_F(Unpack, TargetPathOf4095UnitsFitsAnd4096EndsTheProcess) {
  // The child role forms the path from the first entry, "app.dll", and writes
  // nothing, so the directory need not exist.
  const std::wstring name = L"\\app.dll";
  const std::wstring fits = L"C:\\" + std::wstring(4095 - name.size() - 3, L'p');
  SetExtractionDirectory(fits);
  OpenLinkedIn();
  unpack::Run(true);
  EXPECT_EQ(wcslen(unpack::application_library_path), 4095u);
  EXPECT_EQ(unpack::application_library_path, fits + name);

  unpack::application_library_path[0] = 0;
  SetExtractionDirectory(fits + L"p");
  OpenLinkedIn();
  EXPECT_EXIT(unpack::Run(true), IsFatalExit, "^$");
}

TEST_F(Unpack, LibraryPathIsTheSameInBothRolesAndTheChildWritesNothing) {
  LogDirectories();
  LogFiles();
  for (bool child_role : {false, true}) {
    const std::wstring x = scratch_ + (child_role ? L"\\child" : L"\\parent");
    SetExtractionDirectory(x);
    unpack::application_library_path[0] = 0;
    directory_calls.clear();
    file_writes.clear();
    OpenLinkedIn();
    unpack::Run(child_role);
    EXPECT_TRUE(unpack::started);
    EXPECT_EQ(unpack::application_library_path, x + L"\\app.dll") << child_role;
    if (child_role) {
      EXPECT_EQ(DirectoryPaths(), std::vector<std::wstring>{});
      EXPECT_TRUE(file_writes.empty());
      EXPECT_FALSE(test_support::PathExists(x));
      // Only the first name was read: 7 code units and the terminator.
      EXPECT_EQ(payload::CurrentPosition().cursor, 16u);
    } else {
      ExpectFilesMatchStream(x, L"unit");
    }
  }
}

// --- failures -------------------------------------------------------------------

TEST_F(Unpack, FileThatCannotBeCreatedShowsItsFullTargetPath) {
  // A directory in the way of the third entry.
  const std::wstring blocked = x_ + L"\\d1\\exact.bin";
  ASSERT_TRUE(CreateDirectoryW(x_.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((x_ + L"\\d1").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(blocked.c_str(), nullptr));
  OpenFixture(L"tree");
  EXPECT_EXIT(unpack::Run(false), ::testing::ExitedWithCode(2),
              "^Error, failed to open '" + Literal(blocked) + "' for writing\\.\r?\n$");

  // The entries before it stay on disk.
  std::vector<Entry> entries = ParseStream(Fixture(L"tree.stream"));
  EXPECT_TRUE(test_support::ReadFileBytes(x_ + L"\\app.dll") == entries[0].data);
  EXPECT_TRUE(test_support::PathExists(x_ + L"\\empty.txt"));
}

TEST_F(Unpack, FailedWriteShowsTheSystemErrorText) {
  platform::Replace(&platform::Operations::WriteFile, +[](HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) -> BOOL {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  });
  OpenFixture(L"tree");
  // The system's English text for 112: Wine's differs from Windows'.
  bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  std::string text = wine ? "Disk full\\." : "There is not enough space on the disk\\.";
  EXPECT_EXIT(unpack::Run(false), ::testing::ExitedWithCode(2),
              "^Error, couldn't unpack file to target path\\. \\(\\[Error 112\\] " + text + "\\)\r?\n$");
  EXPECT_TRUE(test_support::PathExists(x_ + L"\\app.dll"));
}

}  // namespace
