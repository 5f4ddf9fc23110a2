// The device context of one WM_PAINT: BeginPaint in the constructor, EndPaint
// in the destructor. Only for a window's own WM_PAINT handler.
#pragma once

#include <windows.h>

class CWnd;

class CPaintDC {
 public:
  explicit CPaintDC(CWnd* pWnd);
  ~CPaintDC();
  CPaintDC(const CPaintDC&) = delete;
  CPaintDC& operator=(const CPaintDC&) = delete;

  HDC GetSafeHdc() const { return m_hDC; }
  BOOL DrawIcon(int x, int y, HICON hIcon) const;

 private:
  HWND m_hWnd;
  HDC m_hDC = nullptr;
  PAINTSTRUCT m_ps{};
};
