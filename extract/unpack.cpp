#include "extract/unpack.h"

#include <stdint.h>
#include <wchar.h>

#include "extract/dir_template.h"
#include "launcher/fail.h"
#include "launcher/text.h"
#include "payload/reader.h"
#include "platform/windows.h"

namespace unpack {

std::atomic<bool> started{false};
wchar_t application_library_path[kPathCapacity];

namespace {

wchar_t target_path[kPathCapacity];
wchar_t entry_name[kNameCapacity];
unsigned char chunk[kChunkSize];

// Directories known to exist. Element 0 is the user's home directory. The copies
// are never freed; a full list only costs extra CreateDirectoryW calls.
wchar_t* created_directories[kCreatedListCapacity];
int created_count = 0;

void AddCreated(const wchar_t* path) {
  if (created_count >= kCreatedListCapacity) return;
  // A copy that cannot be made just leaves the directory unlisted.
  if (wchar_t* copy = _wcsdup(path)) created_directories[created_count++] = copy;
}

// Reads the next name into entry_name; false at the stream's terminator.
bool ReadName() {
  size_t n = 0;
  for (;;) {
    uint16_t unit = 0;
    payload::Read(&unit, sizeof unit);
    entry_name[n] = static_cast<wchar_t>(unit);
    if (unit == 0) break;
    if (++n == kNameCapacity) fail::Fatal();
  }
  return entry_name[0] != 0;
}

void WriteEntry(uint64_t size) {
  HANDLE file = platform::CreateFileW(target_path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0,
                                      nullptr);
  if (file == INVALID_HANDLE_VALUE) fail::OnTargetFile(target_path);
  uint64_t remaining = size;
  while (remaining > 0) {
    DWORD piece = remaining < kChunkSize ? static_cast<DWORD>(remaining) : static_cast<DWORD>(kChunkSize);
    payload::Read(chunk, piece);
    DWORD written = 0;
    if (!platform::WriteFile(file, chunk, piece, &written, nullptr)) {
      DWORD error = platform::GetLastError();
      fail::WithSystemError("Error, couldn't unpack file to target path.", error);
    }
    remaining -= piece;
  }
  platform::CloseHandle(file);
}

}  // namespace

bool EnsureDirectory(const wchar_t* path) {
  if (created_count == 0) {
    wchar_t home[kPathCapacity];
    if (!dirtemplate::Expand(home, L"{HOME}", kPathCapacity)) fail::OnTemplate(L"{HOME}");
    AddCreated(home);
  }
  for (int i = 0; i < created_count; ++i) {
    if (wcscmp(path, created_directories[i]) == 0) return true;
  }
  if (path[0] != 0 && path[1] == L':' && path[2] == 0) return true;
  if (!platform::CreateDirectoryW(path, nullptr)) {
    DWORD error = platform::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return false;
  }
  AddCreated(path);
  return true;
}

bool CreateParentDirectories(const wchar_t* path) {
  // Iterative, so that deep paths cost no stack: the levels that failed on the
  // way out are remembered by the position of the backslash that cut them.
  static wchar_t directory[kPathCapacity];
  static uint16_t cuts[kPathCapacity];
  text::Copy(directory, path, kPathCapacity);

  size_t end = text::Length(directory);
  int failed = 0;
  for (;;) {
    size_t cut = 0;
    for (size_t i = end; i > 1; --i) {
      if (directory[i - 1] == L'\\') {
        cut = i - 1;
        break;
      }
    }
    if (cut == 0) break;  // no backslash after the first character
    directory[cut] = 0;
    if (EnsureDirectory(directory)) {
      directory[cut] = L'\\';
      if (failed == 0) return true;
      break;
    }
    cuts[failed++] = static_cast<uint16_t>(cut);
    end = cut;
  }
  if (failed == 0) return true;

  // Back in, outermost first; the directory text ends at the outermost cut.
  bool exists = false;
  for (int level = failed - 1; level >= 0; --level) {
    if (level < failed - 1) directory[cuts[level + 1]] = L'\\';
    exists = EnsureDirectory(directory);
  }
  return exists;
}

void Run(bool child_role) {
  started = true;
  while (ReadName()) {
    text::Copy(target_path, dirtemplate::extraction_directory, kPathCapacity);
    text::AppendChar(target_path, L'\\', kPathCapacity);
    text::Append(target_path, entry_name, kPathCapacity);

    if (application_library_path[0] == 0) {
      text::Copy(application_library_path, target_path, kPathCapacity);
      if (child_role) return;
    }

    uint64_t size = 0;
    payload::Read(&size, sizeof size);
    CreateParentDirectories(target_path);
    WriteEntry(size);
  }
}

}  // namespace unpack
