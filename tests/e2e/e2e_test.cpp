// End-to-end tests: real launchers with small payloads, run as a user would
// run them, checked through what a user sees: output, the 32-bit exit code,
// and the extraction directory before, during (from the probe application's
// report) and after the run. Every run points TMP and TEMP at a fresh scratch
// folder, so that the extraction directory lands where the test looks.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/support/test_support.h"

namespace {

using test_support::Narrow;
using test_support::Widen;

const std::wstring kBin = E2E_BIN_DIR;
const std::wstring kData = E2E_DATA_DIR;

std::wstring LauncherPath(const std::wstring& name) { return kBin + L"\\" + name + L".exe"; }

class E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = test_support::ScratchFolderForTest();
    temp_ = scratch_ + L"\\tmp";
    ASSERT_TRUE(CreateDirectoryW(temp_.c_str(), nullptr));
  }

  // Runs a launcher by its full path with the given arguments (each quoted by
  // the standard rules) and variables, TMP and TEMP pointing at the scratch
  // folder.
  e2e::Outcome RunLauncher(const std::wstring& name, const std::vector<std::wstring>& arguments = {},
                           std::vector<std::pair<std::wstring, std::wstring>> environment = {}) {
    e2e::Program program;
    program.command_line = test_support::QuoteArgument(LauncherPath(name));
    for (const std::wstring& argument : arguments) program.command_line += L" " + test_support::QuoteArgument(argument);
    program.environment = WithTemp(std::move(environment));
    return e2e::Run(program);
  }

  std::vector<std::pair<std::wstring, std::wstring>> WithTemp(
      std::vector<std::pair<std::wstring, std::wstring>> environment) const {
    environment.emplace_back(L"TMP", temp_);
    environment.emplace_back(L"TEMP", temp_);
    return environment;
  }

  // What the launchers left in the temporary folder.
  std::vector<std::wstring> TempEntries() const { return test_support::ListFolder(temp_); }

  std::string TempUtf8() const { return Narrow(temp_); }

  std::wstring scratch_;
  std::wstring temp_;
};

// "onefile_<pid>_<six digits>_<11 characters>" directly under the scratch TMP,
// from the template {TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}.
void ExpectExtractionDirectory(const std::string& directory, const std::string& temp, DWORD launcher_pid,
                               const std::map<std::string, std::string>& report) {
  std::string expected = temp + "\\onefile_" + std::to_string(launcher_pid) + "_" + report.at("time_us") + "_" +
                         report.at("random");
  EXPECT_EQ(directory, expected);
  EXPECT_EQ(report.at("time_us").size(), 6u);
  EXPECT_EQ(report.at("random").size(), 11u);
}

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('\\')); }

// --- exit codes ----------------------------------------------------------------------

TEST_F(E2e, ChildExitCodePassesThroughAndDirectoryIsRemoved) {
  struct Case {
    const wchar_t* action;
    const wchar_t* code;
    DWORD expected;
  };
  const Case cases[] = {
      {L"exit", L"0", 0},
      {L"exit", L"3", 3},
      {L"exit", L"7", 7},
      {L"exit", L"255", 255},
      {L"exit", L"0x12345678", 0x12345678u},
      {L"return", L"42", 42},  // run_code returns instead of ending the process
      {L"crash", L"", 0xC0000005u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(std::wstring(c.action) + L" " + c.code));
    e2e::Outcome run = RunLauncher(L"e2e_probe", {}, {{L"PROBE_ACTION", c.action}, {L"PROBE_EXIT", c.code}});
    ASSERT_TRUE(run.started) << run.err;
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, c.expected);
    EXPECT_TRUE(TempEntries().empty());
  }
}

// --- arguments and published variables -----------------------------------------------------------

TEST_F(E2e, ArgumentsReachTheApplicationAndArgv0IsPublishedAsGiven) {
  const std::vector<std::wstring> arguments = {
      L"plain",
      L"two words",
      L"",
      L"tab\there",
      L"say \"hi\"",
      L"x\"y",
      L"C:\\Program Files\\",
      L"C:\\dir\\",
      L"a\\\\\"b",
      L"back\\slash inside",
      L"",
      L"\u00fcn\u00efc\u00f6de \u2713",
      L"\U0001F600",
      L"last",
  };
  // The user's argument 0 is relative and has no extension: CreateProcessW gets
  // the launcher through its application name, in the launcher's own folder.
  e2e::Program program;
  program.application = LauncherPath(L"e2e_probe");
  program.command_line = L"e2e_probe";
  for (const std::wstring& argument : arguments) program.command_line += L" " + test_support::QuoteArgument(argument);
  program.current_directory = kBin;
  program.environment = WithTemp({{L"PROBE_ACTION", L"report"}});
  e2e::Outcome run = e2e::Run(program);
  ASSERT_TRUE(run.started) << run.err;
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  std::map<std::string, std::string> report = e2e::ParseReport(run.out);

  std::vector<std::string> expected = {Narrow(LauncherPath(L"e2e_probe"))};
  for (const std::wstring& argument : arguments) {
    if (!argument.empty()) expected.push_back(Narrow(argument));  // empty arguments are dropped
  }
  ASSERT_EQ(report["argc"], std::to_string(expected.size())) << run.out;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report["argv[" + std::to_string(i) + "]"], expected[i]) << "argument " << i;
  }
  EXPECT_EQ(report["original_argv0"], "e2e_probe");
  EXPECT_EQ(report["directory"], Narrow(kBin));
  // The application took both variables and removed them.
  EXPECT_EQ(report["directory_after"], "gone");
  EXPECT_EQ(report["original_argv0_after"], "gone");
}

// --- the extraction directory --------------------------------------------------------------

TEST_F(E2e, ExtractionDirectoryExistsWhileTheChildRunsAndIsGoneAfterwards) {
  ASSERT_TRUE(TempEntries().empty());
  e2e::Outcome run = RunLauncher(L"e2e_probe", {}, {{L"PROBE_ACTION", L"report"}});
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  std::map<std::string, std::string> report = e2e::ParseReport(run.out);
  EXPECT_EQ(report["extraction_exists"], "yes");
  EXPECT_EQ(report["parent"], std::to_string(run.process_id));
  std::string library = report["library"];
  EXPECT_EQ(library.substr(library.rfind('\\') + 1), "probe.dll");
  ExpectExtractionDirectory(DirectoryOf(library), TempUtf8(), run.process_id, report);
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(E2e, PayloadTreeUnpacksByteForByte) {
  std::wstring copy = scratch_ + L"\\copy";
  e2e::Outcome run = RunLauncher(L"e2e_probe", {}, {{L"PROBE_ACTION", L"copy"}, {L"PROBE_COPY_TO", copy}});
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  ASSERT_EQ(e2e::ParseReport(run.out)["copied"], "yes");

  std::wstring source = kData + L"\\probe";
  std::vector<std::wstring> files = test_support::ListTree(source);
  // The tree the fixture generator wrote, and the library the build staged.
  ASSERT_EQ(files, (std::vector<std::wstring>{L"big.bin", L"d1\\d2\\d3\\deep.txt", L"d1\\mid.txt", L"empty.txt",
                                              L"probe.dll", L"top.txt", L"\u00fcn\u00ef\\\u540d\u524d.txt"}));
  EXPECT_EQ(test_support::ListTree(copy), files);
  for (const std::wstring& file : files) {
    SCOPED_TRACE(Narrow(file));
    std::vector<uint8_t> unpacked = test_support::ReadFileBytes(copy + L"\\" + file);
    std::vector<uint8_t> original = test_support::ReadFileBytes(source + L"\\" + file);
    EXPECT_EQ(unpacked.size(), original.size());
    EXPECT_TRUE(unpacked == original);
  }
  EXPECT_TRUE(test_support::ReadFileBytes(copy + L"\\empty.txt").empty());
  EXPECT_EQ(test_support::ReadFileBytes(copy + L"\\big.bin").size(), 0x20000u + 0x1235u);
  EXPECT_TRUE(TempEntries().empty());
}

// --- failures ---------------------------------------------------------------------------------

TEST_F(E2e, ApplicationLibraryFailuresReportExitTwoAndRemoveTheDirectory) {
  struct Case {
    const wchar_t* launcher;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {L"e2e_no_run_code", "Error, DLL entry point not found.\n", ""},
      // The text file's load fails as a bad image, the import of a DLL that is
      // nowhere on the search path as a missing module: e2e_missing_dep.dll lies
      // beside the launcher and in the current directory, which the search leaves out.
      {L"e2e_not_dll", "", e2e::SystemErrorLine("Error, load DLL.", ERROR_BAD_EXE_FORMAT)},
      {L"e2e_needs_missing", "", e2e::SystemErrorLine("Error, load DLL.", ERROR_MOD_NOT_FOUND)},
  };
  ASSERT_TRUE(test_support::PathExists(kBin + L"\\e2e_missing_dep.dll"));
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.launcher));
    e2e::Program program;
    program.command_line = test_support::QuoteArgument(LauncherPath(c.launcher));
    program.current_directory = kBin;
    program.environment = WithTemp({{L"PATH", kBin + L";C:\\windows\\system32;C:\\windows"}});
    e2e::Outcome run = e2e::Run(program);
    ASSERT_TRUE(run.started) << run.err;
    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_EQ(e2e::WithLineFeeds(run.out), c.out);
    EXPECT_EQ(e2e::WithLineFeeds(run.err), c.err);
    EXPECT_TRUE(TempEntries().empty());
  }
}

TEST_F(E2e, DamagedHeaderIsReportedBeforeAnythingIsWritten) {
  e2e::Outcome run = RunLauncher(L"e2e_bad_header");
  EXPECT_EQ(run.exit_code, 2u);
  EXPECT_EQ(e2e::WithLineFeeds(run.out), "Error, couldn't find attached data header.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(E2e, PayloadWithoutEntriesEndsTheChildWithoutAnotherLauncher) {
  // A child that carried on as a parent would start launcher after launcher:
  // the run would not end, and the message would come more than once.
  e2e::Outcome run = RunLauncher(L"e2e_terminator_only");
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 2u);
  EXPECT_EQ(e2e::WithLineFeeds(run.out), "Error, attached data holds no application library.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(E2e, DirectoryInTheWayOfAFileNamesTheTargetAndKeepsEarlierEntries) {
  e2e::Outcome run = RunLauncher(L"e2e_dir_in_way");
  EXPECT_EQ(run.exit_code, 2u);
  std::vector<std::wstring> left = TempEntries();
  ASSERT_EQ(left.size(), 1u);
  std::wstring directory = temp_ + L"\\" + left[0];
  EXPECT_EQ(e2e::WithLineFeeds(run.err), "Error, failed to open '" + Narrow(directory) + "\\d' for writing.\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(test_support::ReadFileBytes(directory + L"\\app.dll").size(), 300u);
  std::vector<uint8_t> written = test_support::ReadFileBytes(directory + L"\\d\\f.txt");
  EXPECT_EQ(std::string(written.begin(), written.end()), "written before the failure\n");
  EXPECT_TRUE(test_support::IsDirectory(directory + L"\\d"));
}

// --- the role decision --------------------------------------------------------------------------

TEST_F(E2e, ParentVariableThatNamesNoRunningParentGivesANormalRun) {
  constexpr DWORD kNoSuchProcess = 4000000;
  ASSERT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, kNoSuchProcess), nullptr);
  const std::wstring values[] = {
      L"garbage",
      L"12abc",
      L"99999999999999999999",                 // beyond the range of a long
      std::to_wstring(kNoSuchProcess),
      std::to_wstring(GetCurrentProcessId()),  // a running process of another program
  };
  for (const std::wstring& value : values) {
    SCOPED_TRACE(Narrow(value));
    // Inherited values of the generated fields must not be used either.
    e2e::Outcome run = RunLauncher(L"e2e_probe", {},
                                   {{L"PROBE_ACTION", L"report"},
                                    {L"VESPRA_ONEFILE_PARENT", value},
                                    {L"VESPRA_ONEFILE_TIME_US", L"000000"},
                                    {L"VESPRA_ONEFILE_RANDOM", L"inheritedXY"}});
    ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
    std::map<std::string, std::string> report = e2e::ParseReport(run.out);
    EXPECT_EQ(report["parent"], std::to_string(run.process_id));
    EXPECT_NE(report["time_us"], "000000");
    EXPECT_NE(report["random"], "inheritedXY");
    EXPECT_EQ(report["extraction_exists"], "yes");
    ExpectExtractionDirectory(DirectoryOf(report["library"]), TempUtf8(), run.process_id, report);
    EXPECT_TRUE(TempEntries().empty());
  }
}

TEST_F(E2e, LauncherStartedFromTheApplicationTakesTheChildRoleAndUnpacksNothing) {
  e2e::Outcome run = RunLauncher(L"e2e_probe", {},
                                 {{L"PROBE_ACTION", L"relaunch"},
                                  {L"PROBE_DELETE", L"d1\\mid.txt"},
                                  {L"PROBE_EXIT", L"4"},
                                  {L"PROBE_NESTED_EXIT", L"9"}});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 4u) << run.out << run.err;
  std::map<std::string, std::string> report = e2e::ParseReport(run.out);
  EXPECT_EQ(report["deleted"], "yes");
  // The nested launcher ran the application from the same directory, and
  // wrote nothing: the deleted file stayed missing.
  EXPECT_EQ(report["nested.library"], report["library"]);
  EXPECT_EQ(report["nested.extraction_exists"], "yes");
  EXPECT_EQ(report["deleted_still_missing"], "yes");
  EXPECT_EQ(report["nested_exit"], "0x00000009");
  EXPECT_EQ(report["nested.parent"], std::to_string(run.process_id));
  EXPECT_EQ(report["nested.argv[1]"], "nested");
  // A parent role would have published both variables again.
  EXPECT_EQ(report["nested.directory"], "(absent)");
  EXPECT_EQ(report["nested.original_argv0"], "(absent)");
  EXPECT_TRUE(TempEntries().empty());
}

// --- removal of the directory ----------------------------------------------------------------

// Ends the holder that the probe started, or waits for it to end by itself.
void StopHolder(const std::map<std::string, std::string>& report, bool terminate) {
  auto found = report.find("holder_pid");
  if (found == report.end()) return;
  HANDLE holder = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(found->second)));
  if (holder == nullptr) return;
  if (terminate) TerminateProcess(holder, 0);
  WaitForSingleObject(holder, 15000);
  CloseHandle(holder);
}

TEST_F(E2e, FileHeldOpenKeepsTheDirectoryForAboutTwoSeconds) {
  // The holder keeps big.bin open for longer than the launcher retries.
  e2e::Outcome run = RunLauncher(L"e2e_probe", {},
                                 {{L"PROBE_ACTION", L"hold"},
                                  {L"PROBE_HOLDER", E2E_HOLDER},
                                  {L"PROBE_HOLD_FILE", L"big.bin"},
                                  {L"PROBE_HOLD_MS", L"7000"},
                                  {L"PROBE_EXIT", L"5"}});
  std::map<std::string, std::string> report = e2e::ParseReport(run.out);
  ASSERT_EQ(report["holding"], "yes") << run.out << run.err;
  EXPECT_EQ(run.exit_code, 5u);
  // 20 pauses of 100 ms between 21 attempts, then the launcher gives up
  // without waiting for the holder.
  EXPECT_GE(run.seconds, 2.0);
  EXPECT_LT(run.seconds, 6.5);
  // The holder got none of the launcher's pipes.
  EXPECT_TRUE(run.pipes_closed);
  EXPECT_LT(run.pipes_seconds - run.seconds, 1.0);
  std::vector<std::wstring> left = TempEntries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(test_support::PathExists(temp_ + L"\\" + left[0] + L"\\big.bin"));
  StopHolder(report, true);
}

TEST_F(E2e, FileReleasedWithinTheRetriesLetsTheDirectoryGo) {
  e2e::Outcome run = RunLauncher(L"e2e_probe", {},
                                 {{L"PROBE_ACTION", L"hold"},
                                  {L"PROBE_HOLDER", E2E_HOLDER},
                                  {L"PROBE_HOLD_FILE", L"d1\\d2\\d3\\deep.txt"},
                                  {L"PROBE_HOLD_MS", L"800"}});
  std::map<std::string, std::string> report = e2e::ParseReport(run.out);
  ASSERT_EQ(report["holding"], "yes") << run.out << run.err;
  EXPECT_EQ(run.exit_code, 0u);
  // The directory could not go before the holder let go of the file.
  EXPECT_GE(run.seconds, 0.8);
  StopHolder(report, false);
  EXPECT_TRUE(TempEntries().empty());
}

// --- many at once ---------------------------------------------------------------------------

TEST_F(E2e, TwentyLaunchersAtOnceGetTheirOwnDirectories) {
  constexpr int kCount = 20;
  std::vector<e2e::Outcome> runs(kCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([this, i, &runs] {
      runs[i] = RunLauncher(L"e2e_probe", {}, {{L"PROBE_ACTION", L"report"}, {L"PROBE_EXIT", std::to_wstring(10 + i)}});
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> directories;
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(runs[i].timed_out);
    EXPECT_EQ(runs[i].exit_code, static_cast<DWORD>(10 + i)) << runs[i].err;
    std::map<std::string, std::string> report = e2e::ParseReport(runs[i].out);
    EXPECT_EQ(report["extraction_exists"], "yes");
    directories.insert(DirectoryOf(report["library"]));
  }
  EXPECT_EQ(directories.size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(TempEntries().empty());
}

}  // namespace
