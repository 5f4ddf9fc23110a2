// The texts the registrar composes at run time, each in Chinese and English.
// The resources (captions, menu item, about box) are the same in both.
#pragma once

#include <windows.h>

#include <string>

enum class RegistrationTextId {
  Component,    // component line; %s: the display name or the main program path
  PleaseWait,   // status line while the job runs
  FileMissing,  // status line; %s: the full path of the missing file
  Success,      // status line, verdict success
  Failure,      // status line, verdict failure
  Busy,         // message box when OK is pressed while the job runs
  Refused,      // status line, verdict failure; %s: the program the command named
  Count
};

// The form of a text for the language flag (nonzero: Chinese, 0: English).
// An id outside the table gives an empty text.
LPCWSTR RegistrationText(RegistrationTextId id, BOOL bChinese);

// Chinese exactly when the OEM code page is 936 (Simplified Chinese).
BOOL IsChineseCodePage(UINT nOemCodePage);

// The text with its one "%s" replaced by arg (used as it is: a '%' in arg is
// plain text). A text without "%s" is returned unchanged.
std::wstring ComposeText(RegistrationTextId id, BOOL bChinese, const std::wstring& arg);
