// A progress bar control, bound with DDX_Control. Every call is a synchronous
// message to the control, so it may be made from a worker thread as long as the
// control's thread pumps messages.
#pragma once

#include "framework/CWnd.h"

class CProgressCtrl : public CWnd {
 public:
  CProgressCtrl() = default;

  // 16-bit range (PBM_SETRANGE).
  void SetRange(short nLower, short nUpper) const;
  // 32-bit range (PBM_SETRANGE32).
  void SetRange32(int nLower, int nUpper) const;
  void GetRange(int& nLower, int& nUpper) const;
  // Returns the previous position.
  int SetPos(int nPos) const;
  int GetPos() const;
  int OffsetPos(int nPos) const;
  int SetStep(int nStep) const;
  int StepIt() const;
};
