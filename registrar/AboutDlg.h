// The about box, opened from the registrar window's system menu.
#pragma once

#include "framework/Framework.h"

class CAboutDlg : public CDialogEx {
 public:
  CAboutDlg();
  ~CAboutDlg() override;

  DECLARE_MESSAGE_MAP()
};
