// A small program for the driver's own test. Arguments:
//   box   show a message box at once, then exit with code 5
//   cwd   show the current directory in a message box, then exit with code 5
//   (none) show the window: button 1002 sets the text of 1001 to "clicked",
//          button 1003 shows a message box owned by the window, Esc writes
//          "esc" (it never closes the window), and the exit code is the dialog's
//          result (IDCANCEL, 2, when closed).
#include <string>

#include "base/PathText.h"
#include "framework/Framework.h"

namespace {

class CSampleDlg : public CDialogEx {
 public:
  CSampleDlg() : CDialogEx(100) {}

  BOOL PreTranslateMessage(MSG* pMsg) override {
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE) {
      ::SetDlgItemTextW(m_hWnd, 1001, L"esc");
      return TRUE;
    }
    return CDialogEx::PreTranslateMessage(pMsg);
  }

 protected:
  afx_msg void OnClick() { ::SetDlgItemTextW(m_hWnd, 1001, L"clicked"); }
  afx_msg void OnBox() {
    AfxMessageBox(L"Owned box");
    ::SetDlgItemTextW(m_hWnd, 1001, L"box closed");
  }

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CSampleDlg, CDialogEx)
  ON_BN_CLICKED(1002, &CSampleDlg::OnClick)
  ON_BN_CLICKED(1003, &CSampleDlg::OnBox)
END_MESSAGE_MAP()

class CSampleApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    const std::wstring arguments = ArgumentsAfterOwnNameQuoteOrSpace(::GetCommandLineW());
    if (arguments == L"box" || arguments == L"cwd") {
      wchar_t directory[MAX_PATH] = {};
      ::GetCurrentDirectoryW(MAX_PATH, directory);
      AfxMessageBox(arguments == L"box" ? L"Sample text" : directory);
      SetExitCode(5);
      return FALSE;
    }
    CSampleDlg dlg;
    m_pMainWnd = &dlg;
    SetExitCode(static_cast<int>(dlg.DoModal()));
    return FALSE;
  }
};

CSampleApp theApp;

}  // namespace
