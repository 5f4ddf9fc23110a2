/*
 * Attaches a dialog's control, found by its identifier, to a still unbound window object.
 */
#include "framework/CDataExchange.h"

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
  if (pDX == nullptr || pDX->m_pDlgWnd == nullptr || rControl.m_hWnd != nullptr) return;
  HWND hControl = ::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, nIDC);
  if (hControl != nullptr) rControl.Attach(hControl);
}
