// Helpers of the end-to-end tests: running a launcher with an application name
// of its own choosing, and reading the probe application's report.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct Program {
  std::wstring application;   // CreateProcessW's application name; empty: found from the command line
  std::wstring command_line;
  std::vector<std::pair<std::wstring, std::wstring>> environment;  // an empty value removes a variable
  std::wstring current_directory;                                   // empty: this process's
  DWORD timeout_ms = 20000;   // the program is ended after this and timed_out is set
};

struct Outcome {
  bool started = false;
  bool timed_out = false;
  DWORD process_id = 0;
  DWORD exit_code = 0;
  std::string out;            // standard output, as the program wrote it
  std::string err;            // standard error
  double seconds = 0;         // from the start until the process ended
  double pipes_seconds = 0;   // from the start until every writer had closed both pipes
  bool pipes_closed = false;  // within 5 s after the process ended
};

// Runs a program with standard output and error on pipes and an empty pipe as
// standard input, and waits for it and for its pipes.
Outcome Run(const Program& program);

// The probe's "key=value" lines; a later line with the same key wins.
std::map<std::string, std::string> ParseReport(const std::string& out);

// The text with every CR LF turned into LF: the runtime library's text mode
// writes a line feed to a pipe as CR LF.
std::string WithLineFeeds(const std::string& text);

// The line that the launcher prints for a system error, built here from the
// system's own English text for the code.
std::string SystemErrorLine(const std::string& message, DWORD code);

}  // namespace e2e
