// What CWnd::GetDlgItem returns: a control named by handle, owned by the
// caller's expression. It behaves as a pointer to a CWnd (->), and is false when
// the control does not exist. Holding no shared state, it is thread-safe.
#pragma once

#include "framework/CWnd.h"

class CDlgItem {
 public:
  explicit CDlgItem(HWND hWnd) : m_wnd(hWnd) {}

  CWnd* operator->() { return &m_wnd; }
  HWND GetSafeHwnd() const { return m_wnd.m_hWnd; }
  explicit operator bool() const { return m_wnd.m_hWnd != nullptr; }

 private:
  CWnd m_wnd;
};
