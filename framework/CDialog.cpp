#include "framework/CDialog.h"

#include "framework/CPaintDC.h"
#include "framework/CWinApp.h"
#include "framework/CWnd.h"

BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, &CDialog::OnOK)
  ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() {
  // Normally DoModal has destroyed the window already. Otherwise stop routing
  // its messages to this half-destroyed object first.
  if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::DestroyWindow(Detach());
}

HWND CDialog::FindOwner() const {
  HWND owner = nullptr;
  if (m_pParentWnd != nullptr) {
    owner = m_pParentWnd->m_hWnd;
  } else if (CWinApp* app = AfxGetApp(); app != nullptr && app->m_pMainWnd != nullptr && app->m_pMainWnd != this) {
    owner = app->m_pMainWnd->m_hWnd;
  }
  if (owner == nullptr || !::IsWindow(owner)) return nullptr;
  return ::GetAncestor(owner, GA_ROOT);
}

INT_PTR CDialog::DoModal() {
  HWND owner = FindOwner();
  bool ownerDisabled = owner != nullptr && ::IsWindowEnabled(owner);
  if (ownerDisabled) ::EnableWindow(owner, FALSE);

  m_nModalResult = -1;
  m_bContinueModal = true;
  HWND hWnd = ::CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDTemplate), owner, &CDialog::DialogProc,
                                   reinterpret_cast<LPARAM>(this));
  if (hWnd == nullptr) {
    m_bContinueModal = false;
    m_nModalResult = -1;
  } else {
    if (m_bContinueModal && !::IsWindowVisible(hWnd)) ::ShowWindow(hWnd, SW_SHOWNORMAL);
    RunModalLoop();
  }

  // Give the owner back its input before this window goes, so it is the one
  // that becomes active.
  if (ownerDisabled) ::EnableWindow(owner, TRUE);
  if (m_hWnd != nullptr) {
    if (owner != nullptr && ::GetActiveWindow() == m_hWnd) ::SetActiveWindow(owner);
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                   SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
    ::DestroyWindow(m_hWnd);
  }
  return m_nModalResult;
}

void CDialog::RunModalLoop() {
  bool quit = false;
  int quitCode = 0;
  MSG msg;
  while (m_bContinueModal) {
    BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) break;
    if (got == 0) {
      // Asked to quit: close the way a close request does, and leave the
      // quit for the loop that owns it once this dialog has ended.
      quit = true;
      quitCode = static_cast<int>(msg.wParam);
      ::PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
      continue;
    }
    if (!PreTranslateMessage(&msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  if (quit) ::PostQuitMessage(quitCode);
}

void CDialog::EndDialog(int nResult) {
  m_nModalResult = nResult;
  m_bContinueModal = false;
  // Wake the loop if it waits for a message (EndDialog from another thread).
  if (m_hWnd != nullptr) ::PostMessageW(m_hWnd, WM_NULL, 0, 0);
}

BOOL CDialog::PreTranslateMessage(MSG* pMsg) {
  if (pMsg == nullptr || m_hWnd == nullptr) return FALSE;
  if (pMsg->message < WM_KEYFIRST || pMsg->message > WM_KEYLAST) return FALSE;
  if (pMsg->hwnd != m_hWnd && !::IsChild(m_hWnd, pMsg->hwnd)) return FALSE;
  return ::IsDialogMessageW(m_hWnd, pMsg);
}

BOOL CDialog::OnInitDialog() {
  CDataExchange dx(this);
  DoDataExchange(&dx);
  return TRUE;
}

void CDialog::DoDataExchange(CDataExchange* /*pDX*/) {}

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::PostNcDestroy() {
  // Destroyed from outside while the loop runs: the loop ends with -1.
  m_bContinueModal = false;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hWnd, UINT message, WPARAM /*wParam*/, LPARAM lParam) {
  if (message != WM_INITDIALOG) return FALSE;  // everything else goes through the message map
  CDialog* self = reinterpret_cast<CDialog*>(lParam);
  self->SubclassWindow(hWnd);

  RECT before{};
  ::GetWindowRect(hWnd, &before);
  BOOL result = self->OnInitDialog();
  // A window that its initialisation did not place is centred, over its owner
  // or on the screen.
  RECT after{};
  if (self->m_hWnd != nullptr && ::GetWindowRect(hWnd, &after) && ::EqualRect(&before, &after) &&
      (self->GetStyle() & WS_CHILD) == 0) {
    self->CenterWindow();
  }
  return result;
}

void CDialog::PaintIconCentred(HICON hIcon) {
  CPaintDC dc(this);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
  const int cxIcon = ::GetSystemMetrics(SM_CXICON);
  const int cyIcon = ::GetSystemMetrics(SM_CYICON);
  RECT rect;
  GetClientRect(&rect);
  const int x = (rect.right - rect.left - cxIcon + 1) / 2;
  const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
  dc.DrawIcon(x, y, hIcon);
}
