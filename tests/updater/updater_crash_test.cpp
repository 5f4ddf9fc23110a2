// Every state a crash, a power cut or a user can leave. An update of a small
// package is stopped right after each of the steps that change the disk (its
// undo's included), and the recovery after it is stopped after each of its
// own steps in turn, until the folder is whole again: after every stop each
// target is its old file whole or its new file whole, and the main program
// is there; at the end the folder is the old version or the new one, whole,
// with nothing of the update's own left.
//
//   kills       the process ends after the step: the disk keeps every step
//   power cuts  the disk then loses what a power cut loses of the steps
//               since the volume was last flushed (tests/support/PowerCut.h)
//   user acts   before each step a program of the user's acts
//               (tests/support/UserActs.h): nothing outside the install
//               folder changes, the exit code tells the truth, and a later
//               run leaves one version whole
//
// The update and the recovery run in a process of their own, which ends
// itself at the chosen step (update_job_runner), the shipped build's in the
// 32-bit stage; the folder is then checked from here.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/FileIdentity.h"
#include "base/PathText.h"
#include "base/Sha256.h"
#include "job/UpdateJob.h"
#include "tests/support/Files.h"
#include "tests/support/PowerCut.h"
#include "tests/support/ProgramPaths.h"
#include "tests/support/SteppedFileSystem.h"
#include "tests/support/TestProcess.h"
#include "tests/support/UserActs.h"
#include "transaction/RecoveryStart.h"

namespace {

constexpr DWORD kStopped = CSteppedFileSystem::kStoppedExitCode;

std::wstring Runner() { return TAVRO_PROGRAM(UPDATE_JOB_RUNNER); }
std::wstring Updater() { return TAVRO_PROGRAM(TAVROUPDATE); }
// The proxy DLL that this process keeps loaded: always the x86_64 build's.
std::wstring Proxy() { return WithBackslashes(TAVRO_PROGRAM_STANDIN_PROXY); }

bool IsI686Stage() { return Runner() != WithBackslashes(TAVRO_PROGRAM_UPDATE_JOB_RUNNER); }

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
// The final path of a folder, ending in a backslash.
std::wstring FinalFolder(const std::wstring& folder) {
  const HeldFolder held = HoldFolder(folder);
  return held.path;
}

struct Scenario {
  const char* name;
  const wchar_t* package;
  bool held;        // held.txt is held open without delete sharing throughout: the update is undone
  bool ownUpdater;  // the release brings TavroUpdate.exe, and the folder's updater runs it
  const wchar_t* options;
};

const Scenario kFinished{"finished", L"crash.zip", false, false, L""};
const Scenario kUndone{"undone", L"crash_held.zip", true, false, L""};
const Scenario kDelta{"delta", L"crash_delta.zip", false, false, L""};
// The runner stands for TavroUpdate.exe: it is the folder's updater, and
// the package brings a new one.
const Scenario kOwnUpdater{"own_updater", L"crash_updater.zip", false, true, L""};

std::string ScenarioName(const testing::TestParamInfo<Scenario>& info) { return info.param.name; }

// What a power cut after step k loses: all the changes since the last flush,
// all but the last, or all but the first; the data of unflushed files cut
// back or left as zeros.
PowerCut CutFor(int k) {
  PowerCut cut;
  const int keep[] = {0, -1, 1};
  cut.keptNames = keep[k % 3];
  cut.data = (k / 3) % 2 == 0 ? PowerCut::LostData::CutBack : PowerCut::LostData::Zeros;
  return cut;
}

class CrashTable : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_root.IsValid());
    const Scenario& s = GetParam();
    m_packageName = s.package;
    if (s.ownUpdater && IsI686Stage()) m_packageName = L"crash_updater_i686.zip";
    m_package = m_root / L"package.zip";
    m_record = m_root / L"record.txt";
    m_oldProxy = ReadWholeFile(Proxy()).value_or("");
    m_oldUpdater = ReadWholeFile(s.ownUpdater ? Runner() : Updater()).value_or("");
    // Outside the install folders: a file of someone else's, read-only, and
    // a folder that a link may point to.
    ASSERT_TRUE(CreateDirectories(m_root / L"outside\\elsewhere"));
    ASSERT_TRUE(WriteWholeFile(m_root / L"outside\\theirs.txt", "someone else's"));
    ASSERT_TRUE(::SetFileAttributesW((m_root / L"outside\\theirs.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  }

  void TearDown() override {
    m_held.Reset();
    for (HMODULE module : m_loaded) ::FreeLibrary(module);
    ::SetFileAttributesW((m_root / L"outside\\theirs.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  }

  // The old version: the main program, a file the package changes, one it
  // brings unchanged, the proxy DLL (kept loaded by this process where asked),
  // a file of the user's, and the updater itself; and the release record of
  // two files that the package drops, one in a folder that goes with it.
  void MakeOldVersion(const std::wstring& folder, bool load) {
    ::DeleteFileW((m_record + L".restart").c_str());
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
    const Scenario& s = GetParam();
    ASSERT_TRUE(
        ::CopyFileW((s.ownUpdater ? Runner() : Updater()).c_str(), (folder + L"\\TavroUpdate.exe").c_str(), FALSE));
    if (load) {
      HMODULE module = ::LoadLibraryW((folder + L"\\TavrointfProxy.dll").c_str());
      ASSERT_NE(module, nullptr);
      m_loaded.push_back(module);
    }
    m_held.Reset();
    if (s.held) {
      m_held.Reset(::CreateFileW((folder + L"\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(m_held.IsValid());
    }
  }

  // The program that runs: the runner, or in a folder whose updater is the
  // runner, that updater; a recovery there runs what the recovery start
  // names, as Windows would.
  std::wstring ProgramFor(const std::wstring& folder, bool recover) {
    if (!GetParam().ownUpdater) return Runner();
    const std::wstring program = StartProgram(folder);
    if (!recover || program.empty()) return folder + L"\\TavroUpdate.exe";
    EXPECT_TRUE(FileExists(program)) << "the recovery start names " << WideToUtf8(program);
    return program;
  }

  // The program the folder's recovery start names, or empty.
  static std::wstring StartProgram(const std::wstring& folder) {
    const std::wstring command = RegisteredRecoveryStart(FinalFolder(folder));
    if (command.size() < 2 || command[0] != L'"') return L"";
    return command.substr(1, command.find(L'"', 1) - 1);
  }

  // Runs update_job_runner: the update (recover false) or a recovery of
  // folder, ended right after step stopAfter (0: never), with options. Its
  // steps go to m_record. The reference run takes none of the scenario's
  // options.
  DWORD Run(const std::wstring& folder, bool recover, int stopAfter, const std::wstring& options = L"",
            bool reference = false) {
    // A finished update deletes its package: each update gets a copy.
    if (!recover) {
      EXPECT_TRUE(::CopyFileW(PackagePath(m_packageName).c_str(), m_package.c_str(), FALSE));
    }
    ForgetPowerRecord(m_record);
    std::wstring args = L"--steps " + std::to_wstring(stopAfter) + L" " + Quote(m_record) + L" ";
    if (!options.empty()) args += options + L" ";
    if (*GetParam().options != 0 && !reference) args += std::wstring(GetParam().options) + L" ";
    args += recover ? L"--recover " + Quote(folder) : Quote(m_package) + L" " + Quote(folder + L"\\Tavro.exe");
    TestProcess runner;
    EXPECT_TRUE(runner.Start(ProgramFor(folder, recover), args));
    EXPECT_TRUE(runner.WaitForExit(60000));
    return runner.ExitCode();
  }

  // The record's line of a step: "<n> <kind> <name>"; the last when 0.
  std::string StepLine(int step = 0) const {
    const std::vector<std::string> lines = LinesOf(ReadWholeFile(m_record).value_or(""), "\n");
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (!it->empty() && (step == 0 || std::atoi(it->c_str()) == step)) return *it;
    }
    return "";
  }

  // The reference run: the old version as laid out, the new one as an update
  // that nobody stops leaves it; the steps of that update.
  void MakeVersions() {
    const std::wstring reference = m_root / L"reference";
    ASSERT_NO_FATAL_FAILURE(MakeOldVersion(reference, false));
    m_held.Reset();
    m_old = VersionOf(reference);
    ASSERT_EQ(Run(reference, false, 0, L"", true), static_cast<DWORD>(kExitUpdated));
    m_new = VersionOf(reference);
    m_newUpdater = ReadWholeFile(reference + L"\\TavroUpdate.exe").value_or("");
    ASSERT_NE(m_old, m_new);
    // An update that goes through removes what its release drops.
    for (const wchar_t* dropped : {L"dropped.txt", L"gone\\", L"gone\\gone.txt"}) {
      EXPECT_EQ(m_old.count(dropped), 1u);
      EXPECT_EQ(m_new.count(dropped), 0u) << WideToUtf8(dropped);
    }
    m_steps = static_cast<int>(LinesOf(ReadWholeFile(m_record).value_or(""), "\n").size()) - 1;
    ASSERT_GT(m_steps, 10);
  }

  // Every target is its old file whole or its new file whole. A target may
  // be missing only when either version has none, or right after a step
  // that renamed it aside (the one gap between two renames of a file that
  // cannot be replaced in place). The main program is always there, and an
  // updater to recover the folder.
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
    if (!GetParam().ownUpdater) return;
    const std::optional<std::string> updater = ReadWholeFile(folder + L"\\TavroUpdate.exe");
    if (updater) {
      EXPECT_TRUE(*updater == m_oldUpdater || *updater == m_newUpdater) << "TavroUpdate.exe is neither";
      return;
    }
    const std::wstring program = StartProgram(folder);
    EXPECT_TRUE(!program.empty() && FileExists(program)) << "an updater is there";
  }

  // Whole again: one version (the old one where expected), the updater
  // there, and of the update's own files only old files still in use, in the
  // install folder itself, which Windows deletes when it next starts.
  void ExpectWhole(const std::wstring& folder, bool oldExpected) {
    const TreeSnapshot now = VersionOf(folder);
    const bool old = oldExpected || now == m_old;
    EXPECT_EQ(TreeDifference(old ? m_old : m_new, now), "") << (oldExpected ? "the old version" : "one version");
    EXPECT_FALSE(FileExists(folder + L"\\TavroUpdate.journal"));
    EXPECT_TRUE(FileExists(folder + L"\\TavroUpdate.exe"));
    if (GetParam().ownUpdater)
      EXPECT_EQ(ReadWholeFile(folder + L"\\TavroUpdate.exe").value_or(""), old ? m_oldUpdater : m_newUpdater);
    // What the runs asked Windows to delete at its next start; the list
    // Windows keeps is one for the machine, which the tests that run beside
    // this one change at the same moment.
    const std::wstring pending = Utf8ToWide(ReadWholeFile(m_record + L".restart").value_or(""));
    const std::wstring final = FinalFolder(folder);
    // Windows is never asked to delete a name that a later run may use, nor
    // a name in a folder that a user could swap for a link.
    EXPECT_EQ(pending.find(final + L"TavroUpdate.journal"), std::wstring::npos);
    EXPECT_EQ(pending.find(final + L"newdir\\"), std::wstring::npos);
    for (const auto& e : SnapshotTree(folder)) {
      if (!IsWorkName(e.first)) continue;
      EXPECT_EQ(e.first.find(L'\\'), std::wstring::npos) << WideToUtf8(e.first) << " is a work file in a subfolder";
      EXPECT_TRUE(e.second.content == m_oldProxy || e.second.content == m_oldUpdater)
          << WideToUtf8(e.first) << " is a work file left";
      EXPECT_NE(pending.find(final + e.first), std::wstring::npos)
          << WideToUtf8(e.first) << " is deleted when Windows next starts";
    }
  }

  TempDir m_root;
  const wchar_t* m_packageName = nullptr;
  std::wstring m_package;
  std::wstring m_record;
  TreeSnapshot m_old, m_new;
  int m_steps = 0;
  std::string m_oldProxy, m_oldUpdater, m_newUpdater;
  std::vector<HMODULE> m_loaded;
  UniqueHandle m_held;
};

// ---------------------------------------------------------------------------
// Kills

using CrashPointTest = CrashTable;

TEST_P(CrashPointTest, EveryStepOfAnUpdateItsUndoAndItsRecovery) {
  const Scenario& s = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeVersions());
  int recoverySteps = 0;
  int update = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("stopped after step " + std::to_string(k));
    const std::wstring folder = m_root / (L"k" + std::to_wstring(k));
    ASSERT_NO_FATAL_FAILURE(MakeOldVersion(folder, true));
    const DWORD exit = Run(folder, false, k);
    if (exit != kStopped) {
      // The update ran to its end without reaching step k: every step is
      // covered.
      EXPECT_EQ(exit, static_cast<DWORD>(s.held ? kExitNotApplied : kExitUpdated));
      ASSERT_NO_FATAL_FAILURE(ExpectWhole(folder, s.held));
      break;
    }
    update = k;
    ASSERT_NO_FATAL_FAILURE(ExpectEveryFileWhole(folder, StepLine()));

    // The recovery, stopped after each of its steps in turn, then once more
    // with nothing left to stop.
    for (int j = 1;; ++j) {
      SCOPED_TRACE("recovery stopped after its step " + std::to_string(j));
      const DWORD recovered = Run(folder, true, 1);
      if (recovered != kStopped) {
        EXPECT_EQ(recovered, static_cast<DWORD>(kExitUpdated)) << "the folder is whole";
        break;
      }
      ++recoverySteps;
      ASSERT_NO_FATAL_FAILURE(ExpectEveryFileWhole(folder, StepLine()));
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
  std::printf("kills, %s: %d steps of the update, %d of its recoveries, each a crash point\n", s.name, update,
              recoverySteps);
  EXPECT_GE(update, m_steps / 2);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashPointTest, testing::Values(kFinished, kUndone, kDelta, kOwnUpdater),
                         ScenarioName);

// ---------------------------------------------------------------------------
// Power cuts

using PowerCutTest = CrashTable;

TEST_P(PowerCutTest, EveryStepOfAnUpdateItsUndoAndItsRecovery) {
  const Scenario& s = GetParam();
  // The updater that replaces itself: its recoveries' steps, once its copy
  // is in place, are the finished update's. The shipped build under
  // emulation (TAVRO_RECOVERIES_WHOLE): every step of the update only.
  const bool wholeRecoveries = s.ownUpdater || ::GetEnvironmentVariableW(L"TAVRO_RECOVERIES_WHOLE", nullptr, 0) != 0;
  ASSERT_NO_FATAL_FAILURE(MakeVersions());
  int recoverySteps = 0;
  int update = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("power lost after step " + std::to_string(k));
    const std::wstring folder = m_root / (L"p" + std::to_wstring(k));
    ASSERT_NO_FATAL_FAILURE(MakeOldVersion(folder, true));
    const DWORD exit = Run(folder, false, k, L"--power");
    if (exit != kStopped) {
      EXPECT_EQ(exit, static_cast<DWORD>(s.held ? kExitNotApplied : kExitUpdated));
      ASSERT_NO_FATAL_FAILURE(ExpectWhole(folder, s.held));
      break;
    }
    update = k;
    std::string why;
    int kept = 0;
    ASSERT_TRUE(ApplyPowerCut(m_record, folder, CutFor(k), why, kept)) << why;
    // The last step whose change the disk still shows.
    std::string last = kept > 0 ? StepLine(kept) : "";
    ASSERT_NO_FATAL_FAILURE(ExpectEveryFileWhole(folder, last));

    // The recovery, its power lost after each of its steps in turn (every
    // other time killed instead, so that it gets on), until it ends. Where
    // the recoveries run whole, once, power lost after every step of the
    // update only.
    for (int j = 1;; ++j) {
      SCOPED_TRACE("recovery's power lost after its step " + std::to_string(j));
      const DWORD recovered = Run(folder, true, wholeRecoveries ? 0 : 1, L"--power");
      if (recovered != kStopped) {
        EXPECT_EQ(recovered, static_cast<DWORD>(kExitUpdated)) << "the folder is whole";
        break;
      }
      ++recoverySteps;
      kept = 1;
      if (j % 2 == 1) {
        ASSERT_TRUE(ApplyPowerCut(m_record, folder, CutFor(j), why, kept)) << why;
      }
      if (kept > 0) last = StepLine(kept);
      ASSERT_NO_FATAL_FAILURE(ExpectEveryFileWhole(folder, last));
      ASSERT_LT(j, 400) << "the recovery ends";
    }
    ASSERT_NO_FATAL_FAILURE(ExpectWhole(folder, s.held));
    m_held.Reset();
  }
  if (wholeRecoveries) {
    std::printf("power cuts, %s: %d steps of the update, each a power cut, each recovery whole\n", s.name, update);
  } else {
    std::printf("power cuts, %s: %d steps of the update, %d of its recoveries, each a power cut\n", s.name, update,
                recoverySteps);
  }
  EXPECT_GE(update, m_steps / 2);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutTest, testing::Values(kFinished, kUndone, kOwnUpdater), ScenarioName);

// ---------------------------------------------------------------------------
// A user between the steps

const wchar_t* const kActs[] = {L"hold", L"swap", L"link", L"journal"};

using AdversaryTest = CrashTable;

TEST_P(AdversaryTest, AUserActingBeforeAnyStepChangesNothingOutsideAndIsToldTheTruth) {
  const Scenario& s = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeVersions());
  const std::wstring outside = m_root / L"outside";
  const TreeSnapshot theirs = SnapshotTree(outside);
  const FileTimes theirTimes = TimesOf(outside + L"\\theirs.txt");
  auto expectOutsideUnchanged = [&] {
    EXPECT_EQ(TreeDifference(theirs, SnapshotTree(outside)), "") << "outside the install folder";
    EXPECT_EQ(TimesOf(outside + L"\\theirs.txt").write, theirTimes.write);
  };
  // The version a folder holds, but for a folder that holds nothing but
  // names the user planted at work names (second names of their read-only
  // file): the update never changes that file to take its name away, and
  // only newer Windows lets the name go without (Wine does not).
  auto versionOf = [&](const std::wstring& folder) {
    TreeSnapshot now = VersionOf(folder);
    for (auto it = now.begin(); it != now.end();) {
      const std::vector<std::wstring> entries =
          it->first.back() == L'\\' ? EntriesOf(folder + L"\\" + it->first) : std::vector<std::wstring>();
      const bool planted = !entries.empty() && std::all_of(entries.begin(), entries.end(), IsWorkName);
      it = planted ? now.erase(it) : std::next(it);
    }
    return now;
  };
  // What the exit code says of the folder is so. A recovery's 0 says that
  // the folder is whole, in either version.
  auto expectTruth = [&](const std::wstring& folder, DWORD exit, const TreeSnapshot& before, bool recovery) {
    const TreeSnapshot now = versionOf(folder);
    switch (exit) {
      case kExitUpdated:
      case kExitPackageKept:
        if (recovery) {
          EXPECT_TRUE(now == m_old || now == m_new) << "exit 0 says one version\n" << TreeDifference(m_new, now);
          break;
        }
        EXPECT_EQ(TreeDifference(m_new, now), "") << "exit " << exit << " says the new version";
        break;
      case kExitNotApplied:
      case kExitReleaseRefused:
      case kExitNeedsFullPackage:
        EXPECT_EQ(TreeDifference(m_old, now), "") << "exit " << exit << " says the old version";
        break;
      case kExitBusy:
        EXPECT_EQ(TreeDifference(before, now), "") << "exit " << exit << " says nothing was touched";
        break;
      case kExitUnfinished:
        ASSERT_NO_FATAL_FAILURE(ExpectEveryFileWhole(folder, ""));
        break;
      default:
        ADD_FAILURE() << "exit " << exit;
    }
  };
  // A later run, with nobody in its way, ends with a whole version.
  auto expectLaterRunWhole = [&](const std::wstring& folder) {
    m_held.Reset();
    EXPECT_EQ(Run(folder, true, 0), static_cast<DWORD>(kExitUpdated));
    const TreeSnapshot now = versionOf(folder);
    EXPECT_TRUE(now == m_old || now == m_new) << "against the old version:\n" << TreeDifference(m_old, now);
    EXPECT_FALSE(FileExists(folder + L"\\TavroUpdate.journal"));
  };

  int acts = 0;
  // The update, undo included, with an act before each of its steps.
  for (int k = 1; k <= m_steps; ++k) {
    for (const wchar_t* act : kActs) {
      SCOPED_TRACE("update, " + WideToUtf8(act) + " before step " + std::to_string(k));
      const std::wstring folder = m_root / (L"a" + std::to_wstring(k) + act);
      ASSERT_NO_FATAL_FAILURE(MakeOldVersion(folder, true));
      const TreeSnapshot before = versionOf(folder);
      const DWORD exit = Run(folder, false, 0, std::wstring(L"--act ") + act + L" " + std::to_wstring(k));
      ++acts;
      expectOutsideUnchanged();
      ASSERT_NO_FATAL_FAILURE(expectTruth(folder, exit, before, false));
      ASSERT_NO_FATAL_FAILURE(expectLaterRunWhole(folder));
      expectOutsideUnchanged();
    }
  }
  // A recovery of a commit killed halfway, with an act before each of its
  // steps (and the journal held as it begins).
  const int halfway = m_steps * 2 / 3;
  const std::wstring probe = m_root / L"probe";
  ASSERT_NO_FATAL_FAILURE(MakeOldVersion(probe, true));
  ASSERT_EQ(Run(probe, false, halfway), kStopped);
  ASSERT_EQ(Run(probe, true, 0), static_cast<DWORD>(kExitUpdated));
  const int recoverySteps = static_cast<int>(LinesOf(ReadWholeFile(m_record).value_or(""), "\n").size()) - 1;
  for (int j = 0; j <= recoverySteps; ++j) {
    for (const wchar_t* act : kActs) {
      if (j == 0 && std::wstring(act) != L"journal") continue;
      SCOPED_TRACE("recovery, " + WideToUtf8(act) + " before step " + std::to_string(j));
      const std::wstring folder = m_root / (L"r" + std::to_wstring(j) + act);
      ASSERT_NO_FATAL_FAILURE(MakeOldVersion(folder, true));
      ASSERT_EQ(Run(folder, false, halfway), kStopped);
      const TreeSnapshot before = versionOf(folder);
      const DWORD exit = Run(folder, true, 0, std::wstring(L"--act ") + act + L" " + std::to_wstring(j));
      ++acts;
      expectOutsideUnchanged();
      ASSERT_NO_FATAL_FAILURE(expectTruth(folder, exit, before, true));
      ASSERT_NO_FATAL_FAILURE(expectLaterRunWhole(folder));
      expectOutsideUnchanged();
    }
  }
  std::printf("user acts, %s: %d acts before %d steps of the update and %d of a recovery\n", s.name, acts, m_steps,
              recoverySteps);
}

// Undone by a rename that fails rather than by a file held throughout: the
// user's acts, not the wait for that file, set the time each run takes.
const Scenario kUndoneByAFault{"undone", L"crash_held.zip", false, false, L"--fail held.txt"};

INSTANTIATE_TEST_SUITE_P(Scenarios, AdversaryTest, testing::Values(kFinished, kUndoneByAFault), ScenarioName);

}  // namespace
