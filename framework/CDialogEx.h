// The dialog class the programs derive from. It adds nothing to CDialog here:
// our windows use no themed background and no dynamic layout.
#pragma once

#include "framework/CDialog.h"

class CDialogEx : public CDialog {
 public:
  explicit CDialogEx(UINT nIDTemplate, CWnd* pParentWnd = nullptr) : CDialog(nIDTemplate, pParentWnd) {}

  DECLARE_MESSAGE_MAP()
};
