// TavroUpdate built with a package key (TavroUpdateKeyed, the key made at
// build time), started as the main program starts it: a package signed with
// the key is applied, any other is refused before anything is touched, and
// the package cannot be swapped while the updater holds it. The packages are
// signed at test time (tests/support/zip_fixtures.py, "signed").
#include "updater_e2e.h"

namespace e2e {
namespace {

TEST_F(UpdaterE2eTest, ASignedPackageIsApplied) {
  StartUpdate(L"signed_good.zip");
  ASSERT_TRUE(m_updater.WaitForExit(kWait));
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  EXPECT_EQ(ReadWholeFile(Backup()), m_oldMain);
  EXPECT_EQ(ReadWholeFile(MainExe()).value_or("").rfind(facts::Text("main_program.start"), 0), 0u);
  EXPECT_TRUE(FileExists(m_install + L"\\lib\\a.dll"));
  EXPECT_FALSE(FileExists(m_package)) << "the package is deleted";
  EXPECT_TRUE(Contains(RecordText(), kMainProgramDone));
}

TEST_F(UpdaterE2eTest, APackageWithoutTheVendorsSignatureChangesNothing) {
  for (const wchar_t* package :
       {L"signed_unsigned.zip", L"signed_item_flipped.zip", L"signed_other_key.zip", L"signed_appended.zip"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(package)));
    StartUpdate(package);
    HWND box = ui::WaitForMessageBox(m_updater.Pid(), kWait);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(ui::MessageBoxText(box), kMsgPackageNotSigned);
    EXPECT_EQ(ui::MessageBoxCaption(box), L"TavroUpdate");
    EXPECT_EQ(::GetWindow(box, GW_OWNER), nullptr);
    EXPECT_EQ(WaitForProgressWindow(0), nullptr) << "refused before the window";
    ASSERT_TRUE(ui::PressOk(box));
    ASSERT_TRUE(m_updater.WaitForExit(kWait));
    EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitPackageNotSigned));

    EXPECT_EQ(RecordText().find("notified"), std::string::npos) << "no message sent";
    EXPECT_TRUE(m_main.IsRunning()) << "the main program goes on";
    EXPECT_EQ(EntriesOf(m_install), (std::vector<std::wstring>{L"Tavro.exe", L"TavroUpdate.exe", L"TavroUpdate.log"}));
    const std::string log = ReadWholeFile(m_install + L"\\TavroUpdate.log").value_or("");
    EXPECT_NE(log.find("package refused, no valid signature"), std::string::npos) << log;
    EXPECT_NE(log.find("exit code 7"), std::string::npos) << log;
    ASSERT_TRUE(::DeleteFileW((m_install + L"\\TavroUpdate.log").c_str()));
    EXPECT_EQ(ReadWholeFile(MainExe()), m_oldMain);
    EXPECT_EQ(ReadWholeFile(m_package), ReadWholeFile(PackagePath(package))) << "the package is kept as it was";
    m_main.Kill();
  }
}

// Another program tries to put its own package in the place of the one the
// updater checked, while the updater applies it: nothing it tries works, and
// what is applied is the package that was checked.
TEST_F(UpdaterE2eTest, ThePackageCannotBeSwappedWhileTheUpdaterHoldsIt) {
  const std::wstring other = m_root / L"download\\other.zip";
  ASSERT_TRUE(::CopyFileW(PackagePath(L"signed_unsigned.zip").c_str(), other.c_str(), FALSE));
  StartUpdate(L"signed_many.zip");
  HWND dialog = WaitForProgressWindow();
  ASSERT_NE(dialog, nullptr);
  StatusWatcher watcher(dialog);
  ASSERT_TRUE(ui::WaitUntil([&] { return watcher.Count() >= 3; }, kWait)) << "items are being applied";

  // The Windows error of a call that failed; ERROR_SUCCESS when it worked.
  auto errorOf = [](BOOL done) { return done ? static_cast<DWORD>(ERROR_SUCCESS) : ::GetLastError(); };
  const std::wstring aside = m_root / L"download\\aside.zip";
  EXPECT_EQ(errorOf(::MoveFileExW(m_package.c_str(), aside.c_str(), 0)), static_cast<DWORD>(ERROR_SHARING_VIOLATION))
      << "rename";
  EXPECT_EQ(errorOf(::MoveFileExW(other.c_str(), m_package.c_str(), MOVEFILE_REPLACE_EXISTING)),
            static_cast<DWORD>(ERROR_ACCESS_DENIED))
      << "replace";
  EXPECT_EQ(errorOf(::DeleteFileW(m_package.c_str())), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "delete";
  UniqueHandle writer(::CreateFileW(m_package.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
  EXPECT_EQ(errorOf(writer.IsValid()), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "write";
  EXPECT_TRUE(m_updater.IsRunning()) << "the attempts came while the package was applied";

  ASSERT_TRUE(m_updater.WaitForExit(60000));
  watcher.Stop();
  EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitUpdated));
  ExpectPackageAppliedInFull();
  EXPECT_FALSE(FileExists(m_install + L"\\lib\\a.dll")) << "nothing of the other package";
  EXPECT_TRUE(FileExists(other));
  EXPECT_FALSE(FileExists(aside));
}

}  // namespace
}  // namespace e2e
