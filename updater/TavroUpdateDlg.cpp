#include "TavroUpdateDlg.h"

#include "TavroUpdate.h"
#include "UpdateJob.h"

namespace {

// The job's view of the window. Every call is a synchronous message, so each
// change has reached the control when the job goes on.
class WindowUpdateView : public IUpdateView {
 public:
  WindowUpdateView(const CProgressCtrl& progress, const CStatic& status) : m_progress(progress), m_status(status) {}

  void SetProgressRange(WORD upper) override { m_progress.SendMessage(PBM_SETRANGE, 0, MAKELPARAM(0, upper)); }
  void SetProgressPos(int position) override { m_progress.SendMessage(PBM_SETPOS, position, 0); }
  void SetStatusText(const wchar_t* text) override { m_status.SetWindowText(text); }
  // Owned by the main window, which is this one.
  void ShowFailure(const wchar_t* text) override { AfxMessageBox(text, MB_OK, 0); }

 private:
  const CProgressCtrl& m_progress;
  const CStatic& m_status;
};

}  // namespace

BEGIN_MESSAGE_MAP(CTavroUpdateDlg, CDialogEx)
  ON_WM_PAINT()
  ON_WM_QUERYDRAGICON()
  ON_WM_CLOSE()
END_MESSAGE_MAP()

CTavroUpdateDlg::CTavroUpdateDlg(CWnd* pParent)
    : CDialogEx(IDD, pParent),
      m_pWorkerThread(nullptr),
      m_bBusy(0),
      m_hIcon(::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      m_bMainExeMovedAside(false),
      m_nExitCode(kExitNotRun) {}

CTavroUpdateDlg::~CTavroUpdateDlg() = default;

void CTavroUpdateDlg::DoDataExchange(CDataExchange* pDX) {
  CDialogEx::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_UPDATE_PROGRESS, m_progress);
  DDX_Control(pDX, IDC_UPDATE_STATUS, m_status);
}

BOOL CTavroUpdateDlg::OnInitDialog() {
  CDialogEx::OnInitDialog();

  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);

  PrepareUpdate();

  // Raised before the worker exists: there is no moment in which a close
  // request could end the window that the worker is about to use.
  m_bBusy = 1;
  m_pWorkerThread = AfxBeginThread(UpdateThreadProc, this, THREAD_PRIORITY_NORMAL, 0, 0, nullptr);
  if (m_pWorkerThread == nullptr) m_bBusy = 0;
  return TRUE;
}

void CTavroUpdateDlg::PrepareUpdate() {
  m_bMainExeMovedAside = MoveMainExeAside(theApp.GetRequest(), kNotifyTimeoutMs);
}

UINT CTavroUpdateDlg::UpdateThreadProc(LPVOID pParam) {
  CTavroUpdateDlg* pDlg = static_cast<CTavroUpdateDlg*>(pParam);
  const HWND hWnd = pDlg->m_hWnd;
  pDlg->m_bBusy = 1;
  const UINT result = pDlg->RunUpdate();
  // From here on the window may end at any moment: the object is not touched
  // again, and a close posted to a window that has gone is lost harmlessly.
  pDlg->m_bBusy = 0;
  if (result != 0) ::PostMessageW(hWnd, WM_CLOSE, 0, 0);
  return result;
}

UINT CTavroUpdateDlg::RunUpdate() {
  WindowUpdateView view(m_progress, m_status);
  const UpdateOutcome outcome = RunUpdateJob(theApp.GetRequest(), m_bMainExeMovedAside, view);
  m_nExitCode = ExitCodeOf(outcome);
  return outcome == UpdateOutcome::Updated ? 1 : 0;
}

BOOL CTavroUpdateDlg::PreTranslateMessage(MSG* pMsg) {
  // Enter and Esc would end the dialog (OK, Cancel) under the worker's feet.
  // While the job runs they do nothing; afterwards they end the window as usual.
  if (m_bBusy != 0 && pMsg != nullptr && pMsg->message == WM_KEYDOWN &&
      (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE)) {
    return TRUE;
  }
  return CDialogEx::PreTranslateMessage(pMsg);
}

void CTavroUpdateDlg::OnPaint() {
  if (!IsIconic()) {
    CDialogEx::OnPaint();
    return;
  }
  CPaintDC dc(this);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
  const int cxIcon = GetSystemMetrics(SM_CXICON);
  const int cyIcon = GetSystemMetrics(SM_CYICON);
  RECT rect;
  GetClientRect(&rect);
  const int x = (rect.right - rect.left - cxIcon + 1) / 2;
  const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
  dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CTavroUpdateDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void CTavroUpdateDlg::OnClose() {
  // The close box, Alt+F4 and the system menu do nothing while the job runs.
  if (m_bBusy != 0) return;
  CDialogEx::OnClose();
}
