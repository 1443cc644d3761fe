// The vespra-onefile front end, run as a user runs it.
//
// Environment (set by CTest): VESPRA_FRONTEND_BUILD_DIR, the front end's build
// folder for these tests; VESPRA_SAMPLE_PAYLOAD, a staged sample application
// folder; VESPRA_WINE_RUN, the build's Wine wrapper; VESPRA_PLAIN_EXE, a Windows
// program that carries no payload.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the vespra-onefile front end through a shell and checks its exit code, its two output
// streams and the files it leaves behind. SetUp gives each test a fresh folder in root_.
// FrontEndCommand quotes the arguments and hands them to Shell, which captures the streams in
// files under that folder and returns everything as a Result. The tests cover refused input, a
// missing build tool, a full build whose result is listed and, where Wine is available, started,
// and listing files that carry no container.
struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Single quotes stop the shell from interpreting anything inside. An embedded quote closes the
// string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A file that cannot be opened reads as an empty string. Binary mode matters because the tests
// also search a whole executable image with this.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("VESPRA_FRONTEND_BUILD_DIR").empty() || Env("VESPRA_SAMPLE_PAYLOAD").empty()) {
      // The skip returns from SetUp here, so root_ stays empty and TearDown has nothing to remove.
      GTEST_SKIP() << "run through CTest, which names the build folders";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep tests that run in parallel out of each other's folders.
    root_ = fs::temp_directory_path() / ("vespra-frontend-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs a shell command line with the front end's build folder set.
  Result Shell(const std::string& command, const std::string& environment = "") {
    // Each call overwrites the capture files of the one before; earlier Results keep their own
    // copies of the text.
    fs::path out = root_ / "stdout", err = root_ / "stderr";
    // The environment text goes in unquoted as shell assignments before the command, so callers
    // must quote the values themselves. The assignments hold for this one command only.
    std::string line = "VESPRA_FRONTEND_BUILD_DIR=" + Quote(Env("VESPRA_FRONTEND_BUILD_DIR")) + " " + environment +
                       " " + command + " >" + Quote(out.string()) + " 2>" + Quote(err.string());
    Result r;
    int status = system(line.c_str());
    // system() returns a wait status, not the exit code, so the code has to be extracted. A shell
    // that did not exit normally, or a failed system() call, gives -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  Result FrontEndCommand(const std::vector<std::string>& arguments, const std::string& environment = "") {
    // The slash in this path means the shell does not search PATH for the front end, so a test can
    // replace PATH and still start it.
    std::string command = Quote(std::string(VESPRA_SOURCE_DIR) + "/vespra-onefile");
    for (const std::string& a : arguments) command += " " + Quote(a);
    return Shell(command, environment);
  }

  fs::path root_;
};

TEST_F(FrontEnd, BadInputFailsWithOneLineAndLeavesNoOutput) {
  fs::create_directories(root_ / "empty");
  fs::create_directories(root_ / "app" / "sub");
  // The library sits one level down, so asking for plain "lib.dll" names a file that exists in the
  // payload but not at its top.
  std::ofstream(root_ / "app" / "sub" / "lib.dll") << "x";
  std::ofstream(root_ / "app" / "readme.txt") << "x";
  fs::create_directories(root_ / "out-is-a-folder.exe");
  std::string app = (root_ / "app").string(), out = (root_ / "out.exe").string();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string expected;  // a part of the one line
    std::string output;    // must not exist afterwards
  } cases[] = {
      {"missing folder", {"build", (root_ / "nowhere").string(), "--library", "a.dll", "--output", out},
       "payload folder '" + (root_ / "nowhere").string() + "' does not exist", out},
      {"empty folder", {"build", (root_ / "empty").string(), "--library", "a.dll", "--output", out}, "holds no file",
       out},
      {"missing library", {"build", app, "--library", "lib.dll", "--output", out},
       "application library 'lib.dll' is not in payload folder", out},
      {"output folder missing", {"build", app, "--library", "readme.txt", "--output", (root_ / "no/o.exe").string()},
       "cannot write '" + (root_ / "no/o.exe").string() + "'", (root_ / "no/o.exe").string()},
      {"output is a folder", {"build", app, "--library", "readme.txt", "--output", (root_ / "out-is-a-folder.exe").string()},
       "is a folder", ""},
      {"bad version", {"build", app, "--library", "readme.txt", "--output", out, "--version", "1.2"},
       "version '1.2' is not of the form A.B.C.D", out},
      {"no library option", {"build", app, "--output", out}, "--library", out},
      {"unknown option", {"build", app, "--library", "readme.txt", "--output", out, "--colour"}, "unknown option", out},
  };
  for (const Case& c : cases) {
    Result r = FrontEndCommand(c.arguments);
    EXPECT_EQ(r.exit_code, 2) << c.what;
    // Position 0 means the message must start with this prefix; with the single newline required
    // below, nothing else may reach stderr.
    EXPECT_EQ(r.err.find("vespra-onefile: error: "), 0u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
    // The folder case leaves output empty because its path exists from the start; the check after
    // the loop covers it instead.
    if (!c.output.empty()) EXPECT_FALSE(fs::exists(c.output)) << c.what;
  }
  EXPECT_TRUE(fs::is_empty(root_ / "out-is-a-folder.exe"));
}

TEST_F(FrontEnd, NamesAMissingDependencyAndTheCommandThatInstallsIt) {
  // A PATH with every program but cmake.
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      // The first directory to offer a name wins, as in a PATH search. This also skips repeats
      // where /bin is a link to /usr/bin.
      if (name == "cmake" || fs::exists(bin / name)) continue;
      fs::create_symlink(entry.path(), bin / name, ec);
    }
  }
  std::ofstream(root_ / "lib.dll") << "x";
  Result r = FrontEndCommand({"build", root_.string(), "--library", "lib.dll", "--output", (root_ / "o.exe").string()},
                             "PATH=" + Quote(bin.string()));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("missing dependency: cmake"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("./vespra-onefile demo"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root_ / "o.exe"));
}

TEST_F(FrontEnd, BuildsAWorkingLauncherAndListsItsEntries) {
  fs::path app = root_ / "app";
  fs::copy(Env("VESPRA_SAMPLE_PAYLOAD"), app, fs::copy_options::recursive);
  // The space in the name exercises quoting, and the file lies beside the payload folder so that
  // it never becomes part of it.
  fs::path exe = root_ / "My App.exe";
  // The semicolon, double quotes, backslash and braces are characters that a shell or CMake could
  // split or alter on the way to the image.
  Result built = FrontEndCommand({"build", app.string(), "--library", "sampleapp.dll", "--output", exe.string(),
                                  "--console", "--template", "{TEMP}\\fe_{PID}_{RANDOM}", "--company", "Acme; Sons",
                                  "--product", "Widget \"Pro\"", "--version", "4.3.2.1", "--description", "A test"});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  ASSERT_TRUE(fs::is_regular_file(exe));
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
  }

  Result listed = FrontEndCommand({"list", exe.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits at newlines, moving start past each one; text after the last newline is dropped.
  for (size_t nl; (nl = listed.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(listed.out.substr(start, nl - start));
  }
  ASSERT_FALSE(lines.empty());
  // The application library must be the first entry listed.
  EXPECT_NE(lines[0].find("  sampleapp.dll"), std::string::npos) << listed.out;
  // The expected size comes from the staged file, so the sample's text can change without touching
  // this check.
  std::string greeting = Slurp(app / "data" / "greeting.txt");
  EXPECT_NE(listed.out.find(std::to_string(greeting.size()) + "  data\\greeting.txt"), std::string::npos)
      << listed.out;

  // The version block holds the texts as given (UTF-16 in the image).
  std::string image = Slurp(exe);
  // Adds a zero byte after each character, so "4.3" becomes 34 00 2E 00 33 00. This matches
  // UTF-16LE for ASCII text only.
  auto wide = [](const std::string& s) {
    std::string w;
    for (char c : s) w += std::string{c, '\0'};
    return w;
  };
  EXPECT_NE(image.find(wide("Acme; Sons")), std::string::npos);
  EXPECT_NE(image.find(wide("Widget \"Pro\"")), std::string::npos);
  EXPECT_NE(image.find(wide("4.3.2.1")), std::string::npos);

  // The build, listing and version checks have already run by this point; only the launch is left
  // out.
  if (Env("VESPRA_WINE_RUN").empty()) GTEST_SKIP() << "no Wine wrapper named: the launcher was not run";
  // The code 5 differs from success and from the front end's own error code 2, so it shows that
  // the application's exit code came through the launcher.
  Result ran = Shell(Quote(Env("VESPRA_WINE_RUN")) + " " + Quote(exe.string()) + " --exit 5");
  EXPECT_EQ(ran.exit_code, 5) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("greeting: Hello from the sample application"), std::string::npos) << ran.out;
  // Only the fixed part of the folder template can be matched, since the process id and random
  // parts change with each run.
  EXPECT_NE(ran.out.find("\\fe_"), std::string::npos) << ran.out;
}

TEST_F(FrontEnd, ListRefusesFilesWithoutAContainer) {
  std::ofstream(root_ / "plain.txt") << "not an executable";
  Result r = FrontEndCommand({"list", (root_ / "plain.txt").string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("not a Windows executable"), std::string::npos) << r.err;
  if (!Env("VESPRA_PLAIN_EXE").empty()) {
    Result plain = FrontEndCommand({"list", Env("VESPRA_PLAIN_EXE")});
    EXPECT_EQ(plain.exit_code, 2);
    EXPECT_NE(plain.err.find("no payload container in this executable"), std::string::npos) << plain.err;
  }
  Result missing = FrontEndCommand({"list", (root_ / "missing.exe").string()});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
}

}  // namespace
