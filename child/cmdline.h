// The child's command line: the launcher's own arguments, argument 0 replaced
// by the launcher's module path, quoted again by the standard Windows rules.
#pragma once

#include <stddef.h>

namespace cmdline {

inline constexpr size_t kCommandLineCapacity = 32768;  // terminator included
inline constexpr size_t kModulePathCapacity = 4096;

// The running executable's path as GetModuleFileNameW reports it, filled on
// first use; the fatal exit when the call fails or the path does not fit.
const wchar_t* OwnModulePath();

// Builds the command line into its process-wide buffer and returns it. Empty
// arguments contribute only their separating blank. A text of more than 32767
// characters ends the process through the fatal exit.
wchar_t* Build();

}  // namespace cmdline
