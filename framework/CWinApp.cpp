#include "framework/CWinApp.h"

#include <vector>

namespace {

CWinApp* g_pApp = nullptr;

CString ModuleFileName() {
  for (DWORD capacity = MAX_PATH; capacity <= 32768; capacity *= 2) {
    std::vector<wchar_t> buffer(capacity);
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), capacity);
    if (n == 0) return CString();
    if (n < capacity) return CString(buffer.data(), static_cast<int>(n));
  }
  return CString();
}

}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
  ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCWSTR lpszAppName) {
  g_pApp = this;
  m_hInstance = ::GetModuleHandleW(nullptr);
  m_strAppName = lpszAppName != nullptr ? CString(lpszAppName) : AppNameFromModulePath(ModuleFileName());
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
    CString arguments = ArgumentsFromCommandLine(::GetCommandLineW());
    ::RegisterApplicationRestart(arguments.IsEmpty() ? nullptr : static_cast<LPCWSTR>(arguments), 0);
  }
  return TRUE;
}

int CWinApp::ExitInstance() { return m_nExitCode; }

CWinApp* AfxGetApp() { return g_pApp; }

HINSTANCE AfxGetInstanceHandle() {
  return g_pApp != nullptr ? g_pApp->m_hInstance : ::GetModuleHandleW(nullptr);
}

HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

CString AppNameFromModulePath(LPCWSTR modulePath) {
  CString path(modulePath);
  int slash = path.ReverseFind(L'\\');
  int forward = path.ReverseFind(L'/');
  if (forward > slash) slash = forward;
  CString name = path.Mid(slash + 1);
  int dot = name.ReverseFind(L'.');
  return dot > 0 ? name.Left(dot) : name;
}

CString ArgumentsFromCommandLine(LPCWSTR commandLine) {
  CString line(commandLine);
  int rest;
  if (line.GetLength() > 0 && line[0] == L'"') {
    int close = line.Find(L'"', 1);
    rest = close < 0 ? line.GetLength() : close + 1;
  } else {
    int space = line.Find(L' ');
    rest = space < 0 ? line.GetLength() : space + 1;
  }
  CString arguments = line.Mid(rest);
  arguments.Trim();
  return arguments;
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
