// Every kernel32/shell32 operation the launcher uses, listed once.
//
// The operations live in one process-wide table of typed function pointers that
// starts out pointing at the real functions. Production code calls them as
// platform::Name(...), with the real signature. Tests replace single entries to
// make an operation fail or to count its calls, and restore the whole table
// afterwards; nothing else touches the table.
#pragma once

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <type_traits>

// X(name): one entry per operation, named exactly as the Windows function.
#define VESPRA_PLATFORM_OPERATIONS(X) \
  X(GetEnvironmentVariableW)          \
  X(SetEnvironmentVariableW)          \
  X(GetCurrentProcessId)              \
  X(GetCurrentProcess)                \
  X(GetSystemTimeAsFileTime)          \
  X(QueryPerformanceCounter)          \
  X(GetModuleFileNameW)               \
  X(OpenProcess)                      \
  X(K32GetModuleFileNameExW)          \
  X(GetModuleHandleA)                 \
  X(GetProcAddress)                   \
  X(CreateFileW)                      \
  X(GetShortPathNameW)                \
  X(GetFullPathNameW)                 \
  X(GetTempPathW)                     \
  X(SHGetFolderPathW)                 \
  X(CreateDirectoryW)                 \
  X(WriteFile)                        \
  X(CloseHandle)                      \
  X(GetLastError)                     \
  X(GetCommandLineW)                  \
  X(CommandLineToArgvW)               \
  X(CreateProcessW)                   \
  X(WaitForSingleObject)              \
  X(GetExitCodeProcess)               \
  X(TerminateProcess)                 \
  X(SHFileOperationW)                 \
  X(GetFileAttributesW)               \
  X(Sleep)                            \
  X(SetConsoleCtrlHandler)            \
  X(SetDllDirectoryW)                 \
  X(AddDllDirectory)                  \
  X(LoadLibraryExW)                   \
  X(AttachConsole)                    \
  X(GetStdHandle)                     \
  X(SetStdHandle)                     \
  X(GetConsoleMode)                   \
  X(SetConsoleMode)                   \
  X(AcquireSRWLockExclusive)          \
  X(ReleaseSRWLockExclusive)          \
  X(FormatMessageA)                   \
  X(IsProcessorFeaturePresent)

namespace platform {

struct Operations {
#define VESPRA_PLATFORM_MEMBER(name) decltype(&::name) name;
  VESPRA_PLATFORM_OPERATIONS(VESPRA_PLATFORM_MEMBER)
#undef VESPRA_PLATFORM_MEMBER
};

// The live table. Only the operation functions below and the test interface read
// or write it.
extern Operations table;

namespace detail {
template <typename Fn>
struct Forward;
template <typename R, typename... A>
struct Forward<R (*)(A...)> {
  template <R (*Operations::*entry)(A...)>
  static R Call(A... args) {
    return (table.*entry)(args...);
  }
};
}  // namespace detail

// platform::CreateFileW(...) and so on: the same signature as the real function,
// dispatched through the table. (FormatMessageA's format attribute does not
// carry over to a function pointer type; GCC says so for every use.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define VESPRA_PLATFORM_FORWARD(name)                                 \
  inline constexpr auto name =                                        \
      &detail::Forward<decltype(Operations::name)>::template Call<&Operations::name>;
VESPRA_PLATFORM_OPERATIONS(VESPRA_PLATFORM_FORWARD)
#undef VESPRA_PLATFORM_FORWARD
#pragma GCC diagnostic pop

// Test interface: replace one entry, keeping its real signature.
//   platform::Replace(&platform::Operations::CreateDirectoryW, +[](LPCWSTR, LPSECURITY_ATTRIBUTES) -> BOOL { ... });
template <typename Fn>
void Replace(Fn Operations::*entry, std::type_identity_t<Fn> replacement) {
  table.*entry = replacement;
}

// Test interface: point every entry back at the real function.
void RestoreAll();

}  // namespace platform
