// Starting the child, waiting for it, and removing the extraction directory.
#pragma once

#include <windows.h>

namespace launch {

inline constexpr DWORD kChildGraceMs = 5000;
inline constexpr int kRemovalRetries = 20;
inline constexpr DWORD kRemovalPauseMs = 100;

// Starts the launcher's own executable with the child command line and the
// standard handles, waits without a time limit, runs the cleanup and returns the
// child's exit code (1 when it cannot be read). Does not return when the child
// cannot be started.
DWORD LaunchAndWait();

// Ends a child that is still running after a grace period, then removes the
// extraction directory if unpacking has started. Safe to run from the main
// thread and the console control thread at once, and more than once.
void Cleanup();

// The console control handler: the cleanup for Ctrl+C, Ctrl+Break, close,
// logoff and shutdown. Returns FALSE so that the default handling follows.
BOOL WINAPI ControlHandler(DWORD control_type);

}  // namespace launch
