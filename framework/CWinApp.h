// The application object and the program's entry point.
//
// A program defines exactly one static object of a class derived from CWinApp.
// The entry point (wWinMain, in this library; link with -municode) calls its
// InitInstance; when that returns FALSE the process ends with the exit code
// from ExitInstance (by default the one set with SetExitCode, else 0). When it
// returns TRUE, Run pumps messages until WM_QUIT.
#pragma once

#include <windows.h>

#include "framework/CCmdTarget.h"
#include "framework/CString.h"

class CWnd;

// m_dwRestartManagerSupportFlags: register with the system's restart manager.
constexpr DWORD AFX_RESTART_MANAGER_SUPPORT_RESTART = 0x01;

// The framework's help command.
constexpr UINT ID_HELP = 0xE146;

class CWinApp : public CCmdTarget {
 public:
  // Without a name the application is named after its executable's file name
  // without extension.
  explicit CWinApp(LPCWSTR lpszAppName = nullptr);
  ~CWinApp() override;

  // The base registers the process with the restart manager when
  // m_dwRestartManagerSupportFlags asks for it; a restart repeats the process's
  // own arguments. Returns TRUE.
  virtual BOOL InitInstance();
  virtual int Run();
  // Returns the process exit code.
  virtual int ExitInstance();

  // Keeps the name of the per-user settings key; nothing is stored under it.
  void SetRegistryKey(LPCWSTR lpszRegistryKey);

  afx_msg void OnHelp() {}

  void SetExitCode(int nExitCode) { m_nExitCode = nExitCode; }
  int GetExitCode() const { return m_nExitCode; }

  LPCWSTR m_pszAppName = nullptr;
  LPCWSTR m_pszRegistryKey = nullptr;
  HINSTANCE m_hInstance = nullptr;
  CWnd* m_pMainWnd = nullptr;
  DWORD m_dwRestartManagerSupportFlags = 0;
  int m_nCmdShow = SW_SHOWNORMAL;

 protected:
  int m_nExitCode = 0;

 private:
  CString m_strAppName;
  CString m_strRegistryKey;

  DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();

// The file name of modulePath without directory and extension.
CString AppNameFromModulePath(LPCWSTR modulePath);
// What follows the program's own path on commandLine (quoted or up to the first
// space), without surrounding white space.
CString ArgumentsFromCommandLine(LPCWSTR commandLine);
