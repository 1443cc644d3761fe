#include "tests/e2e/e2e_support.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace e2e {
namespace {

std::vector<wchar_t> EnvironmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
  std::vector<std::wstring> entries;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* p = current; *p != 0; p += wcslen(p) + 1) entries.emplace_back(p);
  FreeEnvironmentStringsW(current);
  for (const auto& [name, value] : changes) {
    std::wstring prefix = name + L"=";
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::wstring& e) {
                                   return e.size() >= prefix.size() &&
                                          _wcsnicmp(e.c_str(), prefix.c_str(), prefix.size()) == 0;
                                 }),
                  entries.end());
    if (!value.empty()) entries.push_back(prefix + value);
  }
  std::vector<wchar_t> block;
  for (const std::wstring& e : entries) {
    block.insert(block.end(), e.begin(), e.end());
    block.push_back(0);
  }
  block.push_back(0);
  return block;
}

void Drain(HANDLE pipe, std::string* text) {
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) text->append(chunk, got);
}

}  // namespace

Outcome Run(const Program& program) {
  Outcome outcome;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write, in_read, in_write;
  CreatePipe(&out_read, &out_write, &inherit, 0);
  CreatePipe(&err_read, &err_write, &inherit, 0);
  CreatePipe(&in_read, &in_write, &inherit, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  CloseHandle(in_write);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  std::vector<wchar_t> environment = EnvironmentBlock(program.environment);
  std::wstring command = program.command_line;
  auto start = std::chrono::steady_clock::now();
  outcome.started =
      CreateProcessW(program.application.empty() ? nullptr : program.application.c_str(), command.data(), nullptr,
                     nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, environment.data(),
                     program.current_directory.empty() ? nullptr : program.current_directory.c_str(), &startup,
                     &process) != FALSE;
  DWORD create_error = GetLastError();
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(in_read);
  if (!outcome.started) {
    outcome.err = "CreateProcessW failed with " + std::to_string(create_error);
    CloseHandle(out_read);
    CloseHandle(err_read);
    return outcome;
  }
  outcome.process_id = process.dwProcessId;

  // The readers end when every process holding a pipe's write end has closed it.
  // They are detached and own their text, so that a grandchild that keeps a
  // pipe open makes the test fail instead of hanging it.
  struct Texts {
    std::string out, err;
    HANDLE done[2];
  };
  auto* texts = new Texts;
  texts->done[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  texts->done[1] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread([texts, out_read] {
    Drain(out_read, &texts->out);
    CloseHandle(out_read);
    SetEvent(texts->done[0]);
  }).detach();
  std::thread([texts, err_read] {
    Drain(err_read, &texts->err);
    CloseHandle(err_read);
    SetEvent(texts->done[1]);
  }).detach();

  if (WaitForSingleObject(process.hProcess, program.timeout_ms) != WAIT_OBJECT_0) {
    outcome.timed_out = true;
    TerminateProcess(process.hProcess, 0xDEAD);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  GetExitCodeProcess(process.hProcess, &outcome.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  outcome.pipes_closed = WaitForMultipleObjects(2, texts->done, TRUE, 5000) == WAIT_OBJECT_0;
  outcome.pipes_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (outcome.pipes_closed) {
    outcome.out = texts->out;
    outcome.err = texts->err;
    CloseHandle(texts->done[0]);
    CloseHandle(texts->done[1]);
    delete texts;
  }  // else the readers still use it: left to them for the rest of the run
  return outcome;
}

std::map<std::string, std::string> ParseReport(const std::string& out) {
  std::map<std::string, std::string> report;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t equals = line.find('=');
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
  LocalFree(text);
  while (!system_text.empty() && (system_text.back() == '\r' || system_text.back() == '\n')) system_text.pop_back();
  return message + " ([Error " + std::to_string(static_cast<long>(static_cast<int>(code))) + "] " + system_text +
         ")\n";
}

}  // namespace e2e
