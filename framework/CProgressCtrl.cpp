/*
 * Turns each call into one progress bar message sent to the control, which itself holds the range,
 * position and step; nothing is cached here.
 */
#include "framework/CProgressCtrl.h"

#include <commctrl.h>

void CProgressCtrl::SetRange(short nLower, short nUpper) const {
  // Both limits travel as 16-bit halves of one LPARAM; wider limits need SetRange32.
  SendMessage(PBM_SETRANGE, 0, MAKELPARAM(nLower, nUpper));
}

void CProgressCtrl::SetRange32(int nLower, int nUpper) const {
  SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(nLower), static_cast<LPARAM>(nUpper));
}

void CProgressCtrl::GetRange(int& nLower, int& nUpper) const {
  PBRANGE range{};
  // The message's own result carries just one limit, so a structure is passed to receive both.
  SendMessage(PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  nLower = range.iLow;
  nUpper = range.iHigh;
}

int CProgressCtrl::SetPos(int nPos) const { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(nPos), 0)); }

int CProgressCtrl::GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS, 0, 0)); }

int CProgressCtrl::OffsetPos(int nPos) const {
  return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(nPos), 0));
}

int CProgressCtrl::SetStep(int nStep) const {
  return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(nStep), 0));
}

int CProgressCtrl::StepIt() const { return static_cast<int>(SendMessage(PBM_STEPIT, 0, 0)); }
