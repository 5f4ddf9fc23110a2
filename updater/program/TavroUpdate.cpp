#include "program/TavroUpdate.h"

#include <commctrl.h>

#include <memory>

#include "program/DesktopSteps.h"
#include "program/TavroUpdateDlg.h"
#include "job/UpdateJob.h"
#include "job/UpdateLog.h"
#include "job/VerifyInstall.h"
#include "base/FileIdentity.h"
#include "base/PathText.h"
#include "package/PackageSignature.h"
#include "resource.h"

BEGIN_MESSAGE_MAP(CTavroUpdateApp, CWinApp)
  ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CTavroUpdateApp theApp;

namespace {

// The vendor's public key for packages, when the build put one into the
// program. A key that is there but cannot be loaded is given as empty, and
// verifies nothing.
bool FindPackageKey(const BYTE*& key, DWORD& size) {
  const HRSRC resource = ::FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_PACKAGE_KEY), RT_RCDATA);
  if (!resource) return false;
  const HGLOBAL loaded = ::LoadResource(nullptr, resource);
  key = loaded ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
  size = key ? ::SizeofResource(nullptr, resource) : 0;
  return true;
}

// The recovery's reports, which go to the log alone: it runs without a window.
class CLogView : public IUpdateView {
 public:
  explicit CLogView(CLogFile& log) : m_log(log) {}
  void SetProgressRange(WORD) override {}
  void SetProgressPos(int) override {}
  void SetStatusText(const wchar_t*) override {}
  void ShowFailure(const wchar_t*) override {}
  void Note(const UpdateEvent& event) override { Write(FormatUpdateEvent(event)); }
  void Note(const TransactionEvent& event) override { Write(FormatTransactionEvent(event)); }

 private:
  void Write(const std::wstring& line) {
    if (!line.empty()) m_log.Write(line);
  }
  CLogFile& m_log;
};

// Standard output as the caller gave it: a file or a pipe gets UTF-8 lines;
// a console, when the caller has one and gave no other, gets the text.
class CConsoleOutput {
 public:
  CConsoleOutput() : m_output(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    if (m_output == nullptr || m_output == INVALID_HANDLE_VALUE) {
      // A program of the window subsystem has none of its own.
      if (::AttachConsole(ATTACH_PARENT_PROCESS))
        m_console.Reset(::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
      m_output = m_console.Get();
    }
  }
  void WriteLine(const std::wstring& line) {
    if (m_output == nullptr || m_output == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0, written = 0;
    if (::GetConsoleMode(m_output, &mode)) {
      const std::wstring text = line + L"\r\n";
      ::WriteConsoleW(m_output, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
      return;
    }
    const std::string text = WideToUtf8(line) + "\r\n";
    ::WriteFile(m_output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }

 private:
  HANDLE m_output;
  UniqueHandle m_console;
};

}  // namespace

std::wstring CTavroUpdateApp::RestartArguments() const { return kRecoverSwitch; }

bool CTavroUpdateApp::HoldOwnFolder() {
  std::wstring folderPath, programPath;
  DWORD error = ERROR_SUCCESS;
  if (!OpenOwnFolder(m_installFolder, folderPath, programPath, error)) return false;
  m_strInstallDir = folderPath;
  m_strProgramPath = programPath;
  return true;
}

BOOL CTavroUpdateApp::RecoverOnly() {
  // Its own installation, whoever starts it: the folder it runs from.
  if (!HoldOwnFolder()) return FALSE;
  const std::wstring installDir = m_strInstallDir.Str();
  const ULONGLONG startedAt = ::GetTickCount64();
  m_log = CLogFile(installDir + kUpdateLogFileName);
  m_log.Write(FormatUpdateStart(OwnVersion(), GetCommandLineW()));
  CLogView view(m_log);
  UpdateOptions options;
  options.recoveryProgram = m_strProgramPath.Str();
  const UpdateResult result = RunRecoveryJob(m_installFolder.Get(), installDir, view, options);
  const int exitCode = ExitCodeOf(result);
  m_log.Write(FormatUpdateEnd(exitCode, ::GetTickCount64() - startedAt));
  SetExitCode(exitCode);
  return FALSE;
}

BOOL CTavroUpdateApp::VerifyOnly() {
  if (!HoldOwnFolder()) return FALSE;
  const std::wstring installDir = m_strInstallDir.Str();
  const ULONGLONG startedAt = ::GetTickCount64();
  m_log = CLogFile(installDir + kUpdateLogFileName);
  m_log.Write(FormatUpdateStart(OwnVersion(), GetCommandLineW()));
  const VerifyReport report = VerifyInstall(m_installFolder.Get(), installDir);
  CConsoleOutput console;
  for (const std::wstring& line : DescribeVerifyReport(report)) {
    console.WriteLine(line);
    m_log.Write(line);
  }
  m_log.Write(FormatUpdateEnd(report.ExitCode(), ::GetTickCount64() - startedAt));
  SetExitCode(report.ExitCode());
  return FALSE;
}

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
  request.installFolder = m_installFolder.Get();
  request.restartMainProgram = m_bRestartMainProgram;
  return request;
}

BOOL CTavroUpdateApp::InitInstance() {
  SetExitCode(kExitBadStart);
  if (IsRecoveryStart(GetCommandLineW())) return RecoverOnly();
  if (IsVerifyStart(GetCommandLineW())) return VerifyOnly();
  UpdateRequest request;
  // The updater works on the folder it runs from, held from here to its end.
  const bool ownFolder = HoldOwnFolder();
  const wchar_t* failure =
      ownFolder ? ParseUpdateRequest(GetCommandLineW(), SystemRequestTests(m_installFolder.Get()), request)
                : kMsgBadRunDir;
  if (failure != nullptr) {
    AfxMessageBox(failure, MB_OK, 0);
    return FALSE;
  }
  // The command line's spelling served to find the folder and nothing else:
  // from here on the folder is its final path, in the log, the messages,
  // the recovery start and Windows' deletes at its next start.
  m_strPackagePath = request.packagePath;
  m_strMainExePath = m_strInstallDir.Str() + request.mainExePath.substr(request.installDir.size());
  m_hNotifyWnd = request.notifyWnd;
  m_bRestartMainProgram = request.restartMainProgram;
  request = GetRequest();
  // A command line that is refused writes no log: there is no install folder
  // to write it in.
  const ULONGLONG startedAt = ::GetTickCount64();
  m_log = CLogFile(request.installDir + kUpdateLogFileName);
  m_log.Write(FormatUpdateStart(OwnVersion(), GetCommandLineW()));

  // From here to its delete the package is one file, held: what is checked
  // is what is read. Nothing has been touched yet, nothing is sent; a package
  // refused now ends the run, on record before the user is told.
  auto refuse = [&](const UpdateEvent* event, int exitCode, const wchar_t* message) {
    if (event != nullptr) m_log.Write(FormatUpdateEvent(*event));
    m_log.Write(FormatUpdateEnd(exitCode, ::GetTickCount64() - startedAt));
    SetExitCode(exitCode);
    AfxMessageBox(message, MB_OK, 0);
    return FALSE;
  };
  DWORD error = ERROR_SUCCESS;
  if (!m_packageFile.Open(request.packagePath, error)) {
    // As the job ends when it cannot read the package.
    UpdateResult unreadable;
    unreadable.outcome = UpdateOutcome::PackageUnreadable;
    unreadable.failure = UpdateFailure::PackageInvalid;
    unreadable.error = error;
    const std::wstring message = FailureMessage(unreadable);
    const UpdateEvent event{UpdateEventKind::PackageUnreadable, request.packagePath, 0, error};
    return refuse(&event, ExitCodeOf(unreadable), message.c_str());
  }
  const BYTE* key = nullptr;
  DWORD keySize = 0;
  const bool hasKey = FindPackageKey(key, keySize);
  if (hasKey) {
    const SignatureCheck check = VerifyPackageSignature(m_packageFile.Handle(), key, keySize, error);
    if (check != SignatureCheck::Valid) {
      const UpdateEvent event{UpdateEventKind::PackageNotSigned, request.packagePath, static_cast<DWORD>(check), error};
      return refuse(&event, kExitPackageNotSigned, kMsgPackageNotSigned);
    }
  }
  m_log.Write(FormatUpdateEvent({UpdateEventKind::PackageAccepted, request.packagePath, hasKey ? 1u : 0u}));
  // From here to its delete the package is read through this one handle:
  // what the job applies is what was checked.

  // Never back to an older version, and in a build with a key never a
  // package that does not say its version: told before Tavro is asked to
  // end. A package whose record cannot be read is refused as unreadable.
  m_bKeyed = hasKey;
  std::unique_ptr<CPackageArchive> archive(CPackageArchive::OpenHandle(m_packageFile.Handle()));
  if (archive) {
    ReleaseFacts release;
    UpdateResult refused;
    CLogView logView(m_log);
    const bool accepted = CheckPackageRelease(*archive, request, hasKey, InUseWait(), release, refused, logView);
    archive.reset();
    if (!accepted) {
      // The package's release refused, or the installed record held or
      // unreadable for the whole wait (the update cannot be judged, so it
      // is not applied); else the package's own record is damaged.
      const bool release = refused.failure == UpdateFailure::ReleaseRefused ||
                           refused.failure == UpdateFailure::NeedsFullPackage || refused.step == Step::ReadRecord;
      refused.outcome = release ? UpdateOutcome::NotApplied : UpdateOutcome::PackageUnreadable;
      const std::wstring message =
          release ? FailureMessage(refused) : std::wstring(kMsgPackageInvalid) + L"\n" + kMsgNothingChanged;
      return refuse(nullptr, ExitCodeOf(refused), message.c_str());
    }
  }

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
    m_pMainWnd = nullptr;
    SetExitCode(dlg.GetExitCode());
    // Once the window has gone, Tavro comes back, as the desktop's user.
    CDesktopSteps desktop;
    const RunEnd end = dlg.MainProgram().EndOfRun(request.restartMainProgram, dlg.GetExitCode());
    m_log.Write(DescribeRestart(RestartMainProgram(end, request, desktop)));
    m_log.Write(FormatUpdateEnd(dlg.GetExitCode(), ::GetTickCount64() - startedAt));

    shellManager.reset();
    ControlBarCleanUp();
  }
  return FALSE;
}
