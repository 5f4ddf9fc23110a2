// TavroUpdate built with a package key over an install folder that holds a
// release: the packages' release records decide what may be applied, every
// file is checked against its record, and the files of the old release that
// the new one drops go, unless the user changed them. The packages are signed
// at test time (tests/support/zip_fixtures.py, "signed").
#include "release/ReleaseRecord.h"
#include "job/UpdateLog.h"
#include "job/VerifyInstall.h"
#include "tests/support/PackageReader.h"
#include "updater_e2e.h"

namespace e2e {
namespace {

class ReleaseTest : public UpdaterE2eTest {
 protected:
  void SetUp() override {
    UpdaterE2eTest::SetUp();
    // The packages' Tavro.exe is no program: each update is started by a
    // stand-in outside the install folder that names the installed one.
    ASSERT_TRUE(CreateDirectories(m_root / L"main"));
    ASSERT_TRUE(::CopyFileW(StandIn().c_str(), StandInCopy().c_str(), FALSE));
  }

  std::wstring StandInCopy() const { return m_root / L"main\\Tavro.exe"; }
  std::wstring InstalledRecord() const { return m_install + L"\\" + kReleaseRecordName; }

  void Start(const wchar_t* package) { StartUpdate(package, L"--main " + Quote(MainExe()), StandInCopy()); }

  // The update of package, run to its end by itself.
  void Apply(const wchar_t* package) {
    ASSERT_NO_FATAL_FAILURE(Start(package));
    ASSERT_TRUE(m_updater.WaitForExit(60000));
    ASSERT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
    WaitForWhatTheUpdaterStarted();
    m_main.Kill();
  }

  // The update of package, refused before its window with message and
  // exitCode.
  void ExpectRefused(const wchar_t* package, const std::wstring& message, int exitCode, DWORD timeoutMs = kWait) {
    ASSERT_NO_FATAL_FAILURE(Start(package));
    HWND box = ui::WaitForMessageBox(m_updater.Pid(), timeoutMs);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(ui::MessageBoxText(box), message);
    EXPECT_EQ(::GetWindow(box, GW_OWNER), nullptr);
    EXPECT_EQ(WaitForProgressWindow(0), nullptr) << "refused before the window";
    ASSERT_TRUE(ui::PressOk(box));
    ASSERT_TRUE(m_updater.WaitForExit(kWait));
    EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(exitCode));
    EXPECT_TRUE(m_main.IsRunning()) << "Tavro was not asked to end";
    // Nor started again: a run refused before its window has no restart.
    WaitForWhatTheUpdaterStarted();
    EXPECT_TRUE(Restarts().empty());
    EXPECT_FALSE(Contains(LastRunLog(), L"started again")) << LastRunLog();
    m_main.Kill();
  }

  // The update of package, failed in its window with message; its exit code.
  void ExpectFailed(const wchar_t* package, const std::wstring& message, int exitCode) {
    ASSERT_NO_FATAL_FAILURE(Start(package));
    HWND dialog = nullptr, box = nullptr;
    ASSERT_NO_FATAL_FAILURE(WaitForFailureBox(dialog, box, message));
    ASSERT_NO_FATAL_FAILURE(DismissAndClose(dialog, box));
    EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(exitCode));
    m_main.Kill();
  }
};

UpdateResult Refusal(ReleaseVerdict verdict, const wchar_t* packageVersion, const wchar_t* installedVersion) {
  UpdateResult result;
  result.outcome = UpdateOutcome::PackageUnreadable;
  result.failure = UpdateFailure::ReleaseRefused;
  result.verdict = verdict;
  result.packageVersion = packageVersion;
  result.installedVersion = installedVersion;
  return result;
}

TEST_F(ReleaseTest, TheNewReleaseTakesThePlaceOfTheOldOneAndNeverGoesBack) {
  ASSERT_NO_FATAL_FAILURE(Apply(L"signed_v1.zip"));
  EXPECT_EQ(ReadWholeFile(InstalledRecord()), ItemBytes(PackagePath(L"signed_v1.zip"), L"update/TavroUpdate.release"));
  EXPECT_TRUE(FileExists(m_install + L"\\lib\\old.dll"));

  // The user changes a file of the release and keeps files of their own,
  // one of them in a folder that the new release drops.
  ASSERT_TRUE(WriteWholeFile(m_install + L"\\settings.txt", "changed by the user\r\n"));
  ASSERT_TRUE(WriteWholeFile(m_install + L"\\kept\\mine.txt", "mine\r\n"));
  ASSERT_TRUE(WriteWholeFile(m_install + L"\\downloads.txt", "mine too\r\n"));
  ASSERT_NO_FATAL_FAILURE(Apply(L"signed_v2.zip"));

  EXPECT_EQ(ReadWholeFile(InstalledRecord()), ItemBytes(PackagePath(L"signed_v2.zip"), L"update/TavroUpdate.release"));
  EXPECT_EQ(ReadWholeFile(m_install + L"\\readme.txt"), ItemBytes(PackagePath(L"signed_v2.zip"), L"update/readme.txt"));
  // Dropped and unchanged: gone, with the folder it leaves empty.
  EXPECT_FALSE(FileExists(m_install + L"\\lib\\old.dll"));
  EXPECT_FALSE(FileExists(m_install + L"\\old\\gone.txt"));
  EXPECT_FALSE(DirectoryExists(m_install + L"\\old"));
  EXPECT_FALSE(FileExists(m_install + L"\\kept\\gone.txt"));
  // The user's: kept, and named in the log.
  EXPECT_EQ(ReadWholeFile(m_install + L"\\settings.txt"), "changed by the user\r\n");
  EXPECT_EQ(ReadWholeFile(m_install + L"\\kept\\mine.txt"), "mine\r\n");
  EXPECT_EQ(ReadWholeFile(m_install + L"\\downloads.txt"), "mine too\r\n");
  const std::string log = Log();
  for (const UpdateEvent& kept : {UpdateEvent{UpdateEventKind::DroppedFileKept, L"settings.txt"},
                                  UpdateEvent{UpdateEventKind::UnrecordedFileKept, L"downloads.txt"},
                                  UpdateEvent{UpdateEventKind::UnrecordedFileKept, L"kept\\mine.txt"}})
    EXPECT_TRUE(Contains(log, FormatUpdateEvent(kept))) << log;
  EXPECT_EQ(EntriesOf(m_install),
            (std::vector<std::wstring>{L"Tavro.exe", L"TavroUpdate.exe", L"TavroUpdate.log", L"TavroUpdate.release",
                                       L"bak_tavro.exe", L"downloads.txt", L"kept", L"lib", L"readme.txt",
                                       L"settings.txt", L"\u4e2d\u6587.txt"}));

  // Back to version 1, or a signed package that does not say its version:
  // refused, with nothing touched.
  ASSERT_TRUE(::DeleteFileW((m_install + L"\\TavroUpdate.log").c_str()));
  const TreeSnapshot before = SnapshotTree(m_install);
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(
      L"signed_v1.zip", FailureMessage(Refusal(ReleaseVerdict::Older, L"1.0.0.0", L"2.0.0.0")), kExitReleaseRefused));
  EXPECT_NE(Log().find("exit code 9"), std::string::npos) << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(L"signed_no_record.zip",
                                        FailureMessage(Refusal(ReleaseVerdict::NoRecord, L"", L"2.0.0.0")),
                                        kExitReleaseRefused));
  ASSERT_TRUE(::DeleteFileW((m_install + L"\\TavroUpdate.log").c_str()));
  EXPECT_EQ(WithoutBackupAndLog(SnapshotTree(m_install)), WithoutBackupAndLog(before));
  EXPECT_TRUE(FileExists(m_package)) << "a refused package is kept";

  // An installed record that another program holds for the whole wait is
  // not "no record": what is installed cannot be told, so nothing is
  // applied, and the message names the record.
  {
    UniqueHandle held(::CreateFileW(InstalledRecord().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.IsValid());
    UpdateResult inUse;
    inUse.failure = UpdateFailure::FileInUse;
    inUse.failedName = kReleaseRecordName;
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(L"signed_v2.zip", FailureMessage(inUse), kExitNotApplied, 4 * kWait));
  }
  ASSERT_TRUE(::DeleteFileW((m_install + L"\\TavroUpdate.log").c_str()));
  EXPECT_EQ(WithoutBackupAndLog(SnapshotTree(m_install)), WithoutBackupAndLog(before));

  // The same version again is a repair.
  ASSERT_TRUE(::DeleteFileW((m_install + L"\\readme.txt").c_str()));
  ASSERT_NO_FATAL_FAILURE(Apply(L"signed_v2.zip"));
  EXPECT_EQ(ReadWholeFile(m_install + L"\\readme.txt"), ItemBytes(PackagePath(L"signed_v2.zip"), L"update/readme.txt"));
}

// Records that do not describe the package's files: the update fails with
// nothing changed.
TEST_F(ReleaseTest, EveryFileIsTheOneItsRecordDescribes) {
  ASSERT_NO_FATAL_FAILURE(Apply(L"signed_v1.zip"));
  ASSERT_TRUE(::DeleteFileW((m_install + L"\\TavroUpdate.log").c_str()));
  const TreeSnapshot before = WithoutBackupAndLog(SnapshotTree(m_install));
  UpdateResult invalid;
  invalid.failure = UpdateFailure::PackageInvalid;
  for (const wchar_t* package :
       {L"signed_hash_differs.zip", L"signed_record_one_more.zip", L"signed_record_one_fewer.zip"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(package)));
    ASSERT_NO_FATAL_FAILURE(ExpectFailed(package, FailureMessage(invalid), kExitNotApplied));
    EXPECT_EQ(WithoutBackupAndLog(SnapshotTree(m_install)), before);
    EXPECT_TRUE(FileExists(m_package)) << "the package is kept";
  }
}

// ---- Delta packages: what changed since the one version they were made
// from, checked before and after; anything that does not fit needs the full
// package, with nothing touched.

class DeltaTest : public ReleaseTest {
 protected:
  // The install folder as a fresh installation of version 1 leaves it.
  void InstallVersion1() {
    ASSERT_TRUE(RemoveTree(m_install));
    ASSERT_TRUE(CreateDirectories(m_install));
    ASSERT_TRUE(::CopyFileW(StandIn().c_str(), MainExe().c_str(), FALSE));
    ASSERT_NO_FATAL_FAILURE(InstallUpdater());
    ASSERT_NO_FATAL_FAILURE(Apply(L"signed_v1.zip"));
  }

  TreeSnapshot WithoutLog() const {
    TreeSnapshot tree = SnapshotTree(m_install);
    tree.erase(L"TavroUpdate.log");
    return tree;
  }

  static UpdateResult NeedsFull(const wchar_t* file) {
    UpdateResult result;
    result.failure = UpdateFailure::NeedsFullPackage;
    result.failedName = file;
    return result;
  }
};

TEST_F(DeltaTest, MakesTheFolderTheFullPackageMakes) {
  ASSERT_NO_FATAL_FAILURE(InstallVersion1());
  ASSERT_NO_FATAL_FAILURE(Apply(L"signed_v2.zip"));
  const TreeSnapshot full = WithoutLog();

  // With zstd's patches, and with tavrodiff's.
  for (const wchar_t* delta : {L"signed_delta.zip", L"signed_delta_bsdiff.zip"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(delta)));
    ASSERT_NO_FATAL_FAILURE(InstallVersion1());
    ASSERT_NO_FATAL_FAILURE(Apply(delta));
    EXPECT_EQ(TreeDifference(full, WithoutLog()), "");
    EXPECT_FALSE(FileExists(m_package)) << "the package is deleted";
  }
}

TEST_F(DeltaTest, WhatDoesNotFitNeedsTheFullPackageAndChangesNothing) {
  const struct {
    const char* what;
    const wchar_t* package;
    const wchar_t* installed;  // the package the folder has; null: none (the stand-in alone)
    const char* changed;       // readme.txt's content when changed locally; null: as installed
    bool inWindow;             // found while staging, in the window; else before it
    const wchar_t* named;      // the file the message names
    const char* logged = "";   // what the log says besides
  } cases[] = {
      {"a newer version installed", L"signed_delta.zip", L"signed_v2.zip", nullptr, false, L""},
      {"no version installed", L"signed_delta.zip", nullptr, nullptr, false, L""},
      {"a source changed locally", L"signed_delta.zip", L"signed_v1.zip", "the user's readme\r\n", false,
       L"readme.txt"},
      {"a record that lies about a result", L"signed_delta_lies.zip", L"signed_v1.zip", nullptr, true, L"readme.txt"},
      {"a window past the bound", L"signed_delta_wide.zip", L"signed_v1.zip", nullptr, true, L"readme.txt"},
      {"a bsdiff-zstd patch's record that lies about a result", L"signed_delta_bsdiff_lies.zip", L"signed_v1.zip",
       nullptr, true, L"readme.txt"},
      {"a bsdiff-zstd patch that lies about its result's size", L"signed_delta_bsdiff_spoilt.zip", L"signed_v1.zip",
       nullptr, true, L"readme.txt"},
      {"a patch of a kind this updater does not know", L"signed_delta_unknown_kind.zip", L"signed_v1.zip", nullptr,
       false, L"readme.txt", "a kind of patch this updater does not apply (zstd-2): readme.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(RemoveTree(m_install));
    ASSERT_TRUE(CreateDirectories(m_install));
    ASSERT_TRUE(::CopyFileW(StandIn().c_str(), MainExe().c_str(), FALSE));
    ASSERT_NO_FATAL_FAILURE(InstallUpdater());
    if (c.installed != nullptr) {
      if (std::wstring(c.installed) == L"signed_v2.zip") {
        ASSERT_NO_FATAL_FAILURE(Apply(L"signed_v1.zip"));
      }
      ASSERT_NO_FATAL_FAILURE(Apply(c.installed));
    }
    if (c.changed != nullptr) {
      ASSERT_TRUE(WriteWholeFile(m_install + L"\\readme.txt", c.changed));
    }
    ::DeleteFileW((m_install + L"\\TavroUpdate.log").c_str());
    const TreeSnapshot before = WithoutLog();

    const std::wstring message = FailureMessage(NeedsFull(c.named));
    if (c.inWindow) {
      ASSERT_NO_FATAL_FAILURE(ExpectFailed(c.package, message, kExitNeedsFullPackage));
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectRefused(c.package, message, kExitNeedsFullPackage));
    }
    EXPECT_EQ(TreeDifference(before, WithoutLog()), "");
    EXPECT_TRUE(FileExists(m_package)) << "the package is kept";
    const std::string log = Log();
    EXPECT_NE(log.find("exit code 12"), std::string::npos) << log;
    if (*c.named) {
      EXPECT_NE(log.find(WideToUtf8(c.named)), std::string::npos) << log;
    }
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

// ---- --verify: the folder against its installed record, on standard output
// and in the log; nothing is touched.

class VerifyTest : public ReleaseTest {
 protected:
  // The exit code of "TavroUpdate.exe --verify" run in folder; output is
  // what it wrote to its standard output.
  DWORD Verify(const std::wstring& folder, std::string& output) {
    TestProcess verifier;
    const std::wstring file = m_root / L"verify.txt";
    verifier.SendOutputTo(file);
    EXPECT_TRUE(verifier.Start(folder + L"\\TavroUpdate.exe", L"--verify", folder));
    EXPECT_TRUE(verifier.WaitForExit(kWait));
    output = ReadWholeFile(file).value_or("");
    return verifier.ExitCode();
  }
};

TEST_F(VerifyTest, TellsAWholeInstallFromADamagedOne) {
  ASSERT_NO_FATAL_FAILURE(InstallUpdater());
  std::string output;
  EXPECT_EQ(Verify(m_install, output), static_cast<DWORD>(kExitNoRecord));
  EXPECT_EQ(output, "verify: no release record installed; nothing to compare with\r\n");

  ASSERT_NO_FATAL_FAILURE(Apply(L"signed_v1.zip"));
  EXPECT_EQ(Verify(m_install, output), static_cast<DWORD>(kExitVerified));
  EXPECT_EQ(output,
            "verify: Tavro 1.0.0.0, 9 files recorded\r\n"
            "unexpected: TavroUpdate.exe\r\n"
            "verify: every recorded file is there with its recorded content (1 unexpected)\r\n");

  ASSERT_TRUE(WriteWholeFile(m_install + L"\\settings.txt", "changed by the user\r\n"));
  ASSERT_TRUE(::DeleteFileW((m_install + L"\\lib\\old.dll").c_str()));
  ASSERT_TRUE(WriteWholeFile(m_install + L"\\lib\\mine.dll", "mine"));
  const TreeSnapshot before = SnapshotTree(m_install);
  EXPECT_EQ(Verify(m_install, output), static_cast<DWORD>(kExitDamaged));
  EXPECT_EQ(output,
            "verify: Tavro 1.0.0.0, 9 files recorded\r\n"
            "missing: lib\\old.dll\r\n"
            "changed: settings.txt\r\n"
            "unexpected: TavroUpdate.exe\r\n"
            "unexpected: lib\\mine.dll\r\n"
            "verify: damaged, 1 missing, 1 changed, 2 unexpected\r\n");
  // The same lines in the log, and nothing else changed.
  const std::string log = Log();
  EXPECT_NE(log.find("missing: lib\\old.dll"), std::string::npos) << log;
  EXPECT_NE(log.find("exit code 10"), std::string::npos) << log;
  TreeSnapshot after = SnapshotTree(m_install);
  after.erase(L"TavroUpdate.log");
  TreeSnapshot expected = before;
  expected.erase(L"TavroUpdate.log");
  EXPECT_EQ(TreeDifference(expected, after), "");
}

// A link in the install folder is listed as unexpected and never entered;
// a recorded file behind a link counts as missing.
TEST_F(VerifyTest, NothingIsReadThroughALink) {
  // The fixture step updater_links made links\keyed\install\plugins, a link
  // to links\keyed\elsewhere.
  const std::wstring set = CurrentDirectory() + L"links\\keyed";
  const std::wstring install = set + L"\\install";
  ASSERT_TRUE(FileAttributes(install + L"\\plugins") & FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_TRUE(::CopyFileW(Updater().c_str(), (install + L"\\TavroUpdate.exe").c_str(), FALSE));
  ASSERT_TRUE(WriteWholeFile(set + L"\\elsewhere\\a.dll", "a"));
  ASSERT_TRUE(WriteWholeFile(install + L"\\" + kReleaseRecordName,
                             "TavroRelease 1\nproduct Tavro\nversion 1.0.0.0\n"
                             "file ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb 1 plugins/a.dll\n"
                             "end 1\n"));
  std::string output;
  EXPECT_EQ(Verify(install, output), static_cast<DWORD>(kExitDamaged));
  EXPECT_EQ(output,
            "verify: Tavro 1.0.0.0, 1 files recorded\r\n"
            "missing: plugins\\a.dll\r\n"
            "unexpected: TavroUpdate.exe\r\n"
            "unexpected: plugins\r\n"
            "verify: damaged, 1 missing, 0 changed, 2 unexpected\r\n");
}

}  // namespace
}  // namespace e2e
