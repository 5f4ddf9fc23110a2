// A progress bar control, bound with DDX_Control. The owner drives it with the
// control's own messages (PBM_SETRANGE, PBM_SETPOS...) through SendMessage.
#pragma once

#include "framework/CWnd.h"

class CProgressCtrl : public CWnd {};
