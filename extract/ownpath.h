// The launcher's own executable path, and the canonical form of any path.
//
// The canonical form (final path through a handle, then the directory part in
// its short form) makes two paths of one file compare equal however the file
// was reached: through a symbolic link, by short or long directory names, with
// or without the "\\?\" prefix.
#pragma once

#include <stddef.h>

namespace ownpath {

inline constexpr size_t kOwnPathCapacity = 4097;  // characters, terminator included

inline constexpr bool kResolved = true;    // canonical form, for the role decision
inline constexpr bool kUnresolved = false; // as GetModuleFileNameW reports it

// The own path in the chosen form, filled on its first request and unchanged
// afterwards. Callers must not write through the pointer.
const wchar_t* Get(bool resolved);

// In place: the path as the file system reports it for the opened file, without
// the "\\?\" or "\\?\UNC\" prefix. A path that cannot be opened stays as it is.
void FinalPath(wchar_t* path, size_t capacity);

// In place: the directory part in its short (8.3) form, the file name kept long.
// A directory that does not exist stays as it is.
void ShortDirectoryForm(wchar_t* path, size_t capacity);

}  // namespace ownpath
