// Helpers of the end-to-end tests: running a launcher, and reading the probe
// application's report.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace e2e {

// A launcher run: the command line and how to start it.
struct Program : test_support::RunOptions {
  Program() { timeout_ms = 20000; }
  std::wstring command_line;
};
using Outcome = test_support::RunResult;

inline Outcome Run(const Program& program) { return test_support::Run(program.command_line, program); }

// The probe's "key=value" lines; a later line with the same key wins.
std::map<std::string, std::string> ParseReport(const std::string& out);

// The text with every CR LF turned into LF: the runtime library's text mode
// writes a line feed to a pipe as CR LF.
std::string WithLineFeeds(const std::string& text);

// The line that the launcher prints for a system error, built here from the
// system's own English text for the code.
std::string SystemErrorLine(const std::string& message, DWORD code);

}  // namespace e2e
