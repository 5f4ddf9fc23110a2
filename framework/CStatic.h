// A static control (text or icon), bound with DDX_Control.
#pragma once

#include "framework/CWnd.h"

class CStatic : public CWnd {
 public:
  CStatic() = default;

  HICON SetIcon(HICON hIcon) const {
    return reinterpret_cast<HICON>(SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(hIcon), 0));
  }
  HICON GetIcon() const { return reinterpret_cast<HICON>(SendMessage(STM_GETICON, 0, 0)); }
};
