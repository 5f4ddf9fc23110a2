#include "framework/CWinApp.h"

#include <string>

#include "base/FileIdentity.h"
#include "base/PathText.h"

namespace {

CWinApp* g_pApp = nullptr;

}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
  ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCWSTR lpszAppName) {
  g_pApp = this;
  m_hInstance = ::GetModuleHandleW(nullptr);
  m_strAppName = lpszAppName != nullptr ? CString(lpszAppName) : AppNameFromModulePath(OwnProgramPath().c_str());
  m_pszAppName = m_strAppName;
}

CWinApp::~CWinApp() {
  if (g_pApp == this) g_pApp = nullptr;
}

BOOL CWinApp::InitInstance() {
  if ((m_dwRestartManagerSupportFlags & AFX_RESTART_MANAGER_SUPPORT_RESTART) != 0) {
    // A restart runs the program again for the same job. A command line over
    // the system's limit leaves the program unregistered; nothing else depends
    // on the registration.
    const std::wstring arguments = RestartArguments();
    ::RegisterApplicationRestart(arguments.empty() ? nullptr : arguments.c_str(), 0);
  }
  return TRUE;
}

std::wstring CWinApp::RestartArguments() const { return ArgumentsAfterOwnNameQuoteOrSpace(::GetCommandLineW()); }

int CWinApp::ExitInstance() { return m_nExitCode; }

CWinApp* AfxGetApp() { return g_pApp; }

HINSTANCE AfxGetInstanceHandle() { return g_pApp != nullptr ? g_pApp->m_hInstance : ::GetModuleHandleW(nullptr); }

HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

CString AppNameFromModulePath(LPCWSTR modulePath) {
  const std::wstring path = modulePath != nullptr ? modulePath : L"";
  const size_t separator = path.find_last_of(L"\\/");
  const std::wstring name = separator == std::wstring::npos ? path : path.substr(separator + 1);
  const size_t dot = name.rfind(L'.');
  return CString(dot != std::wstring::npos && dot > 0 ? name.substr(0, dot) : name);
}

// The process's entry point. Defined beside CWinApp so that every program
// that has an application object links it.
int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPWSTR /*lpCmdLine*/, int /*nCmdShow*/) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return -1;
  app->m_hInstance = hInstance;
  // Its result only says whether a message loop should follow; there is none.
  app->InitInstance();
  return app->ExitInstance();
}
