// TavroUpdate.exe under Wine when Windows gets in the way: a main program that
// takes its time to end while it still holds its files, a DLL that another
// process keeps loaded, a full disk, and kills at every stage of the update,
// each followed by the next run with the same arguments.
#include "updater_e2e.h"

#include <set>

#include "base/FileIdentity.h"
#include "transaction/Journal.h"
#include "transaction/RecoveryStart.h"

namespace e2e {
namespace {

constexpr DWORD kKilledExitCode = 99;  // update_job_runner's

// The stand-in of the proxy DLL for the stand-in main program, of its
// bitness, and for this test process, which is always the x86_64 build's.
inline std::wstring ProxyDllForStandIn() { return TAVRO_PROGRAM(STANDIN_PROXY); }
inline std::wstring ProxyDllForThisProcess() { return WithBackslashes(TAVRO_PROGRAM_STANDIN_PROXY); }
// The job in a process of its own is test equipment, always the x86_64 build's.
inline std::wstring JobRunner() { return WithBackslashes(TAVRO_PROGRAM_UPDATE_JOB_RUNNER); }

class UpdaterTransactionTest : public UpdaterE2eTest {
 protected:
  // Runs the job in a process of its own (update_job_runner), killed at the
  // moment given; returns its exit code.
  DWORD RunJob(const std::wstring& package, const std::wstring& installDir, const std::wstring& moment, int n) {
    TestProcess runner;
    const std::wstring args =
        Quote(package) + L" " + Quote(installDir + L"\\Tavro.exe") + L" " + moment + L" " + std::to_wstring(n);
    EXPECT_TRUE(runner.Start(JobRunner(), args));
    EXPECT_TRUE(runner.WaitForExit(60000));
    return runner.ExitCode();
  }
};

TEST_F(UpdaterTransactionTest, ASlowMainProgramIsWaitedForBeforeAnythingIsReplaced) {
  // Until it has ended, the main program keeps its DLL loaded and a data
  // file open without delete sharing.
  ASSERT_TRUE(::CopyFileW(ProxyDllForStandIn().c_str(), (m_install + L"\\TavrointfProxy.dll").c_str(), FALSE));
  ASSERT_TRUE(CreateDirectories(m_install + L"\\data"));
  ASSERT_TRUE(WriteWholeFile(m_install + L"\\data\\held.dat", "old held"));
  const ULONGLONG start = ::GetTickCount64();
  StartUpdate(L"in_use.zip", L"--slow 3000 --hold " + Quote(m_install + L"\\data\\held.dat") + L" --load " +
                                 Quote(m_install + L"\\TavrointfProxy.dll"));
  ASSERT_TRUE(m_updater.WaitForExit(60000));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  EXPECT_GE(::GetTickCount64() - start, 3000u) << "the update waited for the main program to end";
  EXPECT_TRUE(Contains(RecordText(), L"ended"));
  EXPECT_EQ(ReadWholeFile(m_install + L"\\data\\held.dat").value_or("").substr(0, 8), "new held");
  EXPECT_EQ(ReadWholeFile(m_install + L"\\TavrointfProxy.dll").value_or("").substr(0, 9), "new proxy");
  EXPECT_EQ(ReadWholeFile(MainExe()).value_or("").rfind("MZ new main program", 0), 0u);
  EXPECT_EQ(ReadWholeFile(Backup()), m_oldMain);
  EXPECT_FALSE(FileExists(m_package));
}

TEST_F(UpdaterTransactionTest, ADllLoadedForTheWholeUpdateIsRenamedAwayAndScheduledForDeletion) {
  // This test process keeps the old DLL loaded from before the update until
  // after it.
  const std::wstring dll = m_install + L"\\TavrointfProxy.dll";
  ASSERT_TRUE(::CopyFileW(ProxyDllForThisProcess().c_str(), dll.c_str(), FALSE));
  const std::string oldDll = ReadWholeFile(dll).value_or("");
  HMODULE loaded = ::LoadLibraryW(dll.c_str());
  ASSERT_NE(loaded, nullptr);

  StartUpdate(L"in_use.zip");
  ASSERT_TRUE(m_updater.WaitForExit(60000));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  EXPECT_EQ(ReadWholeFile(dll).value_or("").substr(0, 9), "new proxy");
  // The old one is still there under a name of its own, and Windows deletes
  // it at the next start.
  std::vector<std::wstring> aside;
  for (const std::wstring& name : EntriesOf(m_install))
    if (name.compare(0, 4, L"~tav") == 0) aside.push_back(name);
  ASSERT_FALSE(aside.empty());
  const std::wstring pending = PendingDeletes();
  for (const std::wstring& name : aside) {
    EXPECT_EQ(ReadWholeFile(m_install + L"\\" + name), oldDll) << WideToUtf8(name);
    EXPECT_NE(pending.find(name), std::wstring::npos) << WideToUtf8(name) << " is to be deleted at the next start";
  }
  ::FreeLibrary(loaded);
}

TEST_F(UpdaterTransactionTest, AFullDiskChangesNothing) {
  const std::wstring drive = SmallDrive();
  ASSERT_FALSE(drive.empty()) << "no small drive: run the tests with scripts/test, which mounts one";
  // The install folder on the small drive holds a small main program; the
  // stand-in that starts the update runs from the usual one.
  m_install = drive + L"\\UpdaterTransactionTest";
  RemoveTree(m_install);
  ASSERT_TRUE(CreateDirectories(m_install));
  ASSERT_TRUE(WriteWholeFile(m_install + L"\\Tavro.exe", "old main"));
  ASSERT_TRUE(WriteWholeFile(m_install + L"\\a.txt", "old a"));
  const TreeSnapshot before = SnapshotTree(m_install);
  const std::wstring standIn = m_root / L"Tavro.exe";
  ASSERT_TRUE(::CopyFileW(StandIn().c_str(), standIn.c_str(), FALSE));

  ASSERT_NO_FATAL_FAILURE(ExpectNotApplied(L"too_big.zip", UpdateFailure::DiskFull, L"big.bin",
                                           L"--main " + Quote(m_install + L"\\Tavro.exe"), standIn));
  const TreeSnapshot after = WithoutBackupAndLog(SnapshotTree(m_install));
  EXPECT_EQ(TreeDifference(before, after), "");
  EXPECT_TRUE(FileExists(m_package));
  RemoveTree(m_install);
}

TEST_F(UpdaterTransactionTest, AKillDuringTheWaitForTheMainProgramChangesNothing) {
  ASSERT_TRUE(WriteWholeFile(m_install + L"\\readme.txt", "old readme"));
  const TreeSnapshot before = SnapshotTree(m_install);
  StartUpdate(L"basic.zip", L"--slow 20000");
  HWND dialog = WaitForProgressWindow();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(
      ui::WaitUntil([&] { return ui::ControlText(dialog, IDC_UPDATE_STATUS) == kMsgWaitingForMainProgram; }, kWait));
  m_updater.Kill();
  EXPECT_EQ(TreeDifference(WithoutBackupAndLog(before), WithoutBackupAndLog(SnapshotTree(m_install))), "");
  m_main.Kill();

  // The next run, with the same arguments, applies the package.
  StartUpdate(L"basic.zip");
  ASSERT_TRUE(m_updater.WaitForExit(60000));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  EXPECT_EQ(ReadWholeFile(m_install + L"\\readme.txt").value_or("").substr(0, 12), "Tavro update");
}

TEST_F(UpdaterTransactionTest, AJunctionInTheInstallFolderFailsTheUpdateAndNothingIsWrittenThroughIt) {
  // The fixture step updater_links made links\<build>\install\plugins, a
  // link to links\<build>\elsewhere: one set for each build, since both
  // may run at once.
  const std::wstring set =
      CurrentDirectory() + L"links\\" + (Updater() == WithBackslashes(TAVRO_PROGRAM_TAVROUPDATE) ? L"x86_64" : L"i686");
  m_install = set + L"\\install";
  ASSERT_TRUE(FileAttributes(m_install + L"\\plugins") & FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_TRUE(::CopyFileW(StandIn().c_str(), MainExe().c_str(), FALSE));
  const TreeSnapshot before = WithoutBackupAndLog(SnapshotTree(m_install));

  ASSERT_NO_FATAL_FAILURE(ExpectNotApplied(L"junction.zip", UpdateFailure::CannotWrite, L"plugins/planted.dll"));
  EXPECT_TRUE(EntriesOf(set + L"\\elsewhere").empty()) << "nothing is written through the link";
  EXPECT_EQ(TreeDifference(before, WithoutBackupAndLog(SnapshotTree(m_install))), "");
}

TEST_F(UpdaterTransactionTest, AFullDiskBeforeTheUpdateLeavesNothingAndTheLogSaysWhy) {
  const std::wstring drive = SmallDrive();
  ASSERT_FALSE(drive.empty()) << "no small drive: run the tests with scripts/test, which mounts one";
  m_install = drive + L"\\UpdaterTransactionTest";
  RemoveTree(m_install);
  ASSERT_TRUE(CreateDirectories(m_install));
  ASSERT_TRUE(WriteWholeFile(m_install + L"\\Tavro.exe", "old main"));
  ASSERT_NO_FATAL_FAILURE(InstallUpdater());
  // The room left taken, but for two pages: the log's, and the journal's.
  const std::wstring filler = drive + L"\\filler";
  {
    UniqueHandle file(::CreateFileW(filler.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.IsValid());
    const std::string block(64 * 1024, 'f');
    DWORD written = 0;
    while (::WriteFile(file.Get(), block.data(), static_cast<DWORD>(block.size()), &written, nullptr) && written > 0) {
    }
    while (::WriteFile(file.Get(), block.data(), 4096, &written, nullptr) && written > 0) {
    }
    LARGE_INTEGER size;
    ASSERT_TRUE(::GetFileSizeEx(file.Get(), &size));
    size.QuadPart -= 2 * 4096;
    ASSERT_TRUE(::SetFilePointerEx(file.Get(), size, nullptr, FILE_BEGIN) && ::SetEndOfFile(file.Get()));
  }
  const TreeSnapshot before = WithoutBackupAndLog(SnapshotTree(m_install));
  const std::wstring standIn = m_root / L"Tavro.exe";
  ASSERT_TRUE(::CopyFileW(StandIn().c_str(), standIn.c_str(), FALSE));
  ASSERT_NO_FATAL_FAILURE(ExpectNotApplied(L"basic.zip", UpdateFailure::DiskFull, L"",
                                           L"--main " + Quote(m_install + L"\\Tavro.exe"), standIn));
  EXPECT_EQ(TreeDifference(before, WithoutBackupAndLog(SnapshotTree(m_install))), "");
  for (const std::wstring& name : EntriesOf(m_install)) EXPECT_NE(name.compare(0, 4, L"~tav"), 0) << WideToUtf8(name);
  ::DeleteFileW(filler.c_str());
  const std::string log = ReadWholeFile(m_install + L"\\TavroUpdate.log").value_or("");
  EXPECT_NE(log.find("failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("(error 112: "), std::string::npos) << log;
  RemoveTree(m_install);
}

TEST_F(UpdaterTransactionTest, AReaderOfEveryNewFileStopsNothingAndNoTargetIsEverMissing) {
  // A stand-in for a virus scanner opens each new staged file it sees,
  // sharing everything, and holds it for a while; meanwhile every target is
  // looked for, again and again.
  const std::vector<std::wstring> targets = {L"Tavro.exe", L"readme.txt", L"lib\\a.dll", L"lib\\b data.bin",
                                             L"\u4e2d\u6587.txt"};
  ASSERT_TRUE(CreateDirectories(m_install + L"\\lib"));
  for (const std::wstring& target : targets) {
    if (target == L"Tavro.exe") continue;
    ASSERT_TRUE(WriteWholeFile(m_install + L"\\" + target, "old"));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, missing{0}, samples{0};
  std::thread scanner([&] {
    std::vector<std::pair<UniqueHandle, ULONGLONG>> held;
    std::set<std::wstring> seen;
    while (!stop) {
      for (const std::wstring& folder : {m_install + L"\\", m_install + L"\\lib\\"}) {
        WIN32_FIND_DATAW data;
        UniqueFindHandle find(::FindFirstFileW((folder + L"~tav*.tmp").c_str(), &data));
        if (!find) continue;
        do {
          const std::wstring path = folder + data.cFileName;
          if (!seen.insert(path).second) continue;
          UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
          if (file) {
            ++opened;
            held.emplace_back(std::move(file), ::GetTickCount64());
          }
        } while (::FindNextFileW(find.Get(), &data));
      }
      const ULONGLONG now = ::GetTickCount64();
      held.erase(std::remove_if(held.begin(), held.end(), [&](const auto& h) { return now - h.second > 1500; }),
                 held.end());
      ::Sleep(1);
    }
  });
  std::thread sampler([&] {
    while (!stop) {
      for (const std::wstring& target : targets) {
        if (::GetFileAttributesW((m_install + L"\\" + target).c_str()) == INVALID_FILE_ATTRIBUTES) ++missing;
      }
      ++samples;
      ::Sleep(1);
    }
  });
  StartUpdate(L"basic.zip");
  const bool ended = m_updater.WaitForExit(60000);
  stop = true;
  scanner.join();
  sampler.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  EXPECT_GT(opened.load(), 0) << "the stand-in read new files";
  EXPECT_GT(samples.load(), 10);
  EXPECT_EQ(missing.load(), 0) << "a target was missing";
  EXPECT_EQ(ReadWholeFile(m_install + L"\\readme.txt").value_or("").substr(0, 12), "Tavro update");
  EXPECT_EQ(ReadWholeFile(m_install + L"\\TavroUpdate.log").value_or("").find("renamed away"), std::string::npos);
}

TEST_F(UpdaterTransactionTest, StartedThroughALinkPointedElsewhereMidwayItWritesOnlyInTheFolderItHolds) {
  // The update starts through a link to the install folder. A user holds
  // one of its files, so the commit waits, and meanwhile points the link at
  // a folder of their own, which has no Tavro.exe. The run goes on in the
  // folder it holds, by that folder's final path: its log, the check of
  // Tavro.exe, the recovery start and every delete at the next start.
  const std::wstring real = m_install;
  const std::wstring through = m_root / L"through";
  const std::wstring theirs = m_root / L"theirs";
  ASSERT_TRUE(CreateDirectories(theirs));
  ASSERT_TRUE(WriteWholeFile(theirs + L"\\TavroUpdate.exe", "the user's program"));
  ASSERT_TRUE(WriteWholeFile(real + L"\\readme.txt", "old readme"));
  ASSERT_NO_FATAL_FAILURE(InstallUpdater());
  ASSERT_TRUE(MakeFolderLink(real, through));
  ASSERT_TRUE(FileAttributes(through) & FILE_ATTRIBUTE_REPARSE_POINT);
  const TreeSnapshot theirsBefore = SnapshotTree(theirs);
  UniqueHandle held(::CreateFileW((real + L"\\readme.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.IsValid());

  m_install = through;
  StartUpdate(L"basic.zip");
  m_install = real;
  // The commit waits for readme.txt once it has begun.
  ASSERT_TRUE(ui::WaitUntil(
      [&] { return ReadWholeFile(real + L"\\TavroUpdate.log").value_or("").find("commit:") != std::string::npos; },
      3 * kWait));
  ASSERT_TRUE(MakeFolderLink(theirs, through));
  ::Sleep(500);
  held.Reset();
  ASSERT_TRUE(m_updater.WaitForExit(60000));

  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  EXPECT_EQ(ReadWholeFile(real + L"\\readme.txt").value_or("").substr(0, 12), "Tavro update");
  EXPECT_EQ(TreeDifference(theirsBefore, SnapshotTree(theirs)), "") << "nothing written in the user's folder";
  const std::string log = ReadWholeFile(real + L"\\TavroUpdate.log").value_or("");
  const std::string finalPath = WideToUtf8(FinalPathOf(HoldFolder(real).handle.Get()));
  EXPECT_NE(log.find(finalPath), std::string::npos) << log;
  for (const std::string& line : LinesOf(log, "\r\n")) {
    if (line.find(" started: ") == std::string::npos)
      EXPECT_EQ(line.find("through"), std::string::npos) << "only the command line names the link: " << line;
  }
  EXPECT_EQ(PendingDeletes().find(L"through"), std::wstring::npos);
  EXPECT_TRUE(RegisteredRecoveryStart(real + L"\\").empty());
}

TEST_F(UpdaterTransactionTest, AKilledCommitIsFinishedWithoutThePackageAndWithoutTheMainProgram) {
  // The new version, as an update that nobody interrupts leaves it.
  const std::wstring reference = m_root / L"reference";
  auto makeOldVersion = [&](const std::wstring& folder) {
    ASSERT_TRUE(CreateDirectories(folder + L"\\lib"));
    ASSERT_TRUE(::CopyFileW(StandIn().c_str(), (folder + L"\\Tavro.exe").c_str(), FALSE));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\readme.txt", "old readme"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\lib\\a.dll", "old a.dll"));
  };
  ASSERT_NO_FATAL_FAILURE(makeOldVersion(reference));
  ASSERT_TRUE(::CopyFileW(PackagePath(L"basic.zip").c_str(), (m_root / L"reference.zip").c_str(), FALSE));
  ASSERT_EQ(RunJob(m_root / L"reference.zip", reference, L"none", 0), static_cast<DWORD>(kExitUpdated));
  const TreeSnapshot newVersion = WithoutBackupAndLog(SnapshotTree(reference));

  ASSERT_NO_FATAL_FAILURE(makeOldVersion(m_install));
  ASSERT_NO_FATAL_FAILURE(InstallUpdater());
  m_package = m_root / L"download\\basic.zip";
  ASSERT_TRUE(::CopyFileW(PackagePath(L"basic.zip").c_str(), m_package.c_str(), FALSE));
  ASSERT_EQ(RunJob(m_package, m_install, L"moved", 2), kKilledExitCode);
  // Windows would run the recovery at the next logon of an administrator.
  EXPECT_EQ(RegisteredRecoveryStart(m_install + L"\\"), Quote(InstalledUpdater()) + L" --recover");

  // The package is gone, and the main program is not started: the recovery
  // needs neither.
  ASSERT_TRUE(::DeleteFileW(m_package.c_str()));
  TestProcess recovery;
  ASSERT_TRUE(recovery.Start(InstalledUpdater(), L"--recover"));
  ASSERT_TRUE(recovery.WaitForExit(60000));
  EXPECT_EQ(recovery.ExitCode(), static_cast<DWORD>(kExitUpdated));
  EXPECT_EQ(TreeDifference(newVersion, WithoutBackupAndLog(SnapshotTree(m_install))), "");
  EXPECT_EQ(ReadWholeFile(Backup()), m_oldMain) << "the backup is the program the update replaced";
  EXPECT_TRUE(RegisteredRecoveryStart(m_install + L"\\").empty()) << "no recovery left to start";
  const std::string log = ReadWholeFile(m_install + L"\\TavroUpdate.log").value_or("");
  EXPECT_NE(log.find("recovery: the interrupted commit is finished"), std::string::npos) << log;

  // The package applied again changes nothing, the backup included.
  const std::wstring standIn = m_root / L"Tavro.exe";
  ASSERT_TRUE(::CopyFileW(StandIn().c_str(), standIn.c_str(), FALSE));
  StartUpdate(L"basic.zip", L"--main " + Quote(MainExe()), standIn);
  ASSERT_TRUE(m_updater.WaitForExit(60000));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  EXPECT_EQ(ReadWholeFile(Backup()), m_oldMain);
}

TEST_F(UpdaterTransactionTest, AJournalThatLeadsThroughALinkIsNotOursAndNothingIsTouched) {
  // The two ways a journal found in the install folder could have an
  // administrator delete outside it: a new file to take away, and a folder
  // to remove, each behind a link in the middle of its path.
  const std::wstring set =
      CurrentDirectory() + L"links\\" + (Updater() == WithBackslashes(TAVRO_PROGRAM_TAVROUPDATE) ? L"x86_64" : L"i686");
  m_install = set + L"\\install";
  ASSERT_TRUE(FileAttributes(m_install + L"\\plugins") & FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_TRUE(::CopyFileW(StandIn().c_str(), MainExe().c_str(), FALSE));
  ASSERT_TRUE(WriteWholeFile(set + L"\\elsewhere\\victim.txt", "not the updater's"));
  ASSERT_TRUE(CreateDirectories(set + L"\\elsewhere\\victimdir"));
  const std::string journals[] = {
      JournalHeader() + StagedFileRecord(1, L"plugins\\victim.txt") +
          CommitRecords({{PlanKind::Add, 1, 0, L"plugins\\victim.txt"}}) + DirectionRecord(Direction::Back),
      JournalHeader() + FolderRecord(L"plugins\\victimdir"),
  };
  for (const std::string& journal : journals) {
    ASSERT_TRUE(WriteWholeFile(m_install + L"\\TavroUpdate.journal", journal));
    const TreeSnapshot elsewhere = SnapshotTree(set + L"\\elsewhere");
    ASSERT_NO_FATAL_FAILURE(ExpectNotApplied(L"basic.zip", UpdateFailure::CannotWrite, L"plugins"));
    EXPECT_EQ(TreeDifference(elsewhere, SnapshotTree(set + L"\\elsewhere")), "");
    EXPECT_EQ(ReadWholeFile(m_install + L"\\TavroUpdate.journal"), journal) << "left as it was";
    const std::string log = ReadWholeFile(m_install + L"\\TavroUpdate.log").value_or("");
    EXPECT_NE(log.find("journal not ours, nothing touched"), std::string::npos) << log;
    ASSERT_TRUE(m_main.WaitForExit(kWait));
  }
  ::DeleteFileW((m_install + L"\\TavroUpdate.journal").c_str());
  RemoveTree(set + L"\\elsewhere\\victim.txt");
  RemoveTree(set + L"\\elsewhere\\victimdir");
}

// A kill at each stage of the job, then the next run of TavroUpdate.exe with
// the same arguments, started by a copy of the stand-in from outside the
// install folder (the install folder's Tavro.exe may be the new one already).
struct KillMoment {
  const wchar_t* moment;
  int n;
};

class KillTest : public UpdaterTransactionTest, public testing::WithParamInterface<KillMoment> {};

TEST_P(KillTest, LeavesEveryFileWholeAndTheNextRunFinishesTheUpdate) {
  const KillMoment& k = GetParam();
  // The old version: the stand-in as Tavro.exe, older copies of some of the
  // package's files, and a file the package does not carry.
  auto makeOldVersion = [&](const std::wstring& folder) {
    ASSERT_TRUE(CreateDirectories(folder + L"\\lib"));
    ASSERT_TRUE(::CopyFileW(StandIn().c_str(), (folder + L"\\Tavro.exe").c_str(), FALSE));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\readme.txt", "old readme"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\lib\\a.dll", "old a.dll"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\lib\\b data.bin", "old b data"));
    ASSERT_TRUE(WriteWholeFile(folder + L"\\own.txt", "not in the package"));
  };
  // The new version, as an update that nobody interrupts leaves it.
  const std::wstring reference = m_root / L"reference";
  ASSERT_NO_FATAL_FAILURE(makeOldVersion(reference));
  const std::wstring referencePackage = m_root / L"reference.zip";
  ASSERT_TRUE(::CopyFileW(PackagePath(L"basic.zip").c_str(), referencePackage.c_str(), FALSE));
  ASSERT_EQ(RunJob(referencePackage, reference, L"none", 0), static_cast<DWORD>(kExitUpdated));
  const TreeSnapshot newVersion = WithoutBackupAndLog(SnapshotTree(reference));

  ASSERT_NO_FATAL_FAILURE(makeOldVersion(m_install));
  const TreeSnapshot oldVersion = SnapshotTree(m_install);
  m_package = m_root / L"download\\basic.zip";
  ASSERT_TRUE(::CopyFileW(PackagePath(L"basic.zip").c_str(), m_package.c_str(), FALSE));
  ASSERT_EQ(RunJob(m_package, m_install, k.moment, k.n), kKilledExitCode);

  // Killed: the main program is there, and every file is its old self whole
  // or its new self whole.
  EXPECT_TRUE(FileExists(MainExe()));
  const TreeSnapshot killed = SnapshotTree(m_install);
  for (const auto& entry : killed) {
    const std::wstring& name = entry.first;
    const auto inOld = oldVersion.find(name), inNew = newVersion.find(name);
    if (inOld == oldVersion.end() && inNew == newVersion.end()) continue;  // the update's own files
    EXPECT_TRUE((inOld != oldVersion.end() && inOld->second == entry.second) ||
                (inNew != newVersion.end() && inNew->second == entry.second))
        << WideToUtf8(name) << " is neither its old nor its new self";
  }
  for (const auto& entry : oldVersion) EXPECT_TRUE(killed.count(entry.first)) << WideToUtf8(entry.first) << " is gone";

  // The next run finishes the job: exactly the new version, nothing of the
  // update's own left.
  const std::wstring standIn = m_root / L"Tavro.exe";
  ASSERT_TRUE(::CopyFileW(StandIn().c_str(), standIn.c_str(), FALSE));
  StartUpdate(L"basic.zip", L"--main " + Quote(MainExe()), standIn);
  ASSERT_TRUE(m_updater.WaitForExit(60000));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  const TreeSnapshot after = WithoutBackupAndLog(SnapshotTree(m_install));
  EXPECT_EQ(TreeDifference(newVersion, after), "");
  EXPECT_FALSE(FileExists(m_package));
}

void PrintTo(const KillMoment& k, std::ostream* os) { *os << WideToUtf8(k.moment) << " " << k.n; }

// The package's items: Tavro.exe, readme.txt, lib/, lib/a.dll, lib/b data.bin,
// 中文.txt; the commit moves readme.txt, a.dll, b data.bin, 中文.txt, then
// Tavro.exe.
INSTANTIATE_TEST_SUITE_P(Moments, KillTest,
                         testing::Values(KillMoment{L"staged", 1}, KillMoment{L"staged", 5}, KillMoment{L"moved", 1},
                                         KillMoment{L"moved", 3}, KillMoment{L"moved", 5},
                                         KillMoment{L"committed", 1}));

}  // namespace
}  // namespace e2e
