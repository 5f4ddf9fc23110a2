/*
 * The application object parses the command line, keeps the request in its members, and runs the
 * whole update inside one modal dialog. The dialog and its worker thread read the request back
 * through GetRequest, so the members are filled before DoModal. The dialog's exit code becomes
 * that of the process.
 */
#include "TavroUpdate.h"

#include <commctrl.h>

#include <memory>

#include "TavroUpdateDlg.h"
#include "UpdateJob.h"
#include "UpdateLog.h"
#include "base/PathText.h"

BEGIN_MESSAGE_MAP(CTavroUpdateApp, CWinApp)
  ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CTavroUpdateApp theApp;

CTavroUpdateApp::CTavroUpdateApp() : m_hNotifyWnd(nullptr) {
  m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
}

CTavroUpdateApp::~CTavroUpdateApp() = default;

UpdateRequest CTavroUpdateApp::GetRequest() const {
  UpdateRequest request;
  request.packagePath = m_strPackagePath.Str();
  request.mainExePath = m_strMainExePath.Str();
  request.installDir = m_strInstallDir.Str();
  request.notifyWnd = m_hNotifyWnd;
  return request;
}

BOOL CTavroUpdateApp::InitInstance() {
  // Stands for the refused command line below; a run that gets as far as the dialog overwrites it.
  SetExitCode(kExitBadStart);
  UpdateRequest request;
  // A non-null result is the text to show; null means the request was filled.
  if (const wchar_t* failure = ParseUpdateRequest(GetCommandLineW(), IsExistingFile, request)) {
    AfxMessageBox(failure, MB_OK, 0);
    return FALSE;
  }
  m_strPackagePath = request.packagePath;
  m_strMainExePath = request.mainExePath;
  m_strInstallDir = request.installDir;
  m_hNotifyWnd = request.notifyWnd;
  // A command line that is refused writes no log: there is no install folder
  // to write it in.
  const ULONGLONG startedAt = ::GetTickCount64();
  m_log = CLogFile(request.installDir + kUpdateLogFileName);
  m_log.Write(FormatUpdateStart(OwnVersion(), GetCommandLineW()));

  INITCOMMONCONTROLSEX controls = {};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&controls);

  CWinApp::InitInstance();
  AfxEnableControlContainer();
  std::unique_ptr<CShellManager> shellManager(new CShellManager);
  CMFCVisualManager::SetDefaultManager(RUNTIME_CLASS(CMFCVisualManagerWindows));
  SetRegistryKey(L"应用程序向导生成的本地应用程序");

  {
    CTavroUpdateDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // Cleared while dlg still exists, since it is a local of this block.
    m_pMainWnd = nullptr;
    SetExitCode(dlg.GetExitCode());
    // Elapsed milliseconds: a start at 5000 and an end at 12500 log 7500.
    m_log.Write(FormatUpdateEnd(dlg.GetExitCode(), ::GetTickCount64() - startedAt));

    shellManager.reset();
    ControlBarCleanUp();
  }
  // FALSE makes MFC leave without entering the message loop, as the dialog has already done the
  // work.
  return FALSE;
}
