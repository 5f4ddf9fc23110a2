/*
 * Shows message boxes. The overloads of AfxMessageBox settle the text and the owner, then pass
 * both to AfxMessageBoxOwned, which adds the caption and icon.
 */
#include "framework/AfxMessageBox.h"

#include "framework/CString.h"
#include "framework/CWinApp.h"
#include "framework/CWnd.h"

UINT AfxMessageBoxStyle(UINT nType) {
  if ((nType & MB_ICONMASK) == 0) nType |= MB_ICONEXCLAMATION;
  return nType;
}

int AfxMessageBoxOwned(HWND hWndOwner, LPCWSTR lpszText, UINT nType) {
  // The name is set once, when the application object is made.
  CWinApp* app = AfxGetApp();
  LPCWSTR caption = app != nullptr ? app->m_pszAppName : nullptr;
  // A handle whose window is gone would make MessageBoxW fail, so the box is then shown without an
  // owner.
  HWND owner = hWndOwner != nullptr && ::IsWindow(hWndOwner) ? hWndOwner : nullptr;
  return ::MessageBoxW(owner, lpszText, caption, AfxMessageBoxStyle(nType));
}

int AfxMessageBox(LPCWSTR lpszText, UINT nType, UINT /*nIDHelp*/) {
  HWND owner = nullptr;
  if (CWinApp* app = AfxGetApp(); app != nullptr && app->m_pMainWnd != nullptr) owner = app->m_pMainWnd->m_hWnd;
  return AfxMessageBoxOwned(owner, lpszText, nType);
}

int AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
  CString text;
  text.LoadString(nIDPrompt);
  return AfxMessageBox(text, nType, nIDHelp);
}
