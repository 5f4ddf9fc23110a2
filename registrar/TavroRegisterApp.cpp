#include "TavroRegisterApp.h"

#include "TavroRegisterDlg.h"

CTavroRegisterApp theApp;

BEGIN_MESSAGE_MAP(CTavroRegisterApp, CWinApp)
  ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CTavroRegisterApp::CTavroRegisterApp() { m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART; }

CTavroRegisterApp::~CTavroRegisterApp() = default;

BOOL CTavroRegisterApp::InitInstance() {
  // The program runs elevated in a directory of the user's choosing: no DLL
  // is ever loaded from the current directory.
  ::SetDllDirectoryW(L"");

  INITCOMMONCONTROLSEX controls = {};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&controls);

  CWinApp::InitInstance();
  AfxEnableControlContainer();
  CShellManager* pShellManager = new CShellManager;
  CMFCVisualManager::SetDefaultManager(RUNTIME_CLASS(CMFCVisualManagerWindows));
  SetRegistryKey(L"应用程序向导生成的本地应用程序");

  {
    CTavroRegisterDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    SetExitCode(dlg.GetVerdict() == RegistrationVerdict::Success ? kExitRegistered : kExitNotRegistered);
    m_pMainWnd = nullptr;
  }

  delete pShellManager;
  ControlBarCleanUp();
  return FALSE;
}
