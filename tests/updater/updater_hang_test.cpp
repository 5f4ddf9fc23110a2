// A main program that never answers WM_UPDATER_NOTIFY: the updater waits for
// it only as long as its bound, then updates all the same. Runs on its own
// because the bound is half a minute of real time.
#include "updater_e2e.h"

namespace e2e {
namespace {

TEST_F(UpdaterE2eTest, AHangingMainProgramDelaysTheUpdateOnlyByTheBound) {
  const ULONGLONG start = ::GetTickCount64();
  StartUpdate(L"basic.zip", L"--hang");
  ASSERT_TRUE(ui::WaitUntil([&] { return Contains(RecordText(), kMainProgramDone); }, kWait));
  ASSERT_TRUE(m_updater.WaitForExit(kNotifyTimeoutMs + 30000));
  const ULONGLONG waited = ::GetTickCount64() - start;
  EXPECT_GE(waited, kNotifyTimeoutMs - 1000);
  EXPECT_EQ(m_updater.ExitCode(), 0u);

  EXPECT_EQ(ReadWholeFile(Backup()), m_oldMain);
  EXPECT_EQ(ReadWholeFile(MainExe()).value_or("").rfind("MZ new main program", 0), 0u);
  EXPECT_TRUE(FileExists(m_install + L"\\lib\\a.dll"));
  EXPECT_FALSE(FileExists(m_package));
  EXPECT_TRUE(m_main.IsRunning()) << "the stand-in still hangs";
  ASSERT_NO_FATAL_FAILURE(ExpectNotStartedAgain(L"it was not seen to end after the notify"));
}

}  // namespace
}  // namespace e2e
