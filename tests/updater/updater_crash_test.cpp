// Every state a crash can leave. An update of a small package is stopped
// right after each of the steps that change the disk (its undo's included),
// and the recovery after it is stopped after each of its own steps in turn,
// until the folder is whole again: after every stop each target is its old
// file whole or its new file whole, and the main program is there; at the
// end the folder is the old version or the new one, whole, with nothing of
// the update's own left. The update and the recovery run in a process of
// their own, which ends itself at the chosen step (update_job_runner), the
// shipped build's in the 32-bit stage; the folder is then checked from here.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "job/UpdateJob.h"
#include "base/PathText.h"
#include "base/Sha256.h"
#include "tests/support/Files.h"
#include "tests/support/PackageFacts.h"
#include "tests/support/ProgramPaths.h"
#include "tests/support/SteppedFileSystem.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr DWORD kStopped = CSteppedFileSystem::kStoppedExitCode;

std::wstring Runner() { return TAVRO_PROGRAM(UPDATE_JOB_RUNNER); }
std::wstring Updater() { return TAVRO_PROGRAM(TAVROUPDATE); }
// The proxy DLL that this process keeps loaded: always the x86_64 build's.
std::wstring Proxy() { return WithBackslashes(TAVRO_PROGRAM_STANDIN_PROXY); }

bool IsWorkName(const std::wstring& path) {
  const std::wstring name = path.substr(path.find_last_of(L'\\', path.size() - 2) + 1);
  return name.compare(0, 4, L"~tav") == 0 || name == L"TavroUpdate.journal";
}

// What the version of an install folder is: every file and folder but the
// updater, its log and the update's own work files.
TreeSnapshot VersionOf(const std::wstring& folder) {
  TreeSnapshot tree = SnapshotTree(folder);
  for (auto it = tree.begin(); it != tree.end();) {
    const bool own = it->first == L"TavroUpdate.exe" || it->first == L"TavroUpdate.log" || IsWorkName(it->first);
    it = own ? tree.erase(it) : std::next(it);
  }
  return tree;
}

// The files Windows deletes at its next start.
std::wstring PendingDeletes() {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                      &opened) != ERROR_SUCCESS)
    return L"";
  UniqueRegKey key(opened);
  std::vector<wchar_t> value(1 << 20);
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key.Get(), L"PendingFileRenameOperations", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(value.data()), &bytes) != ERROR_SUCCESS)
    return L"";
  return std::wstring(value.data(), bytes / sizeof(wchar_t));
}

struct Scenario {
  const char* name;
  const wchar_t* package;
  bool held;  // held.txt is held open without delete sharing throughout: the update is undone
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class CrashPointTest : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override { ASSERT_TRUE(m_root.IsValid()); }
  void TearDown() override {
    m_held.Reset();
    for (HMODULE module : m_loaded) ::FreeLibrary(module);
  }

  // The old version: the main program, a file the package changes, one it
  // brings unchanged, the proxy DLL (kept loaded by this process where asked),
  // a file of the user's, and the updater itself; and the release record of
  // two files that the package drops, one in a folder that goes with it.
  void MakeOldVersion(const std::wstring& folder, bool load) {
    ASSERT_TRUE(CreateDirectories(folder + L"\\gone"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\dropped.txt", "old dropped"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\gone\\gone.txt", "old gone"));
    std::string record = "TavroRelease 1\nproduct Tavro\nversion 1.0.0.0\n";
    for (const char* name : {"dropped.txt", "gone/gone.txt"}) {
      const std::string content = name[0] == 'd' ? "old dropped" : "old gone";
      CSha256 sha256;
      sha256.Update(content.data(), static_cast<DWORD>(content.size()));
      record += "file " + sha256.FinishHex() + " " + std::to_string(content.size()) + " " + name + "\n";
    }
    ASSERT_TRUE(WriteWholeFile(folder + L"\\TavroUpdate.release", record + "end 2\n"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\Tavro.exe", "old main program"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\changed.txt", "old changed"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\same.txt", "the same in both"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\own.txt", "the user's"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\held.txt", "old held"));
    ASSERT_TRUE(::CopyFileW(Proxy().c_str(), (folder + L"\\TavrointfProxy.dll").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(Updater().c_str(), (folder + L"\\TavroUpdate.exe").c_str(), FALSE));
    if (load) {
      HMODULE module = ::LoadLibraryW((folder + L"\\TavrointfProxy.dll").c_str());
      ASSERT_NE(module, nullptr);
      m_loaded.push_back(module);
    }
  }

  // Runs update_job_runner: the update (recover false) or a recovery of
  // folder, ended right after step stopAfter (0: never). Its steps go to
  // record.
  DWORD Run(const std::wstring& folder, bool recover, int stopAfter, const std::wstring& record) {
    // A finished update deletes its package: each update gets a copy.
    if (!recover) {
      EXPECT_TRUE(::CopyFileW(PackagePath(m_packageName).c_str(), m_package.c_str(), FALSE));
    }
    std::wstring args = L"--steps " + std::to_wstring(stopAfter) + L" " + Quote(record) + L" ";
    args += recover ? L"--recover " + Quote(folder) : Quote(m_package) + L" " + Quote(folder + L"\\Tavro.exe");
    TestProcess runner;
    EXPECT_TRUE(runner.Start(Runner(), args));
    EXPECT_TRUE(runner.WaitForExit(60000));
    return runner.ExitCode();
  }

  // The last step a run made, from its record: "<n> <kind> <name>".
  static std::string LastStep(const std::wstring& record) {
    const std::vector<std::string> lines = LinesOf(ReadWholeFile(record).value_or(""), "\n");
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (!it->empty()) return *it;
    return "";
  }

  // Every target is its old file whole or its new file whole. A target may
  // be missing only when either version has none, or right after a step
  // that renamed it aside (the one gap between two renames of a file that
  // cannot be replaced in place). The main program is always there.
  void ExpectEveryFileWhole(const std::wstring& folder, const std::string& lastStep) {
    const TreeSnapshot now = VersionOf(folder);
    std::set<std::wstring> names;
    for (const auto& e : m_old) names.insert(e.first);
    for (const auto& e : m_new) names.insert(e.first);
    for (const std::wstring& name : names) {
      const auto found = now.find(name);
      const auto old = m_old.find(name), fresh = m_new.find(name);
      if (found == now.end()) {
        const bool renamedAside = lastStep.find(" rename " + WideToUtf8(name) + " > ~tav") != std::string::npos;
        EXPECT_TRUE(old == m_old.end() || fresh == m_new.end() || renamedAside) << WideToUtf8(name) << " is missing";
        continue;
      }
      EXPECT_TRUE((old != m_old.end() && old->second == found->second) ||
                  (fresh != m_new.end() && fresh->second == found->second))
          << WideToUtf8(name) << " is neither its old nor its new self";
    }
    for (const auto& e : now) EXPECT_TRUE(names.count(e.first)) << WideToUtf8(e.first) << " belongs to no version";
    EXPECT_TRUE(FileExists(folder + L"\\Tavro.exe")) << "the main program is there";
  }

  // Whole again: one version, and of the update's own files only old files
  // still in use, which Windows deletes when it next starts.
  void ExpectWhole(const std::wstring& folder, bool oldExpected) {
    const TreeSnapshot now = VersionOf(folder);
    const TreeSnapshot& expected = oldExpected || now == m_old ? m_old : m_new;
    EXPECT_EQ(TreeDifference(expected, now), "") << (oldExpected ? "the old version" : "one version");
    EXPECT_FALSE(FileExists(folder + L"\\TavroUpdate.journal"));
    const std::wstring pending = PendingDeletes();
    // Windows is never asked to delete a name that a later run may use.
    EXPECT_EQ(pending.find(folder + L"\\TavroUpdate.journal"), std::wstring::npos);
    for (const auto& e : SnapshotTree(folder)) {
      if (!IsWorkName(e.first)) continue;
      EXPECT_EQ(e.second.content, m_oldProxy) << WideToUtf8(e.first) << " is a work file left";
      EXPECT_NE(pending.find(e.first.substr(e.first.find_last_of(L'\\') + 1)), std::wstring::npos)
          << WideToUtf8(e.first) << " is deleted when Windows next starts";
    }
  }

  TempDir m_root;
  const wchar_t* m_packageName = nullptr;
  std::wstring m_package;
  TreeSnapshot m_old, m_new;
  std::string m_oldProxy;
  std::vector<HMODULE> m_loaded;
  UniqueHandle m_held;
};

TEST_P(CrashPointTest, EveryStepOfAnUpdateItsUndoAndItsRecovery) {
  const Scenario& s = GetParam();
  m_packageName = s.package;
  m_package = m_root / L"package.zip";
  m_oldProxy = ReadWholeFile(Proxy()).value_or("");

  // The two versions: the old one as laid out, the new one as an update that
  // nobody stops leaves it.
  const std::wstring reference = m_root / L"reference";
  ASSERT_NO_FATAL_FAILURE(MakeOldVersion(reference, false));
  m_old = VersionOf(reference);
  ASSERT_EQ(Run(reference, false, 0, m_root / L"reference.txt"), static_cast<DWORD>(kExitUpdated));
  m_new = VersionOf(reference);
  ASSERT_NE(m_old, m_new);
  // An update that goes through removes what its release drops.
  for (const wchar_t* dropped : {L"dropped.txt", L"gone\\", L"gone\\gone.txt"}) {
    EXPECT_EQ(m_old.count(dropped), 1u);
    EXPECT_EQ(m_new.count(dropped), 0u) << WideToUtf8(dropped);
  }
  const int steps = static_cast<int>(LinesOf(ReadWholeFile(m_root / L"reference.txt").value_or(""), "\n").size()) - 1;
  ASSERT_GT(steps, 10);

  int recoverySteps = 0;
  int update = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("stopped after step " + std::to_string(k));
    const std::wstring folder = m_root / (L"k" + std::to_wstring(k));
    ASSERT_NO_FATAL_FAILURE(MakeOldVersion(folder, true));
    m_held.Reset();
    if (s.held) {
      m_held.Reset(::CreateFileW((folder + L"\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(m_held.IsValid());
    }
    const std::wstring record = m_root / L"record.txt";
    const DWORD exit = Run(folder, false, k, record);
    if (exit != kStopped) {
      // The update ran to its end without reaching step k: every step is
      // covered.
      EXPECT_EQ(exit, static_cast<DWORD>(s.held ? kExitNotApplied : kExitUpdated));
      ASSERT_NO_FATAL_FAILURE(ExpectWhole(folder, s.held));
      break;
    }
    update = k;
    ASSERT_NO_FATAL_FAILURE(ExpectEveryFileWhole(folder, LastStep(record)));

    // The recovery, stopped after each of its steps in turn, then once more
    // with nothing left to stop.
    for (int j = 1;; ++j) {
      SCOPED_TRACE("recovery stopped after its step " + std::to_string(j));
      const DWORD recovered = Run(folder, true, 1, record);
      if (recovered != kStopped) {
        EXPECT_EQ(recovered, static_cast<DWORD>(kExitUpdated)) << "the folder is whole";
        break;
      }
      ++recoverySteps;
      ASSERT_NO_FATAL_FAILURE(ExpectEveryFileWhole(folder, LastStep(record)));
      ASSERT_LT(j, 200) << "the recovery ends";
    }
    ASSERT_NO_FATAL_FAILURE(ExpectWhole(folder, s.held));
    m_held.Reset();
    if (k % 8 == 1) {
      // The program's own recovery start finds nothing left to do.
      TestProcess recovery;
      ASSERT_TRUE(recovery.Start(folder + L"\\TavroUpdate.exe", L"--recover"));
      ASSERT_TRUE(recovery.WaitForExit(60000));
      EXPECT_EQ(recovery.ExitCode(), static_cast<DWORD>(kExitUpdated));
      ASSERT_NO_FATAL_FAILURE(ExpectWhole(folder, s.held));
    }
  }
  // The number of crash points the table covered.
  std::printf("%s: %d steps of the update, %d of its recoveries, each a crash point\n", s.name, update, recoverySteps);
  EXPECT_GE(update, steps / 2);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashPointTest,
                         testing::Values(Scenario{"finished", L"crash.zip", false},
                                         Scenario{"undone", L"crash_held.zip", true},
                                         Scenario{"delta", L"crash_delta.zip", false}),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
