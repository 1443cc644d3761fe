// The files of a payload folder, as entries in the order the container holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace packer {

struct PayloadFile {
  std::string source_path;  // on the build machine
  std::u16string name;      // relative to the extraction directory, backslash separated
  uint64_t size = 0;
};

// The application library first, then every other file ordered by the
// components of its directory and then by file name, comparing code units: a
// directory's own files come before its subdirectories, and every directory
// forms one run. Fails with a one-line reason for a folder that does not exist
// or holds no file, a library that is not directly in it, and names that the
// launcher cannot write on Windows.
bool GatherPayload(const std::string& folder, const std::string& library, std::vector<PayloadFile>* files,
                   std::string* error);

// The order of the entries after the application library.
bool EntryOrderLess(const std::u16string& a, const std::u16string& b);

}  // namespace packer
