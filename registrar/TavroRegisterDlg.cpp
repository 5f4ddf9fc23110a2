#include "TavroRegisterDlg.h"

#include "AboutDlg.h"
#include "ComponentFiles.h"
#include "RegistrationCommand.h"
#include "RegistrationSteps.h"
#include "RegistrationTexts.h"
#include "resource.h"

namespace {

constexpr LPCWSTR kProgId = L"Tavro.Interface";
// regsvr32 gets this long; the job goes on without it afterwards.
constexpr DWORD kRegsvrWaitMs = 3000;

}  // namespace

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
    AfxMessageBox(RegistrationText(kTextBusy, m_bChinese), MB_OK, 0);
    return;
  }
  CDialogEx::OnOK();
}

BOOL CTavroRegisterDlg::PreTranslateMessage(MSG* pMsg) {
  if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_ESCAPE || pMsg->wParam == VK_RETURN)) return TRUE;
  return CDialogEx::PreTranslateMessage(pMsg);
}

RegistrationVerdict CTavroRegisterDlg::GetVerdict() const { return m_pJob ? m_pJob->GetVerdict() : kVerdictNone; }

// ---- The registration job

void CTavroRegisterDlg::PrepareRegistration() {
  CDlgItem component = GetDlgItem(IDC_REGISTER_COMPONENT);
  CDlgItem status = GetDlgItem(IDC_REGISTER_STATUS);
  if (!component || !status) return;

  std::wstring command = CommandFromCommandLine(::GetCommandLineW());
  m_strCommand = command;
  const ComponentPaths paths = CurrentComponentPaths();

  if (const std::wstring* missing = FirstMissingFile(paths, &IsExistingFile); missing != nullptr) {
    component->SetWindowText(ComposeText(kTextComponent, m_bChinese, paths.mainExe).c_str());
    status->SetWindowText(ComposeText(kTextFileMissing, m_bChinese, *missing).c_str());
    return;
  }

  command = CommandOrDefault(command, paths.mainExe);
  m_strCommand = command;
  SetForegroundWindow();
  component->SetWindowText(ComposeText(kTextComponent, m_bChinese, DisplayNameFromCommand(command)).c_str());
  status->SetWindowText(RegistrationText(kTextPleaseWait, m_bChinese));

  m_pJob = std::make_shared<CRegistrationJob>(m_hWnd, command, paths.proxy, m_bChinese);
  auto* pWorkerRef = new std::shared_ptr<CRegistrationJob>(m_pJob);
  m_pWorkerThread = AfxBeginThread(&CTavroRegisterDlg::RegisterThreadProc, pWorkerRef, THREAD_PRIORITY_NORMAL, 0, 0,
                                   nullptr);
  if (m_pWorkerThread == nullptr) {
    // Nothing will ever finish the job: say so, and let OK close the window.
    delete pWorkerRef;
    m_pJob->ShowVerdict(status.GetSafeHwnd(), kVerdictFailure);
    m_pJob->SetBusy(FALSE);
  }
}

UINT CTavroRegisterDlg::RegisterThreadProc(LPVOID pParam) {
  std::unique_ptr<std::shared_ptr<CRegistrationJob>> pJobRef(static_cast<std::shared_ptr<CRegistrationJob>*>(pParam));
  if (pJobRef && *pJobRef) RunRegistration(**pJobRef);
  return 1;
}

void CTavroRegisterDlg::RunRegistration(CRegistrationJob& job) {
  const bool commandSucceeded = RunHiddenToSuccess(job.Command());

  // Whatever the command did, the proxy library is registered too; its
  // outcome never enters the verdict.
  RegsvrCommand regsvr;
  if (SystemRegsvrCommand(job.ProxyPath(), regsvr)) {
    RunHidden(regsvr.application.c_str(), regsvr.commandLine, kRegsvrWaitMs, nullptr);
  }

  if (HWND hStatusLine = job.FindStatusLine(); hStatusLine != nullptr) {
    const bool registered = commandSucceeded && IsProgIdRegistered(kProgId);
    job.ShowVerdict(hStatusLine, registered ? kVerdictSuccess : kVerdictFailure);
  }
  job.BringWindowToFront();
  job.SetBusy(FALSE);
}
