// TavroUpdate.exe under Wine, started the way the main program starts it: a
// stand-in Tavro.exe in a scratch install folder starts the updater with its
// window handle, and the test watches the window, answers its message boxes
// and checks the disk afterwards.
#include "updater_e2e.h"

namespace e2e {
namespace {

TEST_F(UpdaterE2eTest, UpdatesTheInstallFolderAndEndsByItself) {
  // An earlier update left one of the files read-only: it is replaced all the same.
  const std::wstring earlier = m_install + L"\\files7\\f02997.txt";
  ASSERT_TRUE(CreateDirectories(m_install + L"\\files7"));
  ASSERT_TRUE(WriteWholeFile(earlier, "old"));
  ASSERT_TRUE(::SetFileAttributesW(earlier.c_str(), FILE_ATTRIBUTE_READONLY));

  StartUpdate(L"many.zip");
  HWND dialog = WaitForProgressWindow();
  ASSERT_NE(dialog, nullptr);
  StatusWatcher watcher(dialog);

  // The window as it runs: always on top, dialog 102's controls and texts.
  EXPECT_TRUE(ui::ExStyle(dialog) & WS_EX_TOPMOST);
  EXPECT_TRUE(ui::ExStyle(dialog) & WS_EX_APPWINDOW);
  EXPECT_EQ(ui::Style(dialog) & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX),
            static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | WS_THICKFRAME));
  std::vector<HWND> controls = ui::ChildControls(dialog);
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(::GetDlgCtrlID(controls[0]), IDC_UPDATE_STATUS);
  EXPECT_EQ(ui::ClassName(controls[0]), L"Static");
  EXPECT_EQ(::GetDlgCtrlID(controls[1]), IDC_UPDATE_PROGRESS);
  EXPECT_EQ(ui::ClassName(controls[1]), L"msctls_progress32");
  EXPECT_EQ(ui::WindowText(controls[2]), L"正在更新文件");

  ASSERT_TRUE(m_updater.WaitForExit(60000));
  watcher.Stop();
  EXPECT_EQ(m_updater.ExitCode(), 0u);
  EXPECT_TRUE(ui::WaitForWindowGone(dialog, kWait));

  // The status line named the items one by one and ended with the verdict.
  std::vector<std::wstring> texts = watcher.Texts();
  size_t items =
      std::count_if(texts.begin(), texts.end(), [](const std::wstring& t) { return t.rfind(L"files", 0) == 0; });
  EXPECT_GE(items, 5u) << "distinct item names seen";
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), kMsgUpdateDone);

  ExpectPackageAppliedInFull();
  EXPECT_EQ(FileAttributes(earlier) & FILE_ATTRIBUTE_READONLY, 0u) << "the package's attributes";
  ASSERT_TRUE(m_main.WaitForExit(kWait));
  EXPECT_TRUE(Contains(RecordText(), kMainProgramDone));
}

TEST_F(UpdaterE2eTest, NothingEndsTheWindowWhileBusy) {
  StartUpdate(L"many.zip");
  HWND dialog = WaitForProgressWindow();
  ASSERT_NE(dialog, nullptr);
  StatusWatcher watcher(dialog);
  ASSERT_TRUE(ui::WaitUntil([&] { return watcher.Count() >= 2; }, kWait));

  // Close requests and keys.
  ASSERT_TRUE(ui::PostClose(dialog));
  ASSERT_TRUE(ui::PostSysCommand(dialog, SC_CLOSE));
  ASSERT_TRUE(ui::PostSysKey(dialog, VK_F4));
  ASSERT_TRUE(ui::PostKey(dialog, VK_RETURN));
  ASSERT_TRUE(ui::PostKey(dialog, VK_ESCAPE));
  // The OK and Cancel commands from elsewhere, and a quit for its thread.
  ASSERT_TRUE(ui::PostCommand(dialog, IDOK));
  ASSERT_TRUE(ui::PostCommand(dialog, IDCANCEL));
  ASSERT_TRUE(::PostThreadMessageW(::GetWindowThreadProcessId(dialog, nullptr), WM_QUIT, 0, 0));
  // The end of the session: the window asks it to wait, and is not ended
  // when it ends all the same.
  DWORD_PTR answer = TRUE;
  ASSERT_TRUE(::SendMessageTimeoutW(dialog, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, kWait, &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(FALSE));
  ASSERT_TRUE(::PostMessageW(dialog, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
  // The window goes on showing items after it has had the requests.
  const size_t seen = watcher.Count();
  EXPECT_TRUE(ui::WaitUntil([&] { return watcher.Count() >= seen + 3; }, kWait));
  std::vector<std::wstring> texts = watcher.Texts();
  ASSERT_GE(texts.size(), seen + 3);
  EXPECT_EQ(texts[seen + 2].rfind(L"files", 0), 0u) << "the job had ended before the requests: make the package bigger";

  ASSERT_TRUE(m_updater.WaitForExit(60000));
  watcher.Stop();
  EXPECT_EQ(m_updater.ExitCode(), 0u) << "the job ran to its end";
  ExpectPackageAppliedInFull();
}

// ---------------------------------------------------------------------------
// The record of every run

TEST_F(UpdaterE2eTest, EveryRunLeavesARecordInTheInstallFolder) {
  StartUpdate(L"basic.zip");
  ASSERT_TRUE(m_updater.WaitForExit(60000));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  const std::vector<std::string> lines = LinesOf(ReadWholeFile(m_install + L"\\TavroUpdate.log").value_or(""), "\r\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.front().find("TavroUpdate 1.0.0.1 started: "), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find(WideToUtf8(m_package)), std::string::npos) << "the arguments as given";
  EXPECT_NE(lines.back().find("finished: exit code 0 after "), std::string::npos) << lines.back();
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  for (const char* expected : {"notify: answered after ", "main program ended ", "committed: 6 files"})
    EXPECT_NE(all.find(expected), std::string::npos) << expected << " in\n" << all;
}

TEST_F(UpdaterE2eTest, ALogThatCannotBeWrittenChangesNothing) {
  const std::wstring log = m_install + L"\\TavroUpdate.log";
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder of that name" : "a read-only file");
    RemoveTree(log);
    if (folder) {
      ASSERT_TRUE(CreateDirectories(log));
    } else {
      ASSERT_TRUE(WriteWholeFile(log, "read-only"));
      ASSERT_TRUE(::SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    ASSERT_TRUE(::CopyFileW(StandIn().c_str(), MainExe().c_str(), FALSE));
    StartUpdate(L"no_main.zip");
    ASSERT_TRUE(m_updater.WaitForExit(kWait)) << "no message stops it";
    EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
    EXPECT_EQ(ReadWholeFile(m_install + L"\\readme.txt"), "readme");
    EXPECT_EQ(folder ? DirectoryExists(log) : ReadWholeFile(log) == "read-only", true);
    ::SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(m_main.WaitForExit(kWait));
    // Tavro comes back all the same, and has ended before its program file
    // is copied over again.
    EXPECT_TRUE(ui::WaitUntil([&] { return Restarts().size() == 1; }, kWait));
    WaitForWhatTheUpdaterStarted();
  }
}

// ---------------------------------------------------------------------------
// Tavro started again

TEST_F(UpdaterE2eTest, TavroIsStartedAgainOnceAsTheDesktopsUser) {
  // Packages that leave the stand-in as Tavro.exe: one applied, one not.
  StartUpdate(L"no_main.zip");
  ASSERT_TRUE(m_updater.WaitForExit(kWait));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  ASSERT_NO_FATAL_FAILURE(ExpectStartedAgain());

  ASSERT_NO_FATAL_FAILURE(ExpectNotApplied(L"main_folder.zip", UpdateFailure::CannotWrite, L"Tavro.exe/"));
  ASSERT_NO_FATAL_FAILURE(ExpectStartedAgain());
}

TEST_F(UpdaterE2eTest, TavroIsNotStartedAgainWhenItAsksNotToBeOrHasGone) {
  StartUpdate(L"no_main.zip", L"--no-restart");
  ASSERT_TRUE(m_updater.WaitForExit(kWait));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  ASSERT_NO_FATAL_FAILURE(ExpectNotStartedAgain(L"--no-restart was given"));

  // Another program takes Tavro.exe away while the update runs: Tavro, a
  // copy outside the install folder that names the installed one, deletes
  // it on its way out.
  const std::wstring standIn = m_root / L"Tavro.exe";
  ASSERT_TRUE(::CopyFileW(StandIn().c_str(), standIn.c_str(), FALSE));
  StartUpdate(L"no_main.zip", L"--main " + Quote(MainExe()) + L" --remove " + Quote(MainExe()), standIn);
  ASSERT_TRUE(m_updater.WaitForExit(kWait));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitMainExeMissing));
  ASSERT_NO_FATAL_FAILURE(ExpectNotStartedAgain(L"the install folder holds no whole version (exit code 5)"));
}

// An update that can be neither finished nor undone leaves old and new files
// mixed, and Tavro is not started from them; nor by the recovery that
// finishes the work, which is what Windows starts at the next logon.
TEST_F(UpdaterE2eTest, NothingIsStartedFromAFolderOfMixedVersions) {
  // The commit moves readme.txt, a.dll and b data.bin into place, then
  // waits for 中文.txt, held for the whole update; meanwhile the new
  // readme.txt is held too, so that it cannot be put back.
  const std::wstring readme = m_install + L"\\readme.txt", chinese = m_install + L"\\\u4e2d\u6587.txt";
  ASSERT_TRUE(WriteWholeFile(readme, "old readme"));
  ASSERT_TRUE(WriteWholeFile(chinese, "old"));
  UniqueHandle heldOld(
      ::CreateFileW(chinese.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(heldOld.IsValid());
  StartUpdate(L"basic.zip");
  UniqueHandle heldNew;
  ASSERT_TRUE(ui::WaitUntil(
      [&] {
        if (ReadWholeFile(readme).value_or("").rfind("Tavro update", 0) != 0) return false;
        heldNew.Reset(::CreateFileW(readme.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        return heldNew.IsValid();
      },
      kWait));
  HWND dialog = nullptr, box = nullptr;
  UpdateResult unfinished;
  unfinished.failure = UpdateFailure::Unfinished;
  unfinished.failedName = L"readme.txt";
  ASSERT_NO_FATAL_FAILURE(WaitForFailureBox(dialog, box, FailureMessage(unfinished), 90000));
  ASSERT_NO_FATAL_FAILURE(DismissAndClose(dialog, box));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUnfinished));
  ASSERT_NO_FATAL_FAILURE(ExpectNotStartedAgain(L"the install folder holds no whole version (exit code 8)"));

  heldOld.Reset();
  heldNew.Reset();
  TestProcess recovery;
  ASSERT_TRUE(recovery.Start(InstalledUpdater(), kRecoverSwitch, m_install));
  ASSERT_TRUE(recovery.WaitForExit(60000));
  EXPECT_EQ(recovery.ExitCode(), static_cast<DWORD>(kExitUpdated));
  EXPECT_FALSE(Contains(LastRunLog(), L"started again")) << LastRunLog();
  EXPECT_TRUE(ChildProcesses(recovery.Pid()).empty());
  EXPECT_TRUE(Restarts().empty());
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(UpdaterE2eTest, StartUpMessages) {
  ASSERT_TRUE(WriteWholeFile(m_root / L"p.zip", "not looked at"));
  ASSERT_NO_FATAL_FAILURE(InstallUpdater());
  // Another folder with a main program, and an updater outside the install
  // folder: an elevated updater works on its own installation alone.
  ASSERT_TRUE(CreateDirectories(m_root / L"other"));
  ASSERT_TRUE(::CopyFileW(StandIn().c_str(), (m_root / L"other\\Tavro.exe").c_str(), FALSE));
  const std::wstring valid = Quote(m_root / L"p.zip") + L" " + Quote(MainExe()) + L" 12";
  const struct {
    std::wstring updater;
    std::wstring arguments;
    const wchar_t* message;
  } kCases[] = {
      {InstalledUpdater(), L"", kMsgBadArguments},
      {InstalledUpdater(), Quote(m_root / L"p.zip") + L" " + Quote(MainExe()) + L" 65535", kMsgBadArguments},
      {InstalledUpdater(), Quote(m_root / L"p.zip") + L" " + Quote(L"Tavro.exe") + L" 12", kMsgBadRunDir},
      // Folded into a path on the current drive, the update would land there.
      {InstalledUpdater(), Quote(m_root / L"p.zip") + L" " + Quote(L"\\\\?\\" + MainExe()) + L" 12", kMsgBadRunDir},
      {InstalledUpdater(), Quote(m_root / L"p.zip") + L" " + Quote(m_root / L"other\\Tavro.exe") + L" 12",
       kMsgBadRunDir},
      {Updater(), valid, kMsgBadRunDir},
      {InstalledUpdater(), Quote(m_root / L"missing.zip") + L" " + Quote(MainExe()) + L" 12", kMsgBadPackage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(WideToUtf8(c.arguments)));
    TestProcess updater;
    ASSERT_TRUE(updater.Start(c.updater, c.arguments, m_install));
    HWND box = ui::WaitForMessageBox(updater.Pid(), kWait);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(ui::MessageBoxText(box), c.message);
    EXPECT_EQ(ui::MessageBoxCaption(box), L"TavroUpdate");
    EXPECT_TRUE(ui::MessageBoxHasIcon(box));
    EXPECT_EQ(::GetWindow(box, GW_OWNER), nullptr);
    ASSERT_TRUE(ui::PressOk(box));
    ASSERT_TRUE(updater.WaitForExit(kWait));
    EXPECT_EQ(updater.ExitCode(), static_cast<DWORD>(kExitBadStart));
  }
  EXPECT_EQ(ReadWholeFile(MainExe()), m_oldMain);
  EXPECT_FALSE(FileExists(Backup()));
}

TEST_F(UpdaterE2eTest, AnUnreadablePackageChangesNothing) {
  StartUpdate(L"not_a_zip.zip");
  HWND dialog = nullptr, box = nullptr;
  UpdateResult expected;
  expected.failure = UpdateFailure::PackageInvalid;
  ASSERT_NO_FATAL_FAILURE(WaitForFailureBox(dialog, box, FailureMessage(expected)));
  EXPECT_EQ(ReadWholeFile(MainExe()), m_oldMain);
  EXPECT_FALSE(FileExists(Backup()));
  ASSERT_TRUE(ui::PressOk(box));
  ASSERT_TRUE(ui::WaitForWindowGone(box, kWait));

  // The window stays, idle, until the user closes it.
  EXPECT_FALSE(ui::WaitUntil([&] { return !m_updater.IsRunning(); }, 500));
  EXPECT_EQ(::SendMessageW(::GetDlgItem(dialog, IDC_UPDATE_PROGRESS), PBM_GETPOS, 0, 0), 0);
  EXPECT_TRUE(FileExists(m_package));
  ASSERT_TRUE(ui::PostKey(dialog, VK_ESCAPE));
  ASSERT_TRUE(m_updater.WaitForExit(kWait));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitPackageUnreadable));
  EXPECT_TRUE(Contains(RecordText(), kMainProgramDone));
}

TEST_F(UpdaterE2eTest, APackageWithoutTheProgramLeavesTheOldOneInPlace) {
  StartUpdate(L"no_main.zip");
  ASSERT_TRUE(m_updater.WaitForExit(kWait));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  EXPECT_EQ(ReadWholeFile(MainExe()), m_oldMain);
  EXPECT_FALSE(FileExists(Backup())) << "the program was not replaced";
  ASSERT_TRUE(m_main.WaitForExit(kWait));

  // A folder where the program is cannot be made: nothing changes.
  ASSERT_NO_FATAL_FAILURE(ExpectNotApplied(L"main_folder.zip", UpdateFailure::CannotWrite, L"Tavro.exe/"));
  EXPECT_EQ(ReadWholeFile(MainExe()), m_oldMain);
}

TEST_F(UpdaterE2eTest, AFileHeldForTheWholeUpdateChangesNothing) {
  ASSERT_TRUE(CreateDirectories(m_install + L"\\lib"));
  const std::wstring held = m_install + L"\\lib\\a.dll";
  ASSERT_TRUE(WriteWholeFile(held, "in use"));
  const TreeSnapshot before = SnapshotTree(m_install);
  UniqueHandle file(::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.IsValid());

  StartUpdate(L"locked.zip");
  HWND dialog = nullptr, box = nullptr;
  UpdateResult expected;
  expected.failure = UpdateFailure::FileInUse;
  expected.failedName = L"lib\\a.dll";
  // The file is waited for, about 20 s, before the update gives up.
  ASSERT_NO_FATAL_FAILURE(WaitForFailureBox(dialog, box, FailureMessage(expected), 60000));
  // While the box is up the job is still running: a close changes nothing.
  ASSERT_TRUE(ui::PostClose(dialog));
  EXPECT_FALSE(ui::WaitUntil([&] { return !::IsWindow(dialog); }, 300));
  const TreeSnapshot after = WithoutBackupAndLog(SnapshotTree(m_install));
  EXPECT_EQ(TreeDifference(before, after), "");
  EXPECT_TRUE(FileExists(m_package)) << "kept for another attempt";
  file.Reset();
  ASSERT_NO_FATAL_FAILURE(DismissAndClose(dialog, box));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitNotApplied));
}

}  // namespace
}  // namespace e2e
