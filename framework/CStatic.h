// A static control (text or icon), bound with DDX_Control.
#pragma once

#include "framework/CWnd.h"

class CStatic : public CWnd {};
