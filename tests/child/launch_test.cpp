/*
 * Checks how the launch starts the child, waits for it, passes its exit code on and removes the
 * extraction directory, by swapping system calls in the platform table for fakes or recording
 * pass-throughs. The replacements append to one shared event list, and the tests compare its
 * order, handles and arguments with what they expect. Most tests run on fakes for a child that
 * never exists; the last one starts a real sleeper and sends a control event from a second thread.
 * The fixture clears the recorded state and the process-wide unpacking state before each test, and
 * restores the platform table and the unpacking state afterwards.
 */
#include "child/launch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child/cmdline.h"
#include "extract/dir_template.h"
#include "extract/unpack.h"
#include "platform/windows.h"
#include "tests/support/test_support.h"

namespace {

// --- what the launch did, through the seam ------------------------------------

enum class Op { kGetStdHandle, kCreateProcess, kClose, kWait, kExitCode, kTerminate, kRemove, kAttributes, kSleep,
                kLock, kUnlock };

// The names are looked up by the enumerator's value, so this table must stay in the order of Op,
// with one name for each enumerator; a new operation needs its entry at the same position.
const char* OpName(Op op) {
  static const char* const kNames[] = {"GetStdHandle",       "CreateProcessW", "CloseHandle", "WaitForSingleObject",
                                       "GetExitCodeProcess", "TerminateProcess", "SHFileOperationW",
                                       "GetFileAttributesW", "Sleep",          "AcquireSRWLockExclusive",
                                       "ReleaseSRWLockExclusive"};
  return kNames[static_cast<int>(op)];
}

struct Event {
  Op op;
  HANDLE handle;
  // The meaning depends on the operation: the requested standard handle for GetStdHandle,
  // milliseconds for waits and sleeps, the exit code for a termination, otherwise 0.
  uintptr_t argument;
  bool end;  // operations on the child handle are recorded when they begin and when they end
};

// Also held by the fakes while they append to remove_calls and attribute_paths. It is not
// recursive, so a fake that needs it must call Record first and take the lock afterwards.
std::mutex events_lock;
std::vector<Event> events;

void Record(Op op, HANDLE handle = nullptr, uintptr_t argument = 0, bool end = false) {
  std::lock_guard<std::mutex> hold(events_lock);
  events.push_back(Event{op, handle, argument, end});
}

// Gives copies of the beginnings only, so an operation that a pass-through records twice, at its
// begin and its end, counts once here.
std::vector<Event> Events(Op op) {
  std::lock_guard<std::mutex> hold(events_lock);
  std::vector<Event> found;
  for (const Event& e : events) {
    if (e.op == op && !e.end) found.push_back(e);
  }
  return found;
}

// The beginnings of the operations that are not lock operations, in order.
std::vector<Op> Sequence() {
  std::lock_guard<std::mutex> hold(events_lock);
  std::vector<Op> ops;
  for (const Event& e : events) {
    if (!e.end && e.op != Op::kLock && e.op != Op::kUnlock) ops.push_back(e.op);
  }
  return ops;
}

// Made-up values for the faked process. They are only recorded and compared, and must not reach a
// real system call; CloseHandle and the waits are therefore replaced together with CreateProcessW.
const HANDLE kChild = reinterpret_cast<HANDLE>(0x2220);
const HANDLE kThread = reinterpret_cast<HANDLE>(0x2224);
// Gives each standard handle its own recognisable value from the low byte of its number: input is
// -10, or 0xFFFFFFF6 as a DWORD, and becomes 0x10F6; output becomes 0x10F5 and error 0x10F4. A
// swap of two handles therefore shows.
HANDLE StdHandleFor(DWORD which) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000 + (which & 0xFF))); }

// What CreateProcessW was given.
struct CreateCall {
  std::wstring application;
  // Kept beside the copied text because one test compares the address itself, to see that the
  // launch passes the buffer of OwnModulePath.
  const wchar_t* application_pointer;
  std::wstring command_line;
  LPSECURITY_ATTRIBUTES process_attributes;
  LPSECURITY_ATTRIBUTES thread_attributes;
  BOOL inherit;
  DWORD flags;
  LPVOID environment;
  LPCWSTR directory;
  // A copy of the whole structure, so that it can still be examined after the launch has returned.
  STARTUPINFOW startup;
};
CreateCall create_call;

// The removal as SHFileOperationW saw it.
struct RemoveCall {
  HWND hwnd;
  UINT function;
  std::wstring from;  // up to and including the two closing NULs
  std::wstring to;
  // Tells a null target from an empty one, since the copied text is empty in both cases.
  bool to_null;
  FILEOP_FLAGS flags;
  BOOL aborted;
  LPVOID mappings;
  std::wstring title;
  bool title_null;
};
std::vector<RemoveCall> remove_calls;

RemoveCall Capture(const SHFILEOPSTRUCTW* op) {
  RemoveCall c{};
  c.hwnd = op->hwnd;
  c.function = op->wFunc;
  // The source is a list of paths closed by an empty one, so a single NUL does not end it. The
  // loop copies up to and including the second of two adjacent NULs; the limit of 8192 stops it
  // when that pair never comes. The test of i keeps the look back from reading before the first
  // character.
  for (size_t i = 0; i < 8192; ++i) {
    c.from += op->pFrom[i];
    if (i > 0 && op->pFrom[i] == 0 && op->pFrom[i - 1] == 0) break;
  }
  c.to_null = op->pTo == nullptr;
  if (!c.to_null) c.to = op->pTo;
  c.flags = op->fFlags;
  c.aborted = op->fAnyOperationsAborted;
  c.mappings = op->hNameMappings;
  c.title_null = op->lpszProgressTitle == nullptr;
  if (!c.title_null) c.title = op->lpszProgressTitle;
  return c;
}

// The removal records the call, lets the real one run when asked, and then
// spoils the structure: every later attempt must fill it again.
bool remove_for_real = false;
int WINAPI RecordingRemove(LPSHFILEOPSTRUCTW op) {
  Record(Op::kRemove);
  {
    // Record has already taken and released this mutex, and the block gives it up again before the
    // real removal starts, so the other thread can go on recording while files are being deleted.
    std::lock_guard<std::mutex> hold(events_lock);
    remove_calls.push_back(Capture(op));
  }
  // Without the real removal the answer is still 0, which means success, while the directory
  // stays. A caller that trusted the result instead of looking at the directory would stop after
  // one attempt.
  int result = remove_for_real ? ::SHFileOperationW(op) : 0;
  op->wFunc = FO_COPY;
  op->fFlags = FOF_ALLOWUNDO;
  op->fAnyOperationsAborted = TRUE;
  op->hNameMappings = reinterpret_cast<LPVOID>(0x99);
  op->hwnd = reinterpret_cast<HWND>(0x98);
  return result;
}

std::vector<DWORD> attribute_results;  // for the replaced GetFileAttributesW, in turn; the last one repeats
std::vector<std::wstring> attribute_paths;

// --- the fixture ----------------------------------------------------------------

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    remove_calls.clear();
    attribute_results.clear();
    attribute_paths.clear();
    remove_for_real = false;
    create_call = CreateCall{};
    // These two variables belong to the program and outlive a test. Starting from "not unpacked"
    // and an empty path keeps a directory set by an earlier test from being removed by a later
    // one.
    unpack::started = false;
    dirtemplate::extraction_directory[0] = 0;
    // Replaced for every test of the fixture, so that nothing is deleted unless a test sets
    // remove_for_real.
    platform::Replace(&platform::Operations::SHFileOperationW, RecordingRemove);
    // The unary plus turns the lambda into a plain function pointer, which is possible only
    // without captures; that is why the fakes share their state through globals and static
    // members. The pause is recorded and not slept, so twenty retries cost no time.
    platform::Replace(&platform::Operations::Sleep, +[](DWORD ms) { Record(Op::kSleep, nullptr, ms); });
    platform::Replace(&platform::Operations::AcquireSRWLockExclusive, +[](PSRWLOCK lock) {
      ::AcquireSRWLockExclusive(lock);
      // Recorded after the lock is taken, and the release is recorded before it is given up, so
      // both entries lie within the time the lock is held.
      Record(Op::kLock);
    });
    platform::Replace(&platform::Operations::ReleaseSRWLockExclusive, +[](PSRWLOCK lock) {
      Record(Op::kUnlock);
      ::ReleaseSRWLockExclusive(lock);
    });
  }
  void TearDown() override {
    platform::RestoreAll();
    unpack::started = false;
    dirtemplate::extraction_directory[0] = 0;
  }

  static void SetExtractionDirectory(const std::wstring& path) {
    wcscpy(dirtemplate::extraction_directory, path.c_str());
  }

  // GetFileAttributesW answers from attribute_results.
  static void ReplaceAttributes() {
    platform::Replace(&platform::Operations::GetFileAttributesW, +[](LPCWSTR path) -> DWORD {
      Record(Op::kAttributes);
      std::lock_guard<std::mutex> hold(events_lock);
      attribute_paths.push_back(path);
      // The path just added makes the count at least 1. With two results, calls 1, 2 and 3 read
      // index 0, 1 and 1. A test must supply at least one result, because an empty list would make
      // the subtraction wrap round.
      size_t i = std::min(attribute_paths.size(), attribute_results.size()) - 1;
      return attribute_results[i];
    });
  }

  // A child that never exists: every process operation is recorded and answered
  // here. The exit code the child reports, or none.
  static inline DWORD child_exit_code = 0;
  static inline BOOL exit_code_readable = TRUE;
  // What a wait with a time limit returns, which in these tests is the control handler's wait for
  // the child to end.
  static inline DWORD grace_wait_result = WAIT_OBJECT_0;
  static inline bool control_event_during_wait = false;

  // Sets its four answers back to their defaults at the end, so a test must call this first and
  // choose its own answers afterwards.
  static void ReplaceProcessOperations() {
    platform::Replace(&platform::Operations::GetStdHandle, +[](DWORD which) -> HANDLE {
      Record(Op::kGetStdHandle, nullptr, which);
      return StdHandleFor(which);
    });
    platform::Replace(&platform::Operations::CreateProcessW,
                      +[](LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                          LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags, LPVOID environment,
                          LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) -> BOOL {
                        Record(Op::kCreateProcess);
                        create_call = CreateCall{application != nullptr ? application : L"",
                                                 application,
                                                 command_line != nullptr ? command_line : L"",
                                                 process_attributes,
                                                 thread_attributes,
                                                 inherit,
                                                 flags,
                                                 environment,
                                                 directory,
                                                 *startup};
                        // The launch takes these handles from here, so later closes, waits and
                        // exit code reads can be matched against them.
                        info->hProcess = kChild;
                        info->hThread = kThread;
                        info->dwProcessId = 4321;
                        info->dwThreadId = 4322;
                        return TRUE;
                      });
    platform::Replace(&platform::Operations::CloseHandle, +[](HANDLE h) -> BOOL {
      Record(Op::kClose, h);
      return TRUE;
    });
    platform::Replace(&platform::Operations::WaitForSingleObject, +[](HANDLE h, DWORD ms) -> DWORD {
      Record(Op::kWait, h, ms);
      // The infinite wait is the main thread's. Calling the handler from inside it gives a fixed
      // order without a second thread: the handler's own wait has a time limit, so it takes the
      // other branch and does not call the handler again. A launch that held its exclusive lock
      // across the wait would hang here, since such a lock cannot be taken twice by one thread.
      if (ms == INFINITE) {
        // The control thread arrives while the main thread waits.
        if (control_event_during_wait) EXPECT_FALSE(launch::ControlHandler(CTRL_C_EVENT));
        return WAIT_OBJECT_0;
      }
      return grace_wait_result;
    });
    platform::Replace(&platform::Operations::GetExitCodeProcess, +[](HANDLE h, LPDWORD code) -> BOOL {
      Record(Op::kExitCode, h);
      // The failure leaves the output variable as the caller set it, so the result has to come
      // from the launch's own handling of the failure.
      if (!exit_code_readable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      *code = child_exit_code;
      return TRUE;
    });
    platform::Replace(&platform::Operations::TerminateProcess, +[](HANDLE h, UINT code) -> BOOL {
      Record(Op::kTerminate, h, code);
      return TRUE;
    });
    child_exit_code = 0;
    exit_code_readable = TRUE;
    grace_wait_result = WAIT_OBJECT_0;
    control_event_during_wait = false;
  }
};

bool IsFatalStatus(int code) { return static_cast<unsigned>(code) == 0xC0000409u; }

// --- launch and wait -------------------------------------------------------------

TEST_F(LaunchTest, StartsItsOwnExecutableWithTheBuiltLineAndTheStandardHandles) {
  ReplaceProcessOperations();
  platform::Replace(&platform::Operations::CommandLineToArgvW, +[](LPCWSTR, int* count) -> LPWSTR* {
    // Static, because the array and its texts must outlive this call: the launch reads them after
    // it returns. The first entry stands for the name as typed and must not appear in the built
    // line.
    static std::wstring arguments[] = {L"typed name", L"a b", L"c"};
    static wchar_t* array[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(), nullptr};
    *count = 3;
    return array;
  });
  child_exit_code = 7;
  EXPECT_EQ(launch::LaunchAndWait(), 7u);

  // Asks the system directly, so the expected path does not depend on the function being tested.
  wchar_t own[4096];
  ASSERT_NE(GetModuleFileNameW(nullptr, own, 4096), 0u);
  EXPECT_EQ(create_call.application, own);
  EXPECT_EQ(create_call.application_pointer, cmdline::OwnModulePath());
  EXPECT_EQ(create_call.command_line, test_support::QuoteArgument(own) + L" \"a b\" c");
  EXPECT_EQ(create_call.process_attributes, nullptr);
  EXPECT_EQ(create_call.thread_attributes, nullptr);
  EXPECT_EQ(create_call.inherit, TRUE);
  EXPECT_EQ(create_call.flags, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(create_call.environment, nullptr);
  EXPECT_EQ(create_call.directory, nullptr);

  // Every field zero but the size, the flag and the three handles.
  STARTUPINFOW expected{};
  expected.cb = sizeof expected;
  expected.dwFlags = STARTF_USESTDHANDLES;
  expected.hStdInput = StdHandleFor(STD_INPUT_HANDLE);
  expected.hStdOutput = StdHandleFor(STD_OUTPUT_HANDLE);
  expected.hStdError = StdHandleFor(STD_ERROR_HANDLE);
  EXPECT_EQ(create_call.startup.cb, expected.cb);
  EXPECT_EQ(create_call.startup.dwFlags, expected.dwFlags);
  EXPECT_EQ(create_call.startup.hStdInput, expected.hStdInput);
  EXPECT_EQ(create_call.startup.hStdOutput, expected.hStdOutput);
  EXPECT_EQ(create_call.startup.hStdError, expected.hStdError);
  // The checks above name the field that differs. Comparing all bytes adds the fields not listed,
  // such as the title, the desktop and the reserved ones.
  EXPECT_EQ(memcmp(&create_call.startup, &expected, sizeof expected), 0) << "a field beyond these is set";

  std::vector<Event> std_handles = Events(Op::kGetStdHandle);
  ASSERT_EQ(std_handles.size(), 3u);
  // The fake widened a DWORD when it recorded the argument. Going through DWORD here gives the
  // same 0xFFFFFFF6 and not a sign-extended 64-bit value.
  EXPECT_EQ(std_handles[0].argument, static_cast<uintptr_t>(static_cast<DWORD>(STD_INPUT_HANDLE)));
  EXPECT_EQ(std_handles[1].argument, static_cast<uintptr_t>(static_cast<DWORD>(STD_OUTPUT_HANDLE)));
  EXPECT_EQ(std_handles[2].argument, static_cast<uintptr_t>(static_cast<DWORD>(STD_ERROR_HANDLE)));

  // The thread handle goes at once; the process handle after the exit code.
  const std::vector<Op> expected_sequence = {Op::kGetStdHandle, Op::kGetStdHandle, Op::kGetStdHandle,
                                             Op::kCreateProcess, Op::kClose,       Op::kWait,
                                             Op::kExitCode,      Op::kClose};
  EXPECT_EQ(Sequence(), expected_sequence);
  std::vector<Event> closes = Events(Op::kClose);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].handle, kThread);
  EXPECT_EQ(closes[1].handle, kChild);
  std::vector<Event> waits = Events(Op::kWait);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].handle, kChild);
  EXPECT_EQ(waits[0].argument, static_cast<uintptr_t>(INFINITE));
  EXPECT_EQ(Events(Op::kExitCode)[0].handle, kChild);
  EXPECT_TRUE(remove_calls.empty()) << "unpacking had not started";
}

TEST_F(LaunchTest, ExitCodePassesThroughValueForValue) {
  ReplaceProcessOperations();
  // The values with the top bit set would show a conversion that clips or rejects numbers beyond
  // the range of a signed int.
  for (DWORD code : {DWORD{0}, DWORD{1}, DWORD{2}, DWORD{7}, DWORD{0xC0000005}, DWORD{0xC0000409}, DWORD{0xFFFFFFFF}}) {
    child_exit_code = code;
    EXPECT_EQ(launch::LaunchAndWait(), code);
  }
}

TEST_F(LaunchTest, UnreadableExitCodeGivesOne) {
  ReplaceProcessOperations();
  // A value other than the expected 1, so that a code taken over in spite of the failed read would
  // show.
  child_exit_code = 7;
  exit_code_readable = FALSE;
  EXPECT_EQ(launch::LaunchAndWait(), 1u);
  EXPECT_EQ(Events(Op::kClose).size(), 2u) << "the process handle is closed all the same";
}

// The death test's stderr, matched exactly: every punctuation character escaped.
std::string Exactly(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    // The cast matters for system texts with characters beyond ASCII: ispunct is undefined for the
    // negative values that a signed char can have. As an example, "[Error 2]" becomes "\[Error
    // 2\]", which no longer reads as a character class.
    if (ispunct(static_cast<unsigned char>(c))) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

std::string SystemText(DWORD code) {
  char* text = nullptr;
  // The system allocates the text and stores its address in the variable, hence the cast of a
  // pointer to a pointer, the size of 0 and the LocalFree below. When the lookup fails, the
  // pointer stays null and the result is empty.
  DWORD n = FormatMessageA(0x1300, nullptr, code, 1033, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  // Copied before the buffer is freed. The line end that system messages carry is then cut off,
  // because the expected report has a closing bracket directly after the text.
  std::string result = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  LocalFree(text);
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n')) result.pop_back();
  return result;
}

TEST_F(LaunchTest, FailedStartReportsTheSystemErrorAndLeavesTheDirectory) {
  const std::wstring directory = test_support::ScratchFolderForTest() + L"\\extracted";
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
  SetExtractionDirectory(directory);
  unpack::started = true;
  const std::string text = SystemText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  // On Windows a death test starts this program again and runs the test from its beginning up to
  // this statement, so the set-up above takes place in both processes, while the replacements
  // below exist only in the second. The fake removal ends that process with 77, so any attempt to
  // remove the directory fails the check for exit code 2.
  EXPECT_EXIT(
      {
        platform::Replace(&platform::Operations::CreateProcessW,
                          +[](LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                              LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) -> BOOL {
                            SetLastError(ERROR_FILE_NOT_FOUND);
                            return FALSE;
                          });
        platform::Replace(&platform::Operations::SHFileOperationW, +[](LPSHFILEOPSTRUCTW) -> int { ExitProcess(77); });
        launch::LaunchAndWait();
      },
      ::testing::ExitedWithCode(2), Exactly("Error, couldn't launch child ([Error 2] " + text + ")\n"));
  EXPECT_TRUE(test_support::IsDirectory(directory));
}

// --- cleanup -----------------------------------------------------------------------

TEST_F(LaunchTest, CleanupBeforeUnpackingRemovesNothing) {
  // The fixture has left unpack::started false, and that alone must hold the removal back: the
  // path is set, the folder exists and real removal is switched on, so a wrong attempt would take
  // the file with it.
  const std::wstring directory = test_support::ScratchFolderForTest();
  ASSERT_TRUE(test_support::WriteFileBytes(directory + L"\\kept.txt", {1, 2, 3}));
  SetExtractionDirectory(directory);
  remove_for_real = true;
  launch::Cleanup();
  EXPECT_TRUE(remove_calls.empty());
  EXPECT_TRUE(Events(Op::kSleep).empty());
  EXPECT_TRUE(test_support::PathExists(directory + L"\\kept.txt"));
}

// One real removal of a small tree; its neighbour stays.
TEST_F(LaunchTest, CleanupRemovesTheDirectoryTreeSilentlyInOneAttempt) {
  const std::wstring scratch = test_support::ScratchFolderForTest();
  const std::wstring directory = scratch + L"\\onefile_1_2_3";
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((directory + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(test_support::WriteFileBytes(directory + L"\\app.dll", {1}));
  ASSERT_TRUE(test_support::WriteFileBytes(directory + L"\\sub\\data.bin", {2}));
  // The name begins with the full name of the directory, so a removal that matched by prefix or
  // pattern would take this file too.
  ASSERT_TRUE(test_support::WriteFileBytes(scratch + L"\\onefile_1_2_3.neighbour", {3}));
  SetExtractionDirectory(directory);
  unpack::started = true;
  remove_for_real = true;

  launch::Cleanup();

  ASSERT_EQ(remove_calls.size(), 1u);
  const RemoveCall& c = remove_calls[0];
  EXPECT_EQ(c.hwnd, nullptr);
  EXPECT_EQ(c.function, static_cast<UINT>(FO_DELETE));
  // The NULs are built with a count because a literal would end at its first NUL and add nothing
  // to the expected text.
  EXPECT_EQ(c.from, directory + std::wstring(2, L'\0')) << "one path, ended by two NULs";
  EXPECT_FALSE(c.to_null);
  EXPECT_EQ(c.to, L"");
  EXPECT_EQ(c.flags, 0x0414);
  EXPECT_EQ(c.aborted, FALSE);
  EXPECT_EQ(c.mappings, nullptr);
  EXPECT_FALSE(c.title_null);
  EXPECT_EQ(c.title, L"");
  EXPECT_TRUE(Events(Op::kSleep).empty());
  EXPECT_FALSE(test_support::PathExists(directory));
  EXPECT_TRUE(test_support::PathExists(scratch + L"\\onefile_1_2_3.neighbour"));
}

// A directory that stays: 21 attempts with 20 pauses of 100 ms between them,
// each attempt with the structure filled anew.
TEST_F(LaunchTest, DirectoryThatNeverGoesIsTriedTwentyOneTimes) {
  // Real removal stays off, so each attempt reports success and leaves the folder.
  // GetFileAttributesW is the real one here and sees the folder every time; being unrecorded, it
  // does not appear in the sequence.
  const std::wstring directory = test_support::ScratchFolderForTest();
  SetExtractionDirectory(directory);
  unpack::started = true;

  launch::Cleanup();

  std::vector<Op> expected = {Op::kRemove};
  // One first attempt and 20 pairs of pause and attempt give 41 entries, 21 of them removals. The
  // sequence thus starts and ends with a removal, with no pause after the last.
  for (int i = 0; i < 20; ++i) expected.insert(expected.end(), {Op::kSleep, Op::kRemove});
  EXPECT_EQ(Sequence(), expected);
  ASSERT_EQ(remove_calls.size(), 21u);
  for (const RemoveCall& c : remove_calls) {
    EXPECT_EQ(c.hwnd, nullptr);
    EXPECT_EQ(c.function, static_cast<UINT>(FO_DELETE));
    EXPECT_EQ(c.from, directory + std::wstring(2, L'\0'));
    EXPECT_EQ(c.flags, 0x0414);
    EXPECT_EQ(c.aborted, FALSE);
    EXPECT_EQ(c.mappings, nullptr);
  }
  for (const Event& e : Events(Op::kSleep)) EXPECT_EQ(e.argument, 100u);
  EXPECT_TRUE(test_support::IsDirectory(directory));
}

// The test between attempts: gone when the path is missing or is no directory.
TEST_F(LaunchTest, RetriesStopAsSoonAsTheDirectoryIsGone) {
  struct Case {
    std::vector<DWORD> attributes;
    size_t attempts;
  };
  // A second bit beside the directory bit, so that the launch has to test the bit and may not
  // compare the whole value.
  const DWORD directory_attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE;
  // In the fourth case the first attempt is followed by "still a directory", a pause and a second
  // attempt, after which the path is missing: 2 attempts, 1 pause. INVALID_FILE_ATTRIBUTES has all
  // bits set, the directory bit among them, so a bit test alone would take a missing path for a
  // directory.
  const Case cases[] = {
      {{INVALID_FILE_ATTRIBUTES}, 1},
      {{FILE_ATTRIBUTE_ARCHIVE}, 1},  // a file of that name is not the directory
      {{FILE_ATTRIBUTE_NORMAL}, 1},
      {{directory_attributes, INVALID_FILE_ATTRIBUTES}, 2},
      {{directory_attributes, directory_attributes, directory_attributes, FILE_ATTRIBUTE_READONLY}, 4},
      {{FILE_ATTRIBUTE_DIRECTORY}, 21},
  };
  SetExtractionDirectory(L"C:\\no\\such\\onefile_dir");
  unpack::started = true;
  ReplaceAttributes();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.attributes));
    events.clear();
    remove_calls.clear();
    // The fake picks its answer by the number of paths seen so far, so without this each case
    // would begin with its last result.
    attribute_paths.clear();
    attribute_results = c.attributes;
    launch::Cleanup();
    EXPECT_EQ(remove_calls.size(), c.attempts);
    EXPECT_EQ(Events(Op::kSleep).size(), c.attempts - 1);
    // The directory is looked at after each attempt but the last: 1 attempt gives 1 look, 4 give
    // 4, and 21 give 20, since nothing would follow the final look.
    EXPECT_EQ(attribute_paths.size(), std::min<size_t>(c.attempts, 20));
    for (const std::wstring& path : attribute_paths) EXPECT_EQ(path, L"C:\\no\\such\\onefile_dir");
  }
}

// A control event while the child runs: the child gets 5000 ms, and is ended
// with exit code 0 when it has not ended by then or the wait fails.
TEST_F(LaunchTest, ControlEventEndsAChildThatOutlivesTheGracePeriod) {
  struct Case {
    DWORD grace_result;
    bool terminated;
  };
  // Only a wait that reports the child as ended spares it; running out of time and a failed wait
  // both lead to termination.
  const Case cases[] = {{WAIT_OBJECT_0, false}, {WAIT_TIMEOUT, true}, {WAIT_FAILED, true}};
  ReplaceProcessOperations();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grace_result);
    events.clear();
    grace_wait_result = c.grace_result;
    control_event_during_wait = true;
    child_exit_code = 7;
    launch::LaunchAndWait();

    std::vector<Event> waits = Events(Op::kWait);
    // Entry 0 is the main thread's infinite wait and entry 1 the handler's, because the fake
    // records the outer wait before it calls the handler.
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[1].handle, kChild);
    EXPECT_EQ(waits[1].argument, 5000u);
    std::vector<Event> terminations = Events(Op::kTerminate);
    ASSERT_EQ(terminations.size(), c.terminated ? 1u : 0u);
    if (c.terminated) {
      EXPECT_EQ(terminations[0].handle, kChild);
      EXPECT_EQ(terminations[0].argument, 0u);
    }
    // Only the main thread closes the child handle, once, after its wait.
    std::vector<Event> closes = Events(Op::kClose);
    // The first close is that of the thread handle, which the launch gives up before it waits; an
    // additional close by the handler would make three.
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[1].handle, kChild);
    std::vector<Op> sequence = Sequence();
    EXPECT_EQ(sequence.back(), Op::kClose);
  }
}

// No child is running here, so what remains of the handler's work is the cleanup. The result FALSE
// tells Windows to go on to the next handler, in the end the default one that ends the process.
TEST_F(LaunchTest, ControlHandlerCleansUpForItsFiveEventsOnlyAndNeverClaimsThem) {
  SetExtractionDirectory(L"C:\\no\\such\\onefile_dir");
  unpack::started = true;
  // The path reads as gone after the first attempt, so one cleanup is exactly one removal call and
  // the counts below need no allowance for retries.
  attribute_results = {INVALID_FILE_ATTRIBUTES};
  ReplaceAttributes();
  struct Case {
    DWORD type;
    bool cleans_up;
  };
  // The defined events have the values 0, 1, 2, 5 and 6. The plain numbers cover the gap between
  // them, the first value past them and the largest one.
  const Case cases[] = {{CTRL_C_EVENT, true},       {CTRL_BREAK_EVENT, true}, {CTRL_CLOSE_EVENT, true},
                        {3, false},                 {4, false},               {CTRL_LOGOFF_EVENT, true},
                        {CTRL_SHUTDOWN_EVENT, true}, {7, false},              {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    remove_calls.clear();
    EXPECT_EQ(launch::ControlHandler(c.type), FALSE) << "type " << c.type;
    EXPECT_EQ(remove_calls.size(), c.cleans_up ? 1u : 0u) << "type " << c.type;
  }
}

// --- the overlap of the main thread and the control thread, with a real child --------

std::wstring SleeperPath() {
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring path = own;
  // The sleeper must lie beside the test program: C:\out\tests.exe gives C:\out\child_sleeper.exe.
  // Without a backslash, rfind gives npos, adding 1 wraps to 0, and the bare file name is left.
  return path.substr(0, path.rfind(L'\\') + 1) + L"child_sleeper.exe";
}

// Every operation of the launch runs for real and is recorded as it begins and
// ends; CreateProcessW starts the sleeper in place of this program.
struct Overlap {
  static inline std::wstring sleeper;
  // Not constant, because CreateProcessW may write into the command line it is given.
  static inline std::wstring sleeper_line;
  static inline HANDLE child = nullptr;
  static inline HANDLE created = nullptr;    // set once the child exists
  static inline HANDLE wait_ended = nullptr; // set when the main thread's wait returns
  static inline HANDLE closed = nullptr;     // set when the child handle has just been closed
};

void ReplaceWithRecordingPassThroughs() {
  platform::Replace(&platform::Operations::CreateProcessW,
                    +[](LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags,
                        LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                        LPPROCESS_INFORMATION info) -> BOOL {
                      BOOL ok = ::CreateProcessW(Overlap::sleeper.c_str(), Overlap::sleeper_line.data(), pa, ta,
                                                 inherit, flags, environment, directory, startup, info);
                      // Stored before the event is set, so a control thread released by it finds
                      // the handle. The launch itself has not received the handle yet at that
                      // moment, which makes this the earliest arrival the test can produce.
                      Overlap::child = info->hProcess;
                      Record(Op::kCreateProcess, info->hProcess);
                      SetEvent(Overlap::created);
                      return ok;
                    });
  platform::Replace(&platform::Operations::CloseHandle, +[](HANDLE h) -> BOOL {
    Record(Op::kClose, h);
    BOOL ok = ::CloseHandle(h);
    // Begin and end are recorded separately so that an operation of the other thread that falls
    // between them can be seen in the list.
    Record(Op::kClose, h, 0, true);
    if (h == Overlap::child) {
      SetEvent(Overlap::closed);
      // A real pause: the fixture replaces only the Sleep of the platform table, which the launch
      // uses, and not this direct call.
      Sleep(30);  // the handle is closed but the launch has not yet let go of it
    }
    return ok;
  });
  platform::Replace(&platform::Operations::WaitForSingleObject, +[](HANDLE h, DWORD ms) -> DWORD {
    Record(Op::kWait, h, ms);
    DWORD result = ::WaitForSingleObject(h, ms);
    Record(Op::kWait, h, ms, true);
    // Only the main thread waits without a limit through the table; the handler's wait has one and
    // must not set this event.
    if (ms == INFINITE) {
      SetEvent(Overlap::wait_ended);
      Sleep(30);  // room for the control thread to come first
    }
    return result;
  });
  platform::Replace(&platform::Operations::GetExitCodeProcess, +[](HANDLE h, LPDWORD code) -> BOOL {
    Record(Op::kExitCode, h);
    BOOL ok = ::GetExitCodeProcess(h, code);
    Record(Op::kExitCode, h, 0, true);
    return ok;
  });
  platform::Replace(&platform::Operations::TerminateProcess, +[](HANDLE h, UINT code) -> BOOL {
    Record(Op::kTerminate, h, code);
    BOOL ok = ::TerminateProcess(h, code);
    Record(Op::kTerminate, h, code, true);
    return ok;
  });
}

TEST_F(LaunchTest, ControlEventDuringTheRunClosesTheChildHandleOnceAndNeverUsesItAfterwards) {
  Overlap::sleeper = SleeperPath();
  ASSERT_TRUE(test_support::PathExists(Overlap::sleeper));
  // The sleeper runs for 400 ms and ends with 7. That is long enough for an event 150 ms after the
  // start to meet a running child, and far below the grace period of 5000 ms, so no termination is
  // due.
  Overlap::sleeper_line = test_support::QuoteArgument(Overlap::sleeper) + L" 400 7";
  // Manual-reset events stay set, so the control thread does not miss a signal given before it
  // begins to wait. In return each round has to reset them, or it would start on the signal of the
  // round before.
  Overlap::created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Overlap::wait_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Overlap::closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ReplaceWithRecordingPassThroughs();
  remove_for_real = true;

  // When the control event arrives: as soon as the child exists, while it runs,
  // just as the main thread's wait has returned, and just after the main thread
  // has closed the handle.
  enum class Moment { kAtStart, kWhileRunning, kAsTheWaitEnds, kAsTheHandleCloses };
  const Moment moments[] = {Moment::kAtStart, Moment::kWhileRunning, Moment::kAsTheWaitEnds,
                            Moment::kAsTheHandleCloses};
  int round = 0;
  for (Moment moment : moments) {
    SCOPED_TRACE(round);
    events.clear();
    remove_calls.clear();
    ResetEvent(Overlap::created);
    ResetEvent(Overlap::wait_ended);
    ResetEvent(Overlap::closed);
    const std::wstring scratch = test_support::ScratchFolder(L"LaunchOverlap" + std::to_wstring(round++));
    const std::wstring directory = scratch + L"\\onefile";
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    ASSERT_TRUE(test_support::WriteFileBytes(directory + L"\\app.dll", {1}));
    ASSERT_TRUE(test_support::WriteFileBytes(scratch + L"\\neighbour", {2}));
    SetExtractionDirectory(directory);
    unpack::started = true;

    // Starts as the wrong answer, so a handler result that was never stored fails the check. It is
    // read only after the join.
    BOOL handler_result = TRUE;
    std::thread control([&] {
      HANDLE signal = moment == Moment::kAsTheWaitEnds      ? Overlap::wait_ended
                      : moment == Moment::kAsTheHandleCloses ? Overlap::closed
                                                             : Overlap::created;
      // Called directly and not through the table, so the wait for the signal does not show up
      // among the recorded operations.
      WaitForSingleObject(signal, INFINITE);
      if (moment == Moment::kWhileRunning) Sleep(150);
      handler_result = launch::ControlHandler(CTRL_C_EVENT);
    });
    DWORD exit_code = launch::LaunchAndWait();
    // Both the handler and its cleanup must be over before the events, the removals and the
    // directory are examined.
    control.join();

    EXPECT_EQ(handler_result, FALSE);
    EXPECT_EQ(exit_code, 7u) << "the child ended by itself within the grace period";
    EXPECT_TRUE(Events(Op::kTerminate).empty());

    // Exactly one close of the child handle, and nothing on it once the close began.
    std::lock_guard<std::mutex> hold(events_lock);
    int closes = 0;
    // Starts past the end, so with no close found the second loop does not run and the count
    // reports the failure. The lock is already held here, so Events, which takes it too, must not
    // be called from this point on.
    size_t close_at = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].op == Op::kClose && !events[i].end && events[i].handle == Overlap::child) {
        ++closes;
        close_at = i;
      }
    }
    EXPECT_EQ(closes, 1);
    for (size_t i = close_at + 1; i < events.size(); ++i) {
      const Event& e = events[i];
      // The end of the close itself comes after its beginning and is the one entry on this handle
      // that may follow.
      bool own_close_end = e.op == Op::kClose && e.end;
      EXPECT_FALSE(e.handle == Overlap::child && !own_close_end)
          << OpName(e.op) << (e.end ? " ended" : " began") << " on the child handle after its close";
    }
    // Both cleanups removed; the second found nothing left and did no harm.
    EXPECT_EQ(remove_calls.size(), 2u);
    EXPECT_FALSE(test_support::PathExists(directory));
    EXPECT_TRUE(test_support::PathExists(scratch + L"\\neighbour"));
  }
  // Direct calls, so they do not pass through the recording CloseHandle, which is still installed
  // until TearDown.
  CloseHandle(Overlap::created);
  CloseHandle(Overlap::wait_ended);
  CloseHandle(Overlap::closed);
}

}  // namespace
