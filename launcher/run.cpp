/*
 * Runs the launcher in one of two roles. The parent stores its process id in the environment,
 * names the extraction directory, unpacks the payload there and returns the result of
 * LaunchAndWait. The child expands the same template, reads just the first entry's name, loads
 * that library and returns what its run_code returns. The environment ties the two together, so
 * the parent has to set its variables before it expands the template.
 */
#include "launcher/run.h"

#include <stdlib.h>
#include <wchar.h>

#include "child/launch.h"
#include "extract/dir_template.h"
#include "extract/ownpath.h"
#include "extract/unpack.h"
#include "launcher/env.h"
#include "launcher/fail.h"
#include "launcher/role.h"
#include "launcher/settings.h"
#include "launcher/text.h"
#include "payload/reader.h"
#include "platform/windows.h"

namespace run {
namespace {

using RunCode = int (*)(int argc, wchar_t** argv, const wchar_t* library_path);

constexpr size_t kLauncherDirectoryCapacity = 4097;
wchar_t launcher_directory[kLauncherDirectoryCapacity];

void NameExtractionDirectory() {
  bool expanded = dirtemplate::Expand(dirtemplate::extraction_directory, vespra_directory_template,
                                      dirtemplate::kExtractionDirectoryCapacity);
  // Also runs after a failed expansion, on the text up to the failure. If that cannot be made
  // absolute, the fatal exit comes before the template message.
  dirtemplate::MakeExtractionDirectoryAbsolute();
  if (!expanded) fail::OnTemplate(vespra_directory_template);
}

void SetParentVariables() {
  // Values inherited from an outer launcher would otherwise be reused by the template's fields.
  env::Remove(env::kStart);
  env::Remove(env::kTimeUs);
  env::Remove(env::kRandom);
  wchar_t pid[env::kProcessIdTextCapacity];
  env::OwnProcessIdText(pid);
  env::Set(env::kParent, pid);
}

// VESPRA_ONEFILE_DIRECTORY: the directory that holds the launcher's executable.
void PublishLauncherDirectory() {
  text::Copy(launcher_directory, ownpath::Get(ownpath::kUnresolved), kLauncherDirectoryCapacity);
  // "C:\apps\tool.exe" becomes "C:\apps".
  if (wchar_t* last_backslash = wcsrchr(launcher_directory, L'\\')) *last_backslash = 0;
  env::Set(env::kDirectory, launcher_directory);
}

int RunParent() {
  SetParentVariables();
  NameExtractionDirectory();
  if (!platform::SetConsoleCtrlHandler(launch::ControlHandler, TRUE)) {
    fail::Plain("Error, failed to register signal handler.");
  }
  payload::Open();
  unpack::Run(false);
  payload::Close();
  PublishLauncherDirectory();
  if (__argc < 1 || __wargv == nullptr || __wargv[0] == nullptr) fail::Fatal();
  env::Set(env::kOriginalArgv0, __wargv[0]);
  return static_cast<int>(launch::LaunchAndWait());
}

int RunChild() {
  NameExtractionDirectory();
  payload::Open();
  unpack::Run(true);
  // Never carry on as a parent: that would start yet another launcher.
  if (unpack::application_library_path[0] == 0) {
    fail::Plain("Error, attached data holds no application library.");
  }
  // AddDllDirectory requires an absolute path, and the directory is searched only because
  // LOAD_LIBRARY_SEARCH_USER_DIRS is passed below.
  platform::AddDllDirectory(dirtemplate::extraction_directory);
  HMODULE library = platform::LoadLibraryExW(
      unpack::application_library_path, nullptr,
      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    // Read at once, before another call can replace it.
    DWORD error = platform::GetLastError();
    fail::WithSystemError("Error, load DLL.", error);
  }
  auto run_code = reinterpret_cast<RunCode>(reinterpret_cast<void*>(platform::GetProcAddress(library, "run_code")));
  if (run_code == nullptr) fail::Plain("Error, DLL entry point not found.");
  return run_code(__argc, __wargv, unpack::application_library_path);
}

}  // namespace

int Main() {
  // No DLL is ever looked up in the current directory.
  platform::SetDllDirectoryW(L"");
  // The decision has to come before RunParent puts this process's own id in the parent variable;
  // after that, the launcher would be compared with itself.
  return role::Decide() != nullptr ? RunChild() : RunParent();
}

}  // namespace run
