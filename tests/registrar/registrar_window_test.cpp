// The registrar's window in this process, built from the program's own window
// code and resources. Here the window answers what Wine passes on between
// threads but not between processes (WM_GETICON).
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "TavroRegisterDlg.h"
#include "base/FileIdentity.h"
#include "base/PathText.h"
#include "resource.h"
#include "tests/support/Ui.h"

namespace {

constexpr DWORD kWindowMs = 20000;

TEST(RegistrarWindow, HasTheProgramsIconBigAndSmall) {
  // No main program beside this test program: the window opens, names the
  // missing main program and starts no job.
  ASSERT_FALSE(IsExistingFile(OwnFolder() + L"Tavro.exe")) << "the test needs a folder without a Tavro.exe";

  HWND window = nullptr;
  LRESULT big = 0, small = 0;
  const DWORD modalThread = ::GetCurrentThreadId();
  std::thread reader([&] {
    ui::WindowQuery query;
    query.pid = ::GetCurrentProcessId();
    query.className = L"#32770";
    window = ui::WaitForWindow(query, kWindowMs);
    if (window == nullptr) {
      ::PostThreadMessageW(modalThread, WM_QUIT, 0, 0);
      return;
    }
    big = ::SendMessageW(window, WM_GETICON, ICON_BIG, 0);
    small = ::SendMessageW(window, WM_GETICON, ICON_SMALL, 0);
    ui::PostClose(window);
  });
  CTavroRegisterDlg dlg;
  dlg.DoModal();
  reader.join();

  ASSERT_NE(window, nullptr) << "the window did not open";
  const HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(reinterpret_cast<HICON>(big), icon);
  EXPECT_EQ(reinterpret_cast<HICON>(small), icon);
}

}  // namespace
