#include "program/TavroUpdateDlg.h"

#include "program/TavroUpdate.h"
#include "job/UpdateJob.h"
#include "job/UpdateLog.h"
#include "base/FileIdentity.h"

namespace {

// The window takes the job's progress from the queue this often while the job
// runs, and paints once for each batch.
constexpr UINT_PTR kProgressTimer = 1;
constexpr UINT kProgressIntervalMs = 40;

// Sent by the worker: apply everything queued now, and paint it.
constexpr UINT WM_APPLY_PROGRESS = WM_APP + 1;

// Why the session has to wait, as Windows shows it at log-off or shutdown.
constexpr wchar_t kMsgBusyReason[] = L"正在更新文件";

}  // namespace

// The job's view of the window. Progress goes through the queue: a message to
// the window for every item would cost a thread switch each, which with
// thousands of small files weighs more than the extraction itself. Before the
// failure message and at the end the worker waits until the window has shown
// all of it.
class CTavroUpdateDlg::CJobView : public IUpdateView {
 public:
  explicit CJobView(CTavroUpdateDlg& dlg) : m_dlg(dlg), m_hWnd(dlg.m_hWnd) {}

  void SetProgressRange(WORD upper) override { m_dlg.m_progressQueue.PushRange(upper); }
  void SetProgressPos(int position) override { m_dlg.m_progressQueue.PushPosition(position); }
  void SetStatusText(const wchar_t* text) override { m_dlg.m_progressQueue.PushText(text); }
  // What happens goes to the log; the window shows only the status texts
  // the job sets.
  void Note(const UpdateEvent& event) override {
    m_dlg.m_mainProgram.Note(event);
    const std::wstring line = FormatUpdateEvent(event);
    if (!line.empty()) theApp.m_log.Write(line);
  }
  void Note(const TransactionEvent& event) override {
    const std::wstring line = FormatTransactionEvent(event);
    if (!line.empty()) theApp.m_log.Write(line);
  }
  void ShowFailure(const wchar_t* text) override {
    Flush();
    // Owned by this window, named here: the application's main window
    // pointer belongs to the user-interface thread.
    AfxMessageBoxOwned(m_hWnd, text, MB_OK);
  }

  void Flush() { ::SendMessageW(m_hWnd, WM_APPLY_PROGRESS, 0, 0); }

 private:
  CTavroUpdateDlg& m_dlg;
  const HWND m_hWnd;
};

BEGIN_MESSAGE_MAP(CTavroUpdateDlg, CDialogEx)
  ON_WM_PAINT()
  ON_WM_QUERYDRAGICON()
  ON_WM_CLOSE()
  ON_WM_TIMER()
  ON_MESSAGE(WM_APPLY_PROGRESS, &CTavroUpdateDlg::OnApplyProgress)
  ON_MESSAGE(WM_QUERYENDSESSION, &CTavroUpdateDlg::OnQueryEndSession)
END_MESSAGE_MAP()

CTavroUpdateDlg::CTavroUpdateDlg(CWnd* pParent)
    : CDialogEx(IDD, pParent),
      m_pWorkerThread(nullptr),
      m_bBusy(0),
      m_hIcon(::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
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

  m_pView.reset(new CJobView(*this));
  PrepareUpdate();

  // Raised before the worker exists: there is no moment in which a close
  // request could end the window that the worker is about to use.
  m_bBusy = 1;
  // Windows names the update to the user who logs off or shuts down now.
  ::ShutdownBlockReasonCreate(m_hWnd, kMsgBusyReason);
  ::SetTimer(m_hWnd, kProgressTimer, kProgressIntervalMs, nullptr);
  m_pWorkerThread = AfxBeginThread(UpdateThreadProc, this, THREAD_PRIORITY_NORMAL, 0, 0, nullptr);
  if (m_pWorkerThread == nullptr) {
    m_bBusy = 0;
    ::ShutdownBlockReasonDestroy(m_hWnd);
    // The job will not run; nothing has been touched.
  }
  return TRUE;
}

void CTavroUpdateDlg::PrepareUpdate() { m_notice = NotifyMainProgram(theApp.GetRequest(), kNotifyTimeoutMs, *m_pView); }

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
  UpdateOptions options;
  options.recoveryProgram = theApp.m_strProgramPath.Str();
  options.keyed = theApp.m_bKeyed;
  const UpdateResult result = RunUpdateJob(theApp.GetRequest(), m_notice, theApp.m_packageFile, *m_pView, options);
  m_pView->Flush();
  m_nExitCode = ExitCodeOf(result);
  return result.outcome == UpdateOutcome::Updated ? 1 : 0;
}

void CTavroUpdateDlg::ApplyProgress() {
  std::vector<ProgressEntry> entries = m_progressQueue.TakeAll();
  if (entries.empty()) return;
  // The controls take the batch's last range, position and status text, and
  // paint once for the batch: a text before the last would be replaced
  // before anyone could see it, and setting it costs Wine a call to its
  // server for every item.
  const ProgressEntry* pRange = nullptr;
  const ProgressEntry* pPosition = nullptr;
  const ProgressEntry* pText = nullptr;
  for (const ProgressEntry& entry : entries) {
    switch (entry.kind) {
      case ProgressEntry::Kind::Range:
        pRange = &entry;
        break;
      case ProgressEntry::Kind::Position:
        pPosition = &entry;
        break;
      case ProgressEntry::Kind::Text:
        pText = &entry;
        break;
    }
  }
  if (pText != nullptr) {
    m_status.SetWindowText(pText->text.c_str());
    ::RedrawWindow(m_status.m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  }
  if (pRange != nullptr) m_progress.SendMessage(PBM_SETRANGE, 0, MAKELPARAM(0, pRange->value));
  if (pPosition != nullptr) m_progress.SendMessage(PBM_SETPOS, static_cast<WPARAM>(pPosition->value), 0);
}

LRESULT CTavroUpdateDlg::OnApplyProgress(WPARAM, LPARAM) {
  ApplyProgress();
  return 0;
}

void CTavroUpdateDlg::OnTimer(UINT_PTR nIDEvent) {
  if (nIDEvent != kProgressTimer) {
    CDialogEx::OnTimer(nIDEvent);
    return;
  }
  const bool bJobOver = m_bBusy == 0;
  ApplyProgress();
  if (bJobOver) {
    ::KillTimer(m_hWnd, kProgressTimer);
    ::ShutdownBlockReasonDestroy(m_hWnd);
  }
}

BOOL CTavroUpdateDlg::PreTranslateMessage(MSG* pMsg) {
  // Enter and Esc reach the dialog manager as usual; the OK and Cancel
  // commands they make are held back by OnOK and OnCancel while the job runs.
  return CDialogEx::PreTranslateMessage(pMsg);
}

// Nothing may end the window under the worker's feet: not the OK and Cancel
// commands (Enter, Esc, or a WM_COMMAND from elsewhere), not a close request
// (the close box, Alt+F4, WM_CLOSE, a WM_QUIT), not the end of the session.
void CTavroUpdateDlg::OnOK() {
  if (m_bBusy != 0) return;
  CDialogEx::OnOK();
}

void CTavroUpdateDlg::OnCancel() {
  if (m_bBusy != 0) return;
  CDialogEx::OnCancel();
}

LRESULT CTavroUpdateDlg::OnQueryEndSession(WPARAM, LPARAM) { return m_bBusy != 0 ? FALSE : TRUE; }

void CTavroUpdateDlg::OnPaint() {
  if (!IsIconic()) {
    CDialogEx::OnPaint();
    return;
  }
  PaintIconCentred(m_hIcon);
}

HCURSOR CTavroUpdateDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void CTavroUpdateDlg::OnClose() {
  // The close box, Alt+F4 and the system menu do nothing while the job runs.
  if (m_bBusy != 0) return;
  CDialogEx::OnClose();
}
