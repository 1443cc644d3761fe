// vespra-pack: the build-machine side of making a launcher.
//
//   vespra-pack pack PAYLOAD_DIR --library NAME --output CONTAINER
//                    [--level N] [--window-log N] [--threads N] [--progress]
//                    (--threads: zstd worker threads, default one per core; 0 for none)
//   vespra-pack source --container CONTAINER --output FILE.S [STRINGS]
//   vespra-pack resources --output FILE.rc --manifest FILE --name NAME [--icon FILE.ico] [STRINGS]
//     STRINGS: [--settings FILE] [--template TEXT] [--company TEXT] [--product TEXT]
//              [--version A.B.C.D] [--description TEXT]; options win over the
//              file's "key=value" lines, which win over the defaults
//   vespra-pack list EXECUTABLE_OR_CONTAINER
//
// Errors are one line on standard error; the exit code is then 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "container.h"
#include "generated_sources.h"
#include "payload_files.h"
#include "utf.h"

namespace {

int Fail(const std::string& message) {
  fprintf(stderr, "vespra-pack: error: %s\n", message.c_str());
  return 2;
}

// --name value pairs after the positional arguments; flags listed in
// boolean_flags take no value.
bool ParseOptions(int argc, char** argv, int first, std::vector<std::string>* positional,
                  std::map<std::string, std::string>* options, const std::vector<std::string>& boolean_flags,
                  std::string* error) {
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      bool flag = false;
      for (const std::string& b : boolean_flags) flag = flag || b == arg;
      if (flag) {
        (*options)[arg] = "1";
      } else if (i + 1 < argc) {
        (*options)[arg] = argv[++i];
      } else {
        *error = "option " + arg + " needs a value";
        return false;
      }
    } else {
      positional->push_back(arg);
    }
  }
  return true;
}

bool Required(const std::map<std::string, std::string>& options, const char* name, std::string* value,
              std::string* error) {
  auto it = options.find(name);
  if (it == options.end()) {
    *error = std::string("missing ") + name;
    return false;
  }
  *value = it->second;
  return true;
}

bool Number(const std::map<std::string, std::string>& options, const char* name, int* value, std::string* error) {
  auto it = options.find(name);
  if (it == options.end()) return true;
  char* end = nullptr;
  long n = strtol(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end != 0 || n < -1000 || n > 1000) {
    *error = std::string(name) + " needs a number, not '" + it->second + "'";
    return false;
  }
  *value = static_cast<int>(n);
  return true;
}

int Pack(int argc, char** argv) {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::string error, library, output;
  packer::PackOptions pack;
  // Several workers still write one frame, of the same size within a hair.
  pack.threads = static_cast<int>(std::thread::hardware_concurrency());
  if (!ParseOptions(argc, argv, 2, &positional, &options, {"--progress"}, &error)) return Fail(error);
  if (positional.size() != 1) return Fail("pack takes one payload folder");
  if (!Required(options, "--library", &library, &error) || !Required(options, "--output", &output, &error) ||
      !Number(options, "--level", &pack.level, &error) || !Number(options, "--window-log", &pack.window_log, &error) ||
      !Number(options, "--threads", &pack.threads, &error)) {
    return Fail(error);
  }
  pack.progress = options.count("--progress") > 0;
  std::vector<packer::PayloadFile> files;
  if (!packer::GatherPayload(positional[0], library, &files, &error)) return Fail(error);
  packer::PackResult result;
  if (!packer::WriteContainer(files, output, pack, &result, &error)) return Fail(error);
  return 0;
}

// The build strings: options given on the command line, else the lines
// "key=value" of a --settings file (UTF-8; for texts that a build system would
// mangle), else the defaults.
bool Strings(const std::map<std::string, std::string>& options, packer::BuildStrings* s, std::string* error) {
  std::map<std::string, std::string> values = {
      {"template", packer::kDefaultTemplate}, {"company", packer::kDefaultCompany},
      {"product", packer::kDefaultProduct},   {"version", packer::kDefaultVersion},
  };
  auto file = options.find("--settings");
  if (file != options.end()) {
    std::ifstream in(file->second, std::ios::binary);
    if (!in) {
      *error = "cannot read settings file '" + file->second + "'";
      return false;
    }
    std::string line;
    while (std::getline(in, line)) {
      size_t equals = line.find('=');
      if (line.empty()) continue;
      if (equals == std::string::npos) {
        *error = "settings file '" + file->second + "' has a line without '=': " + line;
        return false;
      }
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  for (const char* key : {"template", "company", "product", "version", "description", "name", "manifest", "icon"}) {
    auto it = options.find(std::string("--") + key);
    if (it != options.end()) values[key] = it->second;
  }
  s->directory_template = values["template"];
  s->company = values["company"];
  s->product = values["product"];
  s->version = values["version"];
  s->description = values.count("description") ? values["description"] : s->product;
  s->internal_name = values["name"];
  s->original_filename = s->internal_name + ".exe";
  s->manifest_path = values["manifest"];
  s->icon_path = values["icon"];
  time_t now = time(nullptr);
  s->copyright_year = std::to_string(1900 + gmtime(&now)->tm_year);
  unsigned parts[4];
  if (!packer::ParseVersion(s->version, parts)) {
    *error = "version '" + s->version + "' is not of the form A.B.C.D with numbers up to 65535";
    return false;
  }
  return true;
}

int Source(int argc, char** argv) {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::string error, container, output;
  packer::BuildStrings strings;
  if (!ParseOptions(argc, argv, 2, &positional, &options, {}, &error) ||
      !Required(options, "--container", &container, &error) || !Required(options, "--output", &output, &error) ||
      !Strings(options, &strings, &error) || !packer::WritePayloadSource(container, strings, output, &error)) {
    return Fail(error);
  }
  return 0;
}

int Resources(int argc, char** argv) {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::string error, output, ignored;
  packer::BuildStrings strings;
  if (!ParseOptions(argc, argv, 2, &positional, &options, {}, &error) ||
      !Required(options, "--output", &output, &error) || !Required(options, "--manifest", &ignored, &error) ||
      !Required(options, "--name", &ignored, &error) || !Strings(options, &strings, &error) ||
      !packer::WriteResourceScript(strings, output, &error)) {
    return Fail(error);
  }
  return 0;
}

int List(int argc, char** argv) {
  if (argc != 3) return Fail("list takes one executable");
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) return Fail(std::string("cannot read '") + argv[2] + "': " + std::strerror(errno));
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string error;
  size_t offset = 0, length = image.size();
  // A bare container lists too; an executable has it in its read-only data.
  bool bare = image.size() >= 3 && image[0] == 'Q' && image[1] == 'V' && image[2] == 'Y';
  if (!bare && !packer::FindContainerInImage(image, &offset, &length, &error)) {
    return Fail(std::string("'") + argv[2] + "': " + error);
  }
  std::vector<packer::ListedEntry> entries;
  if (!packer::ReadContainer(image.data() + offset, length, &entries, &error)) {
    return Fail(std::string("'") + argv[2] + "': " + error);
  }
  for (const packer::ListedEntry& e : entries) {
    printf("%12llu  %s\n", static_cast<unsigned long long>(e.size), utf::ToUtf8(e.name).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "pack") return Pack(argc, argv);
  if (command == "source") return Source(argc, argv);
  if (command == "resources") return Resources(argc, argv);
  if (command == "list") return List(argc, argv);
  return Fail("usage: vespra-pack pack|source|resources|list ... (see the comment at the top of tools/packer/main.cpp)");
}
