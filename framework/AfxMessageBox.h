// The application's message box: owned by the main window when it exists,
// captioned with the application's name, and with the exclamation icon when
// the type names no icon of its own. Reads the application's main window, so
// it belongs to the user-interface thread; another thread names the owner
// itself with AfxMessageBoxOwned.
#pragma once

#include <windows.h>

int AfxMessageBox(LPCWSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
// The same, owned by hWndOwner (nullptr: no owner). Safe from any thread.
int AfxMessageBoxOwned(HWND hWndOwner, LPCWSTR lpszText, UINT nType = MB_OK);
// The same with string table entry nIDPrompt as text.
int AfxMessageBox(UINT nIDPrompt, UINT nType = MB_OK, UINT nIDHelp = UINT(-1));

// The type actually shown for nType: MB_ICONEXCLAMATION added when no icon is named.
UINT AfxMessageBoxStyle(UINT nType);
