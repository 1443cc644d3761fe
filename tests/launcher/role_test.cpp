#include "launcher/role.h"

#include <gtest/gtest.h>

#include <string>

#include "extract/ownpath.h"
#include "platform/windows.h"
#include "tests/support/test_support.h"

namespace {

const wchar_t kParent[] = L"VESPRA_ONEFILE_PARENT";

std::wstring OwnPid() { return std::to_wstring(GetCurrentProcessId()); }

class RoleTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::RestoreAll(); }
};

// A twenty-digit number that a conversion wider than wcstol, cut to 32 bits,
// would turn into this process's id.
std::wstring TwentyDigitsWrappingToOwnPid() {
  unsigned long long n = 2328306437ULL * 4294967296ULL + GetCurrentProcessId();
  std::wstring text = std::to_wstring(n);
  EXPECT_EQ(text.size(), 20u);
  return text;
}

TEST_F(RoleTest, NoVariableGivesTheParentRole) {
  test_support::ScopedVariable parent(kParent, nullptr);
  EXPECT_EQ(role::Decide(), nullptr);
}

// The values are built around this process's id, which would give the child
// role if the check let them through.
TEST_F(RoleTest, ValuesThatAreNotExactlyANumberGiveTheParentRole) {
  const std::wstring pid = OwnPid();
  const std::wstring values[] = {
      L"",                            // empty counts as absent
      L"abc",                         // letters only
      pid + L"abc",                   // digits followed by letters
      pid + L" ",                     // a trailing blank
      pid + L".0",                    // not an integer
      L"0x" + pid,                    // not decimal
      TwentyDigitsWrappingToOwnPid(), // beyond the range of wcstol
      L"99999999999999999999",        // twenty nines
  };
  for (const std::wstring& value : values) {
    test_support::ScopedVariable parent(kParent, value.c_str());
    EXPECT_EQ(role::Decide(), nullptr) << "value '" << test_support::Narrow(value) << "'";
  }
}

// The role keeps the variable's value as a copy of its own.
TEST_F(RoleTest, OwnProcessIdGivesTheChildRole) {
  const std::wstring pid = OwnPid();
  test_support::ScopedVariable parent(kParent, pid.c_str());
  const wchar_t* kept = role::Decide();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::wstring(kept), pid);
  SetEnvironmentVariableW(kParent, L"changed");
  EXPECT_EQ(std::wstring(kept), pid);
}

// wcstol skips leading white space and takes a sign; the value names this
// process either way.
TEST_F(RoleTest, LeadingBlanksOrASignStillNameTheRunningProcess) {
  const std::wstring pid = OwnPid();
  const std::wstring values[] = {L" " + pid, L"\t" + pid, L"+" + pid, L"  +" + pid, L"0" + pid};
  for (const std::wstring& value : values) {
    test_support::ScopedVariable parent(kParent, value.c_str());
    const wchar_t* kept = role::Decide();
    ASSERT_NE(kept, nullptr) << "value '" << test_support::Narrow(value) << "'";
    EXPECT_EQ(std::wstring(kept), value);
  }
}

std::wstring HelperPath() {
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring path = own;
  return path.substr(0, path.rfind(L'\\') + 1) + L"launcher_helper.exe";
}

TEST_F(RoleTest, RunningProcessOfAnotherExecutableGivesTheParentRole) {
  std::wstring command_line = L"\"" + HelperPath() + L"\" sleep 20000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process));
  // The helper's image path must be readable, or the case would prove nothing.
  wchar_t image[MAX_PATH];
  for (int i = 0; i < 100 && K32GetModuleFileNameExW(process.hProcess, nullptr, image, MAX_PATH) == 0; ++i) Sleep(20);
  EXPECT_NE(K32GetModuleFileNameExW(process.hProcess, nullptr, image, MAX_PATH), 0u);

  const std::wstring pid = std::to_wstring(process.dwProcessId);
  {
    test_support::ScopedVariable parent(kParent, pid.c_str());
    EXPECT_EQ(role::Decide(), nullptr);
  }
  TerminateProcess(process.hProcess, 0);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

TEST_F(RoleTest, ProcessIdThatDoesNotExistGivesTheParentRole) {
  DWORD pid = 0x7FFFFFF0;
  HANDLE open = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_EQ(open, nullptr) << "process " << pid << " exists here";
  const std::wstring value = std::to_wstring(pid);
  test_support::ScopedVariable parent(kParent, value.c_str());
  EXPECT_EQ(role::Decide(), nullptr);
}

// The peer is reported with the launcher's own path, or with the same path in
// another letter case in its file name (the directory part goes through the
// short form, which Wine gives in the case on disk). CreateFileW fails, so the
// final path keeps the text as reported.
struct Peer {
  static inline std::wstring image;
  static inline DWORD opened_pid;
  static inline DWORD opened_access;
  static inline BOOL opened_inherit;
  static inline int closes_of_peer;
  static inline int other_closes;
};
const HANDLE kPeerHandle = reinterpret_cast<HANDLE>(0x7A10);

void ReplacePeer(const std::wstring& image) {
  Peer::image = image;
  Peer::opened_pid = 0;
  Peer::closes_of_peer = Peer::other_closes = 0;
  platform::Replace(&platform::Operations::OpenProcess, +[](DWORD access, BOOL inherit, DWORD pid) -> HANDLE {
    Peer::opened_access = access;
    Peer::opened_inherit = inherit;
    Peer::opened_pid = pid;
    return kPeerHandle;
  });
  platform::Replace(&platform::Operations::K32GetModuleFileNameExW,
                    +[](HANDLE process, HMODULE module, LPWSTR out, DWORD size) -> DWORD {
                      if (process != kPeerHandle || module != nullptr || size != 2048) return 0;
                      wcscpy(out, Peer::image.c_str());
                      return static_cast<DWORD>(Peer::image.size());
                    });
  platform::Replace(&platform::Operations::CreateFileW,
                    +[](LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) -> HANDLE {
                      SetLastError(ERROR_ACCESS_DENIED);
                      return INVALID_HANDLE_VALUE;
                    });
  platform::Replace(&platform::Operations::CloseHandle, +[](HANDLE h) -> BOOL {
    if (h == kPeerHandle) {
      ++Peer::closes_of_peer;
      return TRUE;
    }
    ++Peer::other_closes;
    return ::CloseHandle(h);
  });
}

TEST_F(RoleTest, PeerPathDifferingOnlyInLetterCaseGivesTheParentRole) {
  // The own resolved path is taken with the real operations, before the seam.
  const std::wstring own = ownpath::Get(ownpath::kResolved);
  const size_t name_start = own.rfind(L'\\') + 1;
  std::wstring other_case = own;
  for (size_t i = name_start; i < other_case.size(); ++i) other_case[i] = towupper(other_case[i]);
  ASSERT_NE(other_case, own);

  const std::wstring value = L"4242";
  test_support::ScopedVariable parent(kParent, value.c_str());

  ReplacePeer(own);
  const wchar_t* same = role::Decide();
  EXPECT_NE(same, nullptr) << "the same path must give the child role";
  EXPECT_EQ(Peer::opened_pid, 4242u);
  EXPECT_EQ(Peer::opened_access, static_cast<DWORD>(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ));
  EXPECT_EQ(Peer::opened_inherit, FALSE);
  EXPECT_EQ(Peer::closes_of_peer, 1);

  ReplacePeer(other_case);
  EXPECT_EQ(role::Decide(), nullptr) << test_support::Narrow(other_case);
  EXPECT_EQ(Peer::closes_of_peer, 1);
}

// A peer whose image path cannot be read is not the launcher; its handle is
// still closed.
TEST_F(RoleTest, UnreadablePeerPathGivesTheParentRoleAndClosesTheHandle) {
  ownpath::Get(ownpath::kResolved);
  test_support::ScopedVariable parent(kParent, L"4242");
  ReplacePeer(L"");
  platform::Replace(&platform::Operations::K32GetModuleFileNameExW,
                    +[](HANDLE, HMODULE, LPWSTR, DWORD) -> DWORD { return 0; });
  EXPECT_EQ(role::Decide(), nullptr);
  EXPECT_EQ(Peer::closes_of_peer, 1);
}

}  // namespace
