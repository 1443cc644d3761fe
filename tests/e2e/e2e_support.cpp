/*
 * Splits a probe's printed report into keys and values and builds the text a launcher should
 * print, so that tests can compare plain strings. The functions share no state.
 */
#include "tests/e2e/e2e_support.h"

namespace e2e {

std::map<std::string, std::string> ParseReport(const std::string& out) {
  std::map<std::string, std::string> report;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t equals = line.find('=');
    // The first equals sign splits the line, so a=b=c gives key a and value b=c; a line without
    // one is skipped.
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return report;
}

std::string WithLineFeeds(const std::string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result += text[i];
  }
  return result;
}

std::string SystemErrorLine(const std::string& message, DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
                           nullptr, code, 1033, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string system_text = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  // FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate the text; after a failure the pointer
  // is still null, which LocalFree accepts.
  LocalFree(text);
  while (!system_text.empty() && (system_text.back() == '\r' || system_text.back() == '\n')) system_text.pop_back();
  // Going through int prints 0xC0000005 as -1073741819.
  return message + " ([Error " + std::to_string(static_cast<long>(static_cast<int>(code))) + "] " + system_text +
         ")\n";
}

}  // namespace e2e
