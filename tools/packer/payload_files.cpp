/*
 * Walks a payload folder and turns its files into entries with backslash-separated UTF-16 names,
 * refusing what Windows could not store. GatherPayload checks its arguments, then validates files
 * in whatever order the directory walk gives them, and only afterwards puts the library first and
 * sorts the rest with EntryOrderLess. The caller's list is cleared at the start and filled at the
 * very end, so a failure leaves it empty with a reason in error.
 */
#include "payload_files.h"


#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "payload/format.h"
#include "utf.h"

namespace packer {
namespace fs = std::filesystem;

namespace {

// The name a\b\c.txt gives a, b and c.txt. A name without a separator gives one part, so the
// result is never empty and callers may use back().
std::vector<std::u16string> Components(const std::u16string& name) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = name.find(u'\\', start);
    parts.push_back(name.substr(start, at == std::u16string::npos ? std::u16string::npos : at - start));
    if (at == std::u16string::npos) return parts;
    start = at + 1;
  }
}

// Characters that a Windows file name cannot hold.
bool ForbiddenOnWindows(char16_t c) {
  // The backslash is included because a build machine may allow it inside a file name, where it
  // would later read as a separator.
  return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'/' || c == u'|' || c == u'?' ||
         c == u'*' || c == u'\\';
}

// Windows file names compare without letter case: fold for the collision check.
std::u16string Folded(const std::u16string& name) {
  // Readme.txt and README.TXT both give README.TXT. The result serves only as a comparison key;
  // entries keep their own spelling.
  std::u16string folded = name;
  for (char16_t& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

bool EntryOrderLess(const std::u16string& a, const std::u16string& b) {
  std::vector<std::u16string> pa = Components(a), pb = Components(b);
  std::u16string file_a = pa.back(), file_b = pb.back();
  pa.pop_back();
  pb.pop_back();
  // An empty directory list is less than any other, so b.txt precedes a\z.txt. Comparing part by
  // part also puts a\x before a-b\x; whole strings would sort the other way, since '-' is below
  // the backslash.
  if (pa != pb) return pa < pb;
  return file_a < file_b;
}

bool GatherPayload(const std::string& folder, const std::string& library, std::vector<PayloadFile>* files,
                   std::string* error) {
  files->clear();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    *error = "payload folder " + Quoted(folder) + " does not exist or is not a folder";
    return false;
  }
  if (library.empty() || library.find('/') != std::string::npos || library == "." || library == "..") {
    *error = "application library " + Quoted(library) + " must be a file name directly in the payload folder";
    return false;
  }

  std::vector<PayloadFile> found;
  std::map<std::u16string, std::string> folded_names;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) {
    *error = "cannot read payload folder " + Quoted(folder) + ": " + ec.message();
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      *error = "cannot read payload folder " + Quoted(folder) + ": " + ec.message();
      return false;
    }
    const fs::path& path = it->path();
    std::string relative = fs::relative(path, folder, ec).generic_string();
    fs::file_status status = fs::status(path, ec);  // follows symbolic links
    if (fs::is_directory(status)) {
      // The walk does not descend into linked folders, so without this error their files would be
      // missing from the container unnoticed. A link to a regular file passes and is carried as
      // the file it points to.
      if (fs::is_symlink(it->symlink_status(ec))) {
        *error = "payload entry " + Quoted(relative) + " is a symbolic link to a folder, which is not carried";
        return false;
      }
      // A real folder gives no entry of its own; the walk visits its files later, and an empty
      // folder leaves no trace.
      continue;
    }
    if (!fs::is_regular_file(status)) {
      *error = "payload entry " + Quoted(relative) + " is not a regular file";
      return false;
    }

    PayloadFile file;
    file.source_path = path.string();
    file.size = fs::file_size(path, ec);
    if (ec) {
      *error = "cannot read " + Quoted(relative) + ": " + ec.message();
      return false;
    }
    std::u16string name;
    if (!utf::ToUtf16(relative, &name)) {
      *error = "payload entry " + Quoted(relative) + " has a name that is not valid UTF-8";
      return false;
    }
    // The slash is tested first, as it is the separator here and also counts as forbidden.
    for (char16_t& c : name) {
      if (c == u'/') {
        c = u'\\';
      } else if (ForbiddenOnWindows(c)) {
        *error = "payload entry " + Quoted(relative) + " has a character that Windows file names cannot hold";
        return false;
      }
    }
    // The limit applies to the whole relative name, and a character above U+FFFF counts as two
    // units.
    if (name.size() > payload::kMaxNameUnits) {
      *error = "payload entry " + Quoted(relative) + " has a name longer than " +
               std::to_string(payload::kMaxNameUnits) + " UTF-16 code units";
      return false;
    }
    // When the key is already present, emplace keeps the earlier entry, which lets the message
    // name both files.
    auto [previous, inserted] = folded_names.emplace(Folded(name), relative);
    if (!inserted) {
      *error = "payload entries " + Quoted(previous->second) + " and " + Quoted(relative) +
               " differ only in letter case and would overwrite each other on Windows";
      return false;
    }
    file.name = std::move(name);
    found.push_back(std::move(file));
  }

  if (found.empty()) {
    *error = "payload folder " + Quoted(folder) + " holds no file";
    return false;
  }
  std::u16string library_name;
  utf::ToUtf16(library, &library_name);
  auto library_entry = std::find_if(found.begin(), found.end(),
                                    [&](const PayloadFile& f) { return f.name == library_name; });
  if (library_entry == found.end()) {
    *error = "application library " + Quoted(library) + " is not in payload folder " + Quoted(folder);
    return false;
  }

  // Copied before the erase, which invalidates the iterator.
  files->push_back(*library_entry);
  found.erase(library_entry);
  // Directory iteration has no specified order, so the sort is what makes the entry order
  // repeatable.
  std::sort(found.begin(), found.end(),
            [](const PayloadFile& a, const PayloadFile& b) { return EntryOrderLess(a.name, b.name); });
  files->insert(files->end(), found.begin(), found.end());
  return true;
}

}  // namespace packer
