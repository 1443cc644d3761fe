/*
 * Chooses the role by opening the process whose id is in the parent variable and comparing its
 * executable path with the launcher's own, both brought to canonical form by the same steps.
 */
#include "launcher/role.h"

#include <errno.h>
#include <wchar.h>

#include "extract/ownpath.h"
#include "launcher/env.h"
#include "platform/windows.h"

namespace role {
namespace {

constexpr size_t kPeerImagePathCapacity = 2048;
wchar_t peer_image_path[kPeerImagePathCapacity];

// Exact comparison, letter case included.
bool SameUnits(const wchar_t* a, const wchar_t* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace

const wchar_t* Decide() {
  wchar_t* value = env::Get(env::kParent);
  if (value == nullptr) return nullptr;

  errno = 0;
  wchar_t* end = nullptr;
  long pid = wcstol(value, &end, 10);
  // The whole value must be a number in range: "12x" stops at the "x" and gives the parent role.
  if (errno == ERANGE || end == value || *end != 0) return nullptr;

  HANDLE process = platform::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                         static_cast<DWORD>(pid));
  if (process == nullptr) return nullptr;

  bool same = false;
  if (platform::K32GetModuleFileNameExW(process, nullptr, peer_image_path, kPeerImagePathCapacity) != 0) {
    ownpath::FinalPath(peer_image_path, kPeerImagePathCapacity);
    ownpath::ShortDirectoryForm(peer_image_path, kPeerImagePathCapacity);
    same = SameUnits(peer_image_path, ownpath::Get(ownpath::kResolved));
  }
  platform::CloseHandle(process);
  return same ? value : nullptr;
}

}  // namespace role
