// bench-floors: what this machine can do at best with a payload, under Wine.
//
//   bench-floors decode CONTAINER
//       Decodes the container's frame with the launcher's own libzstd into a
//       buffer of the launcher's decode-buffer size, and nothing else.
//   bench-floors write CONTAINER DEST_DIR whole|chunked plain|shell
//       Decodes the entry stream into memory first (not timed), then writes
//       every file under DEST_DIR with plain CreateFileW/WriteFile: one
//       WriteFile per file (whole) or pieces of 32 KiB as the launcher writes
//       them (chunked). Then removes DEST_DIR again, timed: by a plain walk of
//       FindFirstFileW/DeleteFileW/RemoveDirectoryW, or by the SHFileOperationW
//       call the launcher's cleanup makes.
//
// The result is one line on standard output: "floor key=value ...".
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_set>
#include <vector>

#include <zstd.h>

namespace {

constexpr size_t kDecodeBufferSize = 0x20000;  // the launcher's decode buffer
constexpr DWORD kChunkSize = 0x8000;           // the launcher's write pieces

// Multiplies before dividing and in floating point, so fractions of a millisecond survive: 25,000
// ticks at 10,000,000 ticks per second give 2.5.
double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

LARGE_INTEGER Tick() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t;
}

// Callers rely on this not returning and carry on without an else branch. The error number is the
// thread's last Win32 error, so it says something only when a Win32 call has just failed, not for
// a malformed stream or a decoder error.
[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "bench-floors: %s (error %lu)\n", what, GetLastError());
  exit(2);
}

std::vector<unsigned char> ReadWholeFile(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("cannot open the container");
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  std::vector<unsigned char> bytes(static_cast<size_t>(size.QuadPart));
  size_t done = 0;
  while (done < bytes.size()) {
    // ReadFile takes a 32-bit count, so a request is capped at 1 GiB; a 2.5 GiB file needs at
    // least three rounds.
    DWORD want = static_cast<DWORD>(bytes.size() - done < (1u << 30) ? bytes.size() - done : (1u << 30));
    DWORD got = 0;
    // A successful read of 0 bytes means the file ended before the size reported earlier; without
    // this test the loop would never finish.
    if (!ReadFile(file, bytes.data() + done, want, &got, nullptr) || got == 0) Fail("cannot read the container");
    done += got;
  }
  CloseHandle(file);
  // The length is tested first, which keeps the three index accesses in range, also for an empty
  // file.
  if (bytes.size() < 11 || bytes[0] != 'Q' || bytes[1] != 'V' || bytes[2] != 'Y') Fail("not a payload container");
  return bytes;
}

// Decodes the frame behind the header, handing each decoded piece to sink.
template <typename Sink>
size_t DecodeFrame(const std::vector<unsigned char>& container, Sink sink) {
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  if (decoder == nullptr) Fail("no decoder context");
  // Overwritten on each round, so a sink that wants to keep the bytes has to copy them during its
  // call.
  static unsigned char buffer[kDecodeBufferSize];
  ZSTD_inBuffer in{container.data() + 3, container.size() - 3, 0};
  size_t stream_bytes = 0;
  for (;;) {
    // The output descriptor starts afresh each round, while the input one lives outside the loop
    // because its pos records how much has been consumed.
    ZSTD_outBuffer out{buffer, sizeof buffer, 0};
    size_t r = ZSTD_decompressStream(decoder, &out, &in);
    if (ZSTD_isError(r)) Fail(ZSTD_getErrorName(r));
    sink(buffer, out.pos);
    stream_bytes += out.pos;
    // Zero means the frame is completely decoded and flushed; bytes after it are ignored.
    if (r == 0) break;
    // Used-up input alone is no error, since the decoder may still hold output to flush. Only a
    // round that also produces nothing shows that the frame is incomplete.
    if (out.pos == 0 && in.pos == in.size) Fail("frame cut short");
  }
  ZSTD_freeDCtx(decoder);
  return stream_bytes;
}

int Decode(const wchar_t* container_path) {
  std::vector<unsigned char> container = ReadWholeFile(container_path);
  LARGE_INTEGER start = Tick();
  // The sink drops the bytes, so the time covers decoding and the decoder context but not reading
  // the file.
  size_t stream_bytes = DecodeFrame(container, [](const unsigned char*, size_t) {});
  LARGE_INTEGER end = Tick();
  printf("floor decode_ms=%.3f stream_bytes=%zu container_bytes=%zu\n", Milliseconds(start, end), stream_bytes,
         container.size());
  return 0;
}

// data points into the decoded stream and owns nothing, so that vector must outlive the entries
// and must not grow.
struct Entry {
  std::wstring name;
  const unsigned char* data;
  unsigned long long size;
};

// Each entry is a UTF-16 name ended by a zero unit, an 8-byte size and the content, low bytes
// first; an empty name ends the list. A file "a" of 3 bytes takes 4 + 8 + 3 = 15 bytes.
std::vector<Entry> ParseStream(const std::vector<unsigned char>& stream) {
  std::vector<Entry> entries;
  size_t at = 0;
  for (;;) {
    std::wstring name;
    for (;;) {
      if (at + 2 > stream.size()) Fail("entry stream cut short");
      wchar_t unit = static_cast<wchar_t>(stream[at] | (stream[at + 1] << 8));
      at += 2;
      if (unit == 0) break;
      name.push_back(unit);
    }
    if (name.empty()) return entries;
    if (at + 8 > stream.size()) Fail("entry stream cut short");
    unsigned long long size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | stream[at + i];
    at += 8;
    // Compared with what remains rather than by adding size to at, because a huge size could wrap
    // the sum around and pass.
    if (size > stream.size() - at) Fail("entry stream cut short");
    entries.push_back(Entry{name, stream.data() + at, size});
    at += static_cast<size_t>(size);
  }
}

// Chunked, 70,000 bytes go out as 32,768, 32,768 and 4,464. Unchunked, one call suffices up to 1
// GiB. An empty file causes no write at all.
void WriteAll(HANDLE file, const unsigned char* data, unsigned long long size, bool chunked) {
  while (size > 0) {
    DWORD piece = chunked ? (size < kChunkSize ? static_cast<DWORD>(size) : kChunkSize)
                          : (size < (1ull << 30) ? static_cast<DWORD>(size) : (1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data, piece, &written, nullptr)) Fail("WriteFile failed");
    data += piece;
    size -= piece;
  }
}

// Works depth first, because RemoveDirectoryW accepts only an empty directory. Failed deletions
// are not reported here; Write looks afterwards whether the directory is gone.
void RemovePlain(const std::wstring& directory) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      // Following these two entries would recurse into the same directory or climb to its parent.
      if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
      std::wstring path = directory + L"\\" + found.cFileName;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemovePlain(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(directory.c_str());
}

// The flags suppress progress, confirmation and error windows, so the timed call does not wait for
// a user.
void RemoveShell(const std::wstring& directory) {
  std::wstring list = directory;
  list.push_back(L'\0');  // a list of one path, ended by two NULs
  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_DELETE;
  operation.pFrom = list.c_str();
  operation.pTo = L"";
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  operation.lpszProgressTitle = L"";
  SHFileOperationW(&operation);
}

int Write(const wchar_t* container_path, const std::wstring& destination, bool chunked, bool shell) {
  std::vector<unsigned char> container = ReadWholeFile(container_path);
  std::vector<unsigned char> stream;
  // The stream has to be complete before it is parsed, since a later insert could move the bytes
  // the entries point to.
  DecodeFrame(container, [&](const unsigned char* d, size_t n) { stream.insert(stream.end(), d, d + n); });
  std::vector<Entry> entries = ParseStream(stream);

  LARGE_INTEGER start = Tick();
  std::unordered_set<std::wstring> made;
  // An existing destination is accepted, but its parent must exist. The removal below takes the
  // whole tree, including anything that was there before.
  if (!CreateDirectoryW(destination.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    Fail("cannot create the destination");
  }
  unsigned long long bytes = 0;
  for (const Entry& e : entries) {
    std::wstring path = destination + L"\\" + e.name;
    // Creates parents before children: for the name x\y\z.txt it makes x, then x\y. The search
    // starts behind the destination's own separator, and the set spares repeated calls for
    // directories already handled.
    for (size_t cut = destination.size() + 1; (cut = path.find(L'\\', cut)) != std::wstring::npos; ++cut) {
      std::wstring directory = path.substr(0, cut);
      if (made.insert(directory).second) CreateDirectoryW(directory.c_str(), nullptr);
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) Fail("CreateFileW failed");
    WriteAll(file, e.data, e.size, chunked);
    CloseHandle(file);
    bytes += e.size;
  }
  // One reading both ends the write time and starts the delete time.
  LARGE_INTEGER written = Tick();
  if (shell) {
    RemoveShell(destination);
  } else {
    RemovePlain(destination);
  }
  LARGE_INTEGER removed = Tick();
  DWORD left = GetFileAttributesW(destination.c_str());
  // The added 1 counts the destination itself, which is not in the set.
  printf("floor write_ms=%.3f delete_ms=%.3f files=%zu directories=%zu bytes=%llu chunked=%d shell=%d removed=%d\n",
         Milliseconds(start, written), Milliseconds(written, removed), entries.size(), made.size() + 1, bytes,
         chunked ? 1 : 0, shell ? 1 : 0, left == INVALID_FILE_ATTRIBUTES ? 1 : 0);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && wcscmp(argv[1], L"decode") == 0) return Decode(argv[2]);
  if (argc == 6 && wcscmp(argv[1], L"write") == 0) {
    // Only the exact words chunked and shell are recognised; anything else selects whole or plain.
    return Write(argv[2], argv[3], wcscmp(argv[4], L"chunked") == 0, wcscmp(argv[5], L"shell") == 0);
  }
  fprintf(stderr, "usage: bench-floors decode CONTAINER | write CONTAINER DEST_DIR whole|chunked plain|shell\n");
  return 2;
}
