/*
 * Wraps window calls around m_hWnd and, for a subclassed window, routes its messages to the
 * object. SubclassWindow stores the object in GWLP_USERDATA and installs RoutingWindowProc, which
 * finds the object again and passes the message through WindowProc and OnWndMsg to the message
 * map. What the map leaves unhandled goes to the earlier window procedure through DefWindowProc. A
 * non-null m_pfnSuper marks the window as subclassed, so UnsubclassWindow has to run while m_hWnd
 * still names it.
 */
#include "framework/CWnd.h"

#include "framework/CWinApp.h"

const CWnd CWnd::wndTopMost(HWND_TOPMOST);

CWnd::~CWnd() {
  // A window that outlives its object must not call into it any more.
  if (m_pfnSuper != nullptr && ::IsWindow(m_hWnd)) UnsubclassWindow();
  // The application must not keep a pointer to a main window object that is gone.
  CWinApp* app = AfxGetApp();
  if (app != nullptr && app->m_pMainWnd == this) app->m_pMainWnd = nullptr;
}

BOOL CWnd::Attach(HWND hWnd) {
  if (m_hWnd != nullptr || hWnd == nullptr) return FALSE;
  m_hWnd = hWnd;
  return TRUE;
}

HWND CWnd::Detach() {
  // Comes before m_hWnd is cleared, because restoring the window procedure needs the handle.
  if (m_pfnSuper != nullptr) UnsubclassWindow();
  HWND h = m_hWnd;
  m_hWnd = nullptr;
  return h;
}

CDlgItem CWnd::GetDlgItem(int nID) const { return CDlgItem(::GetDlgItem(m_hWnd, nID)); }

void CWnd::SetWindowText(LPCWSTR lpszString) const { ::SetWindowTextW(m_hWnd, lpszString); }

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) const {
  // A null pointer gives a null handle, which SetWindowPos reads as HWND_TOP; wndTopMost carries
  // HWND_TOPMOST in its m_hWnd.
  HWND after = pWndInsertAfter != nullptr ? pWndInsertAfter->m_hWnd : nullptr;
  return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, nFlags);
}

HMENU CWnd::GetSystemMenu(BOOL bRevert) const { return ::GetSystemMenu(m_hWnd, bRevert); }

BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }

void CWnd::GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }

BOOL CWnd::SetForegroundWindow() const { return ::SetForegroundWindow(m_hWnd); }

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) const {
  return reinterpret_cast<HICON>(
      SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

DWORD CWnd::GetStyle() const { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }

void CWnd::CenterWindow() const {
  RECT area{};
  HWND owner = ::GetWindow(m_hWnd, GW_OWNER);
  if (owner != nullptr && ::IsWindowVisible(owner) && !::IsIconic(owner)) {
    ::GetWindowRect(owner, &area);
  } else {
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    HMONITOR monitor = ::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTOPRIMARY);
    if (!::GetMonitorInfoW(monitor, &mi)) return;
    area = mi.rcWork;
  }
  RECT rc{};
  ::GetWindowRect(m_hWnd, &rc);
  int width = rc.right - rc.left;
  int height = rc.bottom - rc.top;
  // Half the spare width goes on each side: an area from 100 to 500 and a window 200 wide give 100
  // + (400 - 200) / 2 = 200. A window wider than the area starts to the left of it.
  int x = area.left + ((area.right - area.left) - width) / 2;
  int y = area.top + ((area.bottom - area.top) - height) / 2;
  ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CWnd::Default() { return DefWindowProc(m_msgCur.message, m_msgCur.wParam, m_msgCur.lParam); }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
  return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  *pResult = 0;
  // Commands are matched by control id and notification code, so they take their own path instead
  // of the lookup by message.
  if (message == WM_COMMAND) return OnCommand(wParam, lParam);
  const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(message, 0, 0);
  if (entry == nullptr) return FALSE;
  *pResult = entry->pfnThunk(this, wParam, lParam);
  return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  UINT nID = LOWORD(wParam);
  // Menus and accelerators carry no control handle; both are plain commands.
  UINT nCode = lParam == 0 ? CN_COMMAND : HIWORD(wParam);
  return OnCmdMsg(nID, nCode);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_pfnSuper != nullptr) return ::CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
  return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::SubclassWindow(HWND hWnd) {
  // A second subclassing would save RoutingWindowProc as its own predecessor and make the default
  // processing recurse without end. A handle already bound is accepted if it is the same window.
  if (hWnd == nullptr || m_pfnSuper != nullptr || (m_hWnd != nullptr && m_hWnd != hWnd)) return FALSE;
  m_hWnd = hWnd;
  ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // The object is already in GWLP_USERDATA here, since RoutingWindowProc looks it up for the first
  // message it gets.
  m_pfnSuper = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::RoutingWindowProc)));
  return TRUE;
}

void CWnd::UnsubclassWindow() {
  ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  ::SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
  m_pfnSuper = nullptr;
}

LRESULT CALLBACK CWnd::RoutingWindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* self = reinterpret_cast<CWnd*>(::GetWindowLongPtrW(hWnd, GWLP_USERDATA));
  if (self == nullptr || self->m_hWnd != hWnd) return ::DefWindowProcW(hWnd, message, wParam, lParam);

  // Handlers may run nested (a handler sends a message to its own window).
  MSG saved = self->m_msgCur;
  self->m_msgCur = MSG{hWnd, message, wParam, lParam, 0, {0, 0}};
  LRESULT result;
  if (message == WM_NCDESTROY) {
    // The last message skips the map and goes to the earlier procedure while m_pfnSuper still
    // holds it.
    result = self->DefWindowProc(message, wParam, lParam);
    self->UnsubclassWindow();
    self->m_hWnd = nullptr;
    self->m_msgCur = saved;
    // Nothing of the object is used after this call, so an override may delete it.
    self->PostNcDestroy();
    return result;
  }
  result = self->WindowProc(message, wParam, lParam);
  self->m_msgCur = saved;
  return result;
}
