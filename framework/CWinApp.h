// The application object and the program's entry point.
//
// A program defines exactly one static object of a class derived from CWinApp.
// The entry point (wWinMain, in this library; link with -municode) calls its
// InitInstance, which does all the work: our programs run their main window
// modally there and return FALSE. The process then ends with the exit code
// from ExitInstance (by default the one set with SetExitCode, else 0). There
// is no message loop of the application's own, so TRUE ends the process too.
#pragma once

#include <windows.h>

#include <string>

#include "framework/CCmdTarget.h"
#include "framework/CString.h"

class CWnd;

// m_dwRestartManagerSupportFlags: register with the system's restart manager.
constexpr DWORD AFX_RESTART_MANAGER_SUPPORT_RESTART = 0x01;

// The framework's help command, with the value the application framework has
// always given it, so that a message map written for it means the same here.
constexpr UINT ID_HELP = 0xE146;

class CWinApp : public CCmdTarget {
 public:
  // Without a name the application is named after its executable's file name
  // without extension.
  explicit CWinApp(LPCWSTR lpszAppName = nullptr);
  ~CWinApp() override;

  // The base registers the process with the restart manager when
  // m_dwRestartManagerSupportFlags asks for it, with RestartArguments().
  // Returns TRUE.
  virtual BOOL InitInstance();
  // The arguments a restart runs the program with: by default the process's
  // own, so that a restart repeats the job.
  virtual std::wstring RestartArguments() const;
  // Returns the process exit code.
  virtual int ExitInstance();

  // Names the per-user settings key. Nothing is stored per user, so the name
  // is not kept either.
  void SetRegistryKey(LPCWSTR /*lpszRegistryKey*/) {}

  afx_msg void OnHelp() {}

  void SetExitCode(int nExitCode) { m_nExitCode = nExitCode; }

  LPCWSTR m_pszAppName = nullptr;
  HINSTANCE m_hInstance = nullptr;
  CWnd* m_pMainWnd = nullptr;
  DWORD m_dwRestartManagerSupportFlags = 0;

 private:
  int m_nExitCode = 0;
  CString m_strAppName;

  DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();

// The file name of modulePath without directory and extension.
CString AppNameFromModulePath(LPCWSTR modulePath);
