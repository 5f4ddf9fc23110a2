// Everything a program of ours uses from the framework, in one include:
//   #include "framework/Framework.h"
// Single headers may be included on their own as "framework/<Name>.h".
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "framework/AfxMessageBox.h"
#include "framework/CCmdTarget.h"
#include "framework/CDataExchange.h"
#include "framework/CDialog.h"
#include "framework/CDialogEx.h"
#include "framework/CDlgItem.h"
#include "framework/CProgressCtrl.h"
#include "framework/CStatic.h"
#include "framework/CString.h"
#include "framework/CWinApp.h"
#include "framework/CWinThread.h"
#include "framework/CWnd.h"
#include "base/Handles.h"
#include "framework/Stubs.h"
