#include "framework/AfxMessageBox.h"

#include "framework/CString.h"
#include "framework/CWinApp.h"
#include "framework/CWnd.h"

UINT AfxMessageBoxStyle(UINT nType) {
  if ((nType & MB_ICONMASK) == 0) nType |= MB_ICONEXCLAMATION;
  return nType;
}

int AfxMessageBox(LPCWSTR lpszText, UINT nType, UINT /*nIDHelp*/) {
  HWND owner = nullptr;
  LPCWSTR caption = nullptr;
  if (CWinApp* app = AfxGetApp(); app != nullptr) {
    caption = app->m_pszAppName;
    if (app->m_pMainWnd != nullptr && ::IsWindow(app->m_pMainWnd->m_hWnd)) owner = app->m_pMainWnd->m_hWnd;
  }
  return ::MessageBoxW(owner, lpszText, caption, AfxMessageBoxStyle(nType));
}

int AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
  CString text;
  text.LoadString(nIDPrompt);
  return AfxMessageBox(text, nType, nIDHelp);
}
