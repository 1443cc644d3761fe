#include "extract/ownpath.h"

#include <stdlib.h>
#include <wchar.h>

#include "launcher/fail.h"
#include "launcher/text.h"
#include "platform/windows.h"

namespace ownpath {
namespace {

wchar_t resolved_path[kOwnPathCapacity];
wchar_t unresolved_path[kOwnPathCapacity];

using FinalPathByHandle = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

}  // namespace

const wchar_t* Get(bool resolved) {
  wchar_t* path = resolved ? resolved_path : unresolved_path;
  if (path[0] != 0) return path;
  platform::GetModuleFileNameW(nullptr, path, kOwnPathCapacity);
  if (resolved) {
    FinalPath(path, kOwnPathCapacity);
    ShortDirectoryForm(path, kOwnPathCapacity);
  }
  return path;
}

void FinalPath(wchar_t* path, size_t capacity) {
  HANDLE file = platform::CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;

  // Looked up each time: older systems do not have it.
  DWORD length = 0;
  HMODULE kernel32 = platform::GetModuleHandleA("Kernel32.dll");
  auto final_path = reinterpret_cast<FinalPathByHandle>(
      reinterpret_cast<void*>(platform::GetProcAddress(kernel32, "GetFinalPathNameByHandleW")));
  if (final_path != nullptr) {
    length = final_path(file, path, static_cast<DWORD>(capacity), 0);
  }
  platform::CloseHandle(file);
  // A final path that does not fit reports the length it needs.
  if (length >= capacity) fail::Fatal();

  if (wcsncmp(path, L"\\\\?\\", 4) == 0 && path[4] != 0 && path[5] == L':') {
    text::Copy(path, path + 4, capacity);
  }
  if (wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
    text::Copy(path, path + 6, capacity);
    path[0] = L'\\';
  }
}

void ShortDirectoryForm(wchar_t* path, size_t capacity) {
  wchar_t* file_name = nullptr;
  wchar_t* last_backslash = wcsrchr(path, L'\\');
  if (last_backslash != nullptr) {
    *last_backslash = 0;
    file_name = _wcsdup(last_backslash + 1);
    if (file_name == nullptr) fail::Fatal();
  }

  DWORD needed = platform::GetShortPathNameW(path, nullptr, 0);
  if (needed != 0) {
    auto* short_form = static_cast<wchar_t*>(malloc((static_cast<size_t>(needed) + 1) * sizeof(wchar_t)));
    if (short_form == nullptr) fail::Fatal();
    // Success returns fewer than needed characters. Any other result leaves the
    // memory unwritten: a grown short form ends the process, a failure (the
    // directory went away in between) keeps the long form.
    DWORD length = platform::GetShortPathNameW(path, short_form, needed);
    if (length >= needed) fail::Fatal();
    if (length != 0) text::Copy(path, short_form, capacity);
    free(short_form);
  }

  if (file_name != nullptr) {
    text::AppendChar(path, L'\\', capacity);
    text::Append(path, file_name, capacity);
    free(file_name);
  }
}

}  // namespace ownpath
