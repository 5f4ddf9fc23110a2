// A window as the programs see it: the handle plus the calls they make on it.
//
// A CWnd either merely names a window (controls bound by DDX_Control, the
// objects GetDlgItem returns) or, for dialogs, also routes the window's
// messages through its message map (the window is subclassed while it lives).
// Destroying a CWnd never destroys its window.
#pragma once

#include <windows.h>

#include "framework/CCmdTarget.h"

class CDlgItem;

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  explicit CWnd(HWND hWnd) : m_hWnd(hWnd) {}
  ~CWnd() override;

  HWND m_hWnd = nullptr;

  // The Z-order position above every window that is not topmost, for SetWindowPos.
  static const CWnd wndTopMost;

  // Names a window without routing its messages. Attach fails when already bound.
  BOOL Attach(HWND hWnd);
  HWND Detach();

  // The child control with id nID, as a short-lived object of the caller's own:
  // use it at once (GetDlgItem(1001)->SetWindowText(...)), do not keep it.
  // Safe from any thread. Names no window when the control does not exist.
  CDlgItem GetDlgItem(int nID) const;

  void SetWindowText(LPCWSTR lpszString) const;
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

  BOOL SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) const;
  // The window's menu of system commands (for appending items), or nullptr.
  HMENU GetSystemMenu(BOOL bRevert) const;
  BOOL IsIconic() const;
  void GetClientRect(LPRECT lpRect) const;
  BOOL SetForegroundWindow() const;
  // Sends WM_SETICON; returns the icon set before.
  HICON SetIcon(HICON hIcon, BOOL bBigIcon) const;
  DWORD GetStyle() const;
  // Centres the window over its owner, or over the work area of its monitor
  // when it has no visible owner.
  void CenterWindow() const;

  // The default processing of the message being handled now (only valid inside
  // a handler of a window whose messages this object routes).
  LRESULT Default();

 protected:
  // Handlers whose default is the window's own processing. A derived class
  // wires them in its map (ON_WM_PAINT() etc.) and may call these to fall back.
  afx_msg void OnPaint() { Default(); }
  afx_msg void OnClose() { Default(); }
  afx_msg void OnSysCommand(UINT /*nID*/, LPARAM /*lParam*/) { Default(); }
  afx_msg void OnTimer(UINT_PTR /*nIDEvent*/) { Default(); }

  // One message: the map first, then the default processing.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // TRUE when the map handled the message; *pResult is then its result.
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  // WM_COMMAND: TRUE when the map handled it.
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // The window procedure the window had before it was subclassed.
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Called after the window's last message (WM_NCDESTROY); m_hWnd is null then.
  virtual void PostNcDestroy() {}

  // Binds the window and routes its messages through this object.
  BOOL SubclassWindow(HWND hWnd);

 private:
  static LRESULT CALLBACK RoutingWindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  void UnsubclassWindow();

  WNDPROC m_pfnSuper = nullptr;
  MSG m_msgCur{};  // the message being handled, for Default()
};

#include "framework/CDlgItem.h"
