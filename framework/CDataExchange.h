// The context of a dialog's data exchange, and control binding. Our dialogs
// exchange no data: DoDataExchange only binds controls, once, as the dialog
// initialises.
#pragma once

#include "framework/CWnd.h"

class CDataExchange {
 public:
  explicit CDataExchange(CWnd* pDlgWnd) : m_pDlgWnd(pDlgWnd) {}

  CWnd* m_pDlgWnd;
};

// Binds rControl to the dialog's control nIDC (names it; its messages are not
// rerouted). A control that is already bound is left as it is; a missing
// control leaves rControl unbound.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
