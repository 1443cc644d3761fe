// The per-launcher sources that the build generates: the payload object (the
// container in read-only data, with the build strings) and the resource script.
#pragma once

#include <string>

namespace packer {

inline constexpr char kDefaultTemplate[] = "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
inline constexpr char kDefaultCompany[] = "Vespra Software";
inline constexpr char kDefaultProduct[] = "Vespra onefile application";
inline constexpr char kDefaultVersion[] = "1.0.0.0";

struct BuildStrings {
  std::string directory_template;
  std::string company;
  std::string product;
  std::string version;  // A.B.C.D
  std::string description;
  std::string internal_name;      // e.g. "tarnok"
  std::string original_filename;  // e.g. "tarnok.exe"
  std::string manifest_path;      // resource files, build-machine paths
  std::string icon_path;          // empty: no icon
  std::string copyright_year;
};

// Checks a version text of four numbers 0..65535 separated by dots.
bool ParseVersion(const std::string& text, unsigned (&parts)[4]);

// Assembler source that defines the container (by .incbin of container_path),
// its total length, and the build strings as UTF-16 arrays.
bool WritePayloadSource(const std::string& container_path, const BuildStrings& strings, const std::string& output,
                        std::string* error);

// windres source with the manifest, the version block and the optional icon.
bool WriteResourceScript(const BuildStrings& strings, const std::string& output, std::string* error);

}  // namespace packer
