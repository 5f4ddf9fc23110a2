/*
 * Checks the test helpers themselves against a small sample program: starting and killing it,
 * reading its windows and message boxes, pressing keys and buttons, and cleaning up temporary
 * files. Acts on a window are posted, so the tests wait for a visible effect, such as a changed
 * text or the end of the process, before they go on. ASSERT guards steps that later lines depend
 * on.
 */
#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/ProgramPaths.h"
#include "tests/support/TestProcess.h"
#include "tests/support/Ui.h"

namespace {

// An upper bound in milliseconds, not a fixed delay: the waits return as soon as their condition
// holds.
constexpr DWORD kWait = 15000;

std::wstring Sample() { return WithBackslashes(TAVRO_PROGRAM_DRIVERSAMPLE); }

HWND StartSampleWindow(TestProcess& process) {
  // ASSERT returns without a value, so it cannot stand in a function that returns a handle; the
  // callers assert on the window instead.
  EXPECT_TRUE(process.Start(Sample(), L""));
  ui::WindowQuery query;
  query.pid = process.Pid();
  query.caption = L"Driver sample";
  return ui::WaitForWindow(query, kWait);
}

TEST(Driver, MessageBoxOfAProgramWithoutWindow) {
  TestProcess process;
  ASSERT_TRUE(process.Start(Sample(), L"box"));
  HWND box = ui::WaitForMessageBox(process.Pid(), kWait);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(ui::MessageBoxText(box), L"Sample text");
  EXPECT_EQ(ui::MessageBoxCaption(box), L"DriverSample");
  EXPECT_TRUE(ui::MessageBoxHasIcon(box));
  EXPECT_EQ(::GetWindow(box, GW_OWNER), nullptr);
  ASSERT_TRUE(ui::PressOk(box));
  ASSERT_TRUE(process.WaitForExit(kWait));
  // Read only after the wait, since a running process would give STILL_ACTIVE.
  EXPECT_EQ(process.ExitCode(), 5u);
}

TEST(Driver, ReadsAndDrivesAWindow) {
  TestProcess process;
  HWND window = StartSampleWindow(process);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(ui::ExStyle(window) & WS_EX_APPWINDOW);
  EXPECT_TRUE(ui::Style(window) & WS_SYSMENU);
  EXPECT_EQ(ui::ChildControls(window).size(), 3u);
  EXPECT_EQ(ui::ControlText(window, 1001), L"-");
  EXPECT_EQ(ui::ControlText(window, 1002), L"Click");

  ASSERT_TRUE(ui::ClickButton(window, 1002));
  EXPECT_TRUE(ui::WaitForControlText(window, 1001, L"clicked", kWait));

  ASSERT_TRUE(ui::PostKey(window, VK_ESCAPE));
  EXPECT_TRUE(ui::WaitForControlText(window, 1001, L"esc", kWait));
  // Showing that nothing happens takes the full kQuietMs, 1000 ms; an exit within that time fails
  // the check at once.
  EXPECT_TRUE(ui::NeverHolds([&] { return !process.IsRunning(); })) << "Esc ended the program";

  // A box owned by the window, while the window's handler waits in it.
  ASSERT_TRUE(ui::ClickButton(window, 1003));
  HWND box = ui::WaitForMessageBox(process.Pid(), kWait);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(ui::MessageBoxText(box), L"Owned box");
  EXPECT_EQ(::GetWindow(box, GW_OWNER), window);
  ASSERT_TRUE(ui::PressOk(box));
  EXPECT_TRUE(ui::WaitForControlText(window, 1001, L"box closed", kWait));

  ASSERT_TRUE(ui::PostClose(window));
  ASSERT_TRUE(process.WaitForExit(kWait));
  EXPECT_EQ(process.ExitCode(), static_cast<DWORD>(IDCANCEL));
  EXPECT_TRUE(ui::WaitForWindowGone(window, kWait));
}

TEST(Driver, SystemCloseAndAltF4EndTheWindow) {
  bool (*const closers[])(HWND) = {
      [](HWND w) { return ui::PostSysCommand(w, SC_CLOSE); },
      [](HWND w) { return ui::PostSysKey(w, VK_F4); },
  };
  for (auto close : closers) {
    TestProcess process;
    HWND window = StartSampleWindow(process);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(close(window));
    ASSERT_TRUE(process.WaitForExit(kWait));
    EXPECT_EQ(process.ExitCode(), static_cast<DWORD>(IDCANCEL));
  }
}

TEST(Driver, KillsWhatItStartedAndCleansUpFiles) {
  DWORD pid = 0;
  {
    TestProcess process;
    ASSERT_NE(StartSampleWindow(process), nullptr);
    pid = process.Pid();
  }
  // The process may be gone entirely, so that it cannot be opened, or its object may still exist;
  // then it must be signalled.
  UniqueHandle gone(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  EXPECT_TRUE(!gone || ::WaitForSingleObject(gone.Get(), kWait) == WAIT_OBJECT_0);

  std::wstring root;
  {
    // The inner scope ends TempDir's life before the check that its folder is gone, read-only file
    // included.
    TempDir dir;
    ASSERT_TRUE(dir.IsValid());
    root = dir.Path();
    ASSERT_TRUE(CreateDirectories(dir / L"a\\b"));
    // The length is given because the constructor would otherwise stop at the zero byte and store
    // one character instead of three.
    ASSERT_TRUE(WriteWholeFile(dir / L"a\\b\\f.bin", std::string("x\0y", 3)));
    ::SetFileAttributesW((dir / L"a\\b\\f.bin").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(ReadWholeFile(dir / L"a\\b\\f.bin"), std::string("x\0y", 3));
    EXPECT_TRUE(FileAttributes(dir / L"a\\b\\f.bin") & FILE_ATTRIBUTE_READONLY);
    EXPECT_NE(TimesOf(dir / L"a\\b\\f.bin").write, 0u);
    EXPECT_FALSE(ReadWholeFile(dir / L"missing").has_value());
  }
  EXPECT_FALSE(DirectoryExists(root));
}

TEST(Driver, StartsInTheGivenDirectory) {
  TempDir dir;
  TestProcess process;
  ASSERT_TRUE(process.Start(Sample(), L"cwd", dir.Path()));
  HWND box = ui::WaitForMessageBox(process.Pid(), kWait);
  ASSERT_NE(box, nullptr);
  // Case is ignored, as the same Windows folder can be reported in another case.
  EXPECT_EQ(CompareStringOrdinal(ui::MessageBoxText(box).c_str(), -1, dir.Path().c_str(), -1, TRUE), CSTR_EQUAL)
      << "reported " << ui::MessageBoxText(box).size() << " units";
  ui::PressOk(box);
  ASSERT_TRUE(process.WaitForExit(kWait));
  // The first process has ended by now, so Start fails because of the path and not because the
  // object is busy.
  EXPECT_FALSE(process.Start(L"Z:\\no\\such\\program.exe", L""));
}

}  // namespace
