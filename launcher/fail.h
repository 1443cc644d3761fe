// Failure reporting: one line of text and exit code 2, or the fatal exit.
//
// Every message the launcher prints goes through here. None of these functions
// returns, and none releases anything: the process simply ends.
#pragma once

#include <windows.h>

namespace fail {

// The message and a line feed on standard output; exit code 2.
[[noreturn]] void Plain(const char* message);

// "<message> ([Error <code>] <system text>)" on standard error; exit code 2.
// The code is the caller's GetLastError() value, printed as a signed 32-bit number.
[[noreturn]] void WithSystemError(const char* message, DWORD code);

// "Error, failed to open '<path>' for writing." on standard error; exit code 2.
[[noreturn]] void OnTargetFile(const wchar_t* target_path);

// "Error, couldn't runtime expand spec '<template>'." on standard error, then
// the fatal exit.
[[noreturn]] void OnTemplate(const wchar_t* template_text);

// The end for overflowing buffers and impossible states. Prints nothing, flushes
// nothing: the fail-fast service (status 0xC0000409) where the system has it,
// else exit code 3. msvcrt's abort() would show a runtime-error text first.
[[noreturn]] void Fatal();

// The system-error line without ending the process; the exit is the caller's.
// Kept apart so that the trimming of the system text can be tested.
void WriteSystemErrorLine(const char* message, DWORD code);

}  // namespace fail
