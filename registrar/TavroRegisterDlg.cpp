#include "TavroRegisterDlg.h"

#include <atomic>
#include <utility>

#include "AboutDlg.h"
#include "ComponentFiles.h"
#include "RegistrationCommand.h"
#include "RegistrationSteps.h"
#include "RegistrationTexts.h"
#include "base/LogFile.h"
#include "base/PathText.h"
#include "resource.h"

namespace {

// How long a text may wait for the window's thread to take it. The thread
// pumps messages all the time, so this only matters when it has stopped.
constexpr UINT kSendTimeoutMs = 5000;

}  // namespace

// What the window and the worker share. The window may close, and the process
// may begin to end, while the worker is still waiting for a child process: the
// worker then keeps this object alive by itself and no longer talks to the
// window. It talks to the window only through its handle and synchronous
// messages. The log is the worker's alone.
class CTavroRegisterDlg::CJobState {
 public:
  // The job is busy from the moment it exists, so that OK cannot close the
  // window in the moment before the worker thread starts running.
  CJobState(HWND hWnd, RegistrationInput input, BOOL bChinese, std::wstring logPath)
      : m_input(std::move(input)), m_bChinese(bChinese), m_log(std::move(logPath)), m_hWnd(hWnd) {}
  CJobState(const CJobState&) = delete;
  CJobState& operator=(const CJobState&) = delete;

  const RegistrationInput& Input() const { return m_input; }
  BOOL IsChinese() const { return m_bChinese; }
  CLogFile& Log() { return m_log; }

  BOOL IsBusy() const { return m_bBusy.load(); }
  void SetBusy(BOOL bBusy) { m_bBusy.store(bBusy); }
  RegistrationVerdict GetVerdict() const { return m_nVerdict.load(); }
  void SetVerdict(RegistrationVerdict verdict) { m_nVerdict.store(verdict); }

  // The window, or null once it has gone or is going.
  HWND LiveWindow() const {
    HWND hWnd = m_hWnd.load();
    return hWnd != nullptr && ::IsWindow(hWnd) ? hWnd : nullptr;
  }
  // User-interface thread: the window is going away; nothing is sent to it
  // from now on.
  void DetachWindow() { m_hWnd.store(nullptr); }

 private:
  const RegistrationInput m_input;
  const BOOL m_bChinese;
  CLogFile m_log;
  std::atomic<HWND> m_hWnd;
  std::atomic<BOOL> m_bBusy{TRUE};
  std::atomic<RegistrationVerdict> m_nVerdict{RegistrationVerdict::None};
};

// The window as the job sees it, reached through the shared state alone.
class CTavroRegisterDlg::CJobView : public IRegistrationView {
 public:
  explicit CJobView(CJobState& job) : m_job(job) {}

  bool IsShown() override { return StatusLine() != nullptr; }

  void ShowVerdict(RegistrationVerdict verdict) override {
    m_job.SetVerdict(verdict);
    SetStatus(RegistrationText(
        verdict == RegistrationVerdict::Success ? RegistrationTextId::Success : RegistrationTextId::Failure,
        m_job.IsChinese()));
  }

  void ShowRefusal(const std::wstring& program) override {
    m_job.SetVerdict(RegistrationVerdict::Failure);
    SetStatus(ComposeText(RegistrationTextId::Refused, m_job.IsChinese(), program).c_str());
  }

  void BringToFront() override {
    if (HWND hWnd = m_job.LiveWindow(); hWnd != nullptr) ::SetForegroundWindow(hWnd);
  }

  // A line that cannot be written is lost, and nothing else happens.
  void Note(const RegistrationEvent& event) override { m_job.Log().Write(FormatRegistrationEvent(event)); }

 private:
  HWND StatusLine() const {
    HWND hWnd = m_job.LiveWindow();
    return hWnd != nullptr ? ::GetDlgItem(hWnd, IDC_REGISTER_STATUS) : nullptr;
  }

  // Returns when the text has reached the window, or at once when it has gone.
  void SetStatus(LPCWSTR text) const {
    HWND hStatusLine = StatusLine();
    if (hStatusLine == nullptr) return;
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(hStatusLine, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), SMTO_NORMAL | SMTO_ABORTIFHUNG,
                          kSendTimeoutMs, &result);
  }

  CJobState& m_job;
};

CTavroRegisterDlg::CTavroRegisterDlg(CWnd* pParent)
    : CDialogEx(IDD_TAVROREGISTER_DIALOG, pParent),
      m_hIcon(::LoadIconW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))) {}

CTavroRegisterDlg::~CTavroRegisterDlg() {
  if (m_pJob) m_pJob->DetachWindow();
}

BEGIN_MESSAGE_MAP(CTavroRegisterDlg, CDialogEx)
  ON_WM_SYSCOMMAND()
  ON_WM_PAINT()
  ON_WM_QUERYDRAGICON()
  ON_BN_CLICKED(IDC_REGISTER_OK, &CTavroRegisterDlg::OnBnClickedOk)
END_MESSAGE_MAP()

BOOL CTavroRegisterDlg::OnInitDialog() {
  CDialogEx::OnInitDialog();

  if (HMENU hSysMenu = GetSystemMenu(FALSE); hSysMenu != nullptr) {
    CString strAboutMenu;
    strAboutMenu.LoadString(IDS_ABOUTBOX);
    if (!strAboutMenu.IsEmpty()) {
      ::AppendMenuW(hSysMenu, MF_SEPARATOR, 0, nullptr);
      ::AppendMenuW(hSysMenu, MF_STRING, IDM_ABOUTBOX, strAboutMenu);
    }
  }

  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);

  m_bChinese = IsChineseCodePage(::GetOEMCP());
  PrepareRegistration();
  return TRUE;
}

void CTavroRegisterDlg::OnSysCommand(UINT nID, LPARAM lParam) {
  // The system keeps the four low bits of a system command for itself.
  if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg dlgAbout;
    dlgAbout.DoModal();
  } else {
    CDialogEx::OnSysCommand(nID, lParam);
  }
}

void CTavroRegisterDlg::OnPaint() {
  if (!IsIconic()) {
    CDialogEx::OnPaint();
    return;
  }
  PaintIconCentred(m_hIcon);
}

HCURSOR CTavroRegisterDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void CTavroRegisterDlg::OnBnClickedOk() {
  if (m_pJob && m_pJob->IsBusy()) {
    AfxMessageBox(RegistrationText(RegistrationTextId::Busy, m_bChinese), MB_OK, 0);
    return;
  }
  CDialogEx::OnOK();
}

BOOL CTavroRegisterDlg::PreTranslateMessage(MSG* pMsg) {
  if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_ESCAPE || pMsg->wParam == VK_RETURN)) return TRUE;
  return CDialogEx::PreTranslateMessage(pMsg);
}

RegistrationVerdict CTavroRegisterDlg::GetVerdict() const {
  return m_pJob ? m_pJob->GetVerdict() : RegistrationVerdict::None;
}

// ---- The registration job

void CTavroRegisterDlg::PrepareRegistration() {
  CDlgItem component = GetDlgItem(IDC_REGISTER_COMPONENT);
  CDlgItem status = GetDlgItem(IDC_REGISTER_STATUS);
  if (!component || !status) return;

  m_strCommand = ArgumentsAfterOwnNameOutsideQuotes(::GetCommandLineW());
  // The files beside the registrar, never those of the current directory:
  // whoever starts the registrar chooses that, and it runs elevated.
  const ComponentPaths paths = OwnComponentPaths();

  if (const std::wstring* missing = FirstMissingFile(paths, &IsExistingFile); missing != nullptr) {
    component->SetWindowText(ComposeText(RegistrationTextId::Component, m_bChinese, paths.mainExe).c_str());
    status->SetWindowText(ComposeText(RegistrationTextId::FileMissing, m_bChinese, *missing).c_str());
    return;
  }

  m_strCommand = CommandOrDefault(m_strCommand, paths.mainExe);
  SetForegroundWindow();
  component->SetWindowText(
      ComposeText(RegistrationTextId::Component, m_bChinese, DisplayNameFromCommand(m_strCommand)).c_str());
  status->SetWindowText(RegistrationText(RegistrationTextId::PleaseWait, m_bChinese));

  m_pJob = std::make_shared<CJobState>(m_hWnd, RegistrationInput{m_strCommand, paths.mainExe, paths.proxy}, m_bChinese,
                                       paths.log);
  auto* pWorkerRef = new std::shared_ptr<CJobState>(m_pJob);
  m_pWorkerThread =
      AfxBeginThread(&CTavroRegisterDlg::RegisterThreadProc, pWorkerRef, THREAD_PRIORITY_NORMAL, 0, 0, nullptr);
  if (m_pWorkerThread == nullptr) {
    // Nothing will ever finish the job: say so, and let OK close the window.
    delete pWorkerRef;
    CJobView(*m_pJob).ShowVerdict(RegistrationVerdict::Failure);
    m_pJob->SetBusy(FALSE);
  }
}

UINT CTavroRegisterDlg::RegisterThreadProc(LPVOID pParam) {
  std::unique_ptr<std::shared_ptr<CJobState>> pJobRef(static_cast<std::shared_ptr<CJobState>*>(pParam));
  if (pJobRef && *pJobRef) RunRegistration(**pJobRef);
  return 1;
}

void CTavroRegisterDlg::RunRegistration(CJobState& job) {
  CJobView view(job);
  CRegistrationSteps steps;
  RunRegistrationJob(job.Input(), view, steps);
  job.SetBusy(FALSE);
}
