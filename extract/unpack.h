// Directory creation and file unpacking from the payload's entry stream.
#pragma once

#include <stddef.h>

#include <atomic>

namespace unpack {

inline constexpr size_t kPathCapacity = 4096;      // characters, terminator included
inline constexpr size_t kNameCapacity = 1024;      // entry-name buffer
inline constexpr size_t kChunkSize = 0x8000;       // bytes per WriteFile
inline constexpr int kCreatedListCapacity = 1024;  // the home directory included

// Set once the payload reader is ready, before the first entry is read. The
// cleanup, which may run on the console control thread, removes the extraction
// directory only when it is set.
extern std::atomic<bool> started;

// The extraction directory, a backslash and the first entry's name; empty until
// the first entry has been read.
extern wchar_t application_library_path[kPathCapacity];

// True when the directory is taken to exist afterwards: it is listed, it is a
// drive designator such as "C:", or CreateDirectoryW made it or found it there.
bool EnsureDirectory(const wchar_t* path);

// Makes sure that the directory containing path exists: tries the levels from
// the innermost outwards until one succeeds, then each failed level once more,
// outermost first. True when the containing directory exists.
bool CreateParentDirectories(const wchar_t* path);

// Parent role: writes every entry under the extraction directory and returns
// after the terminator. Child role: returns once the application library path
// is set (or at the terminator, if there is no entry), writing nothing.
void Run(bool child_role);

}  // namespace unpack
