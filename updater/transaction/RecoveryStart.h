// The recovery Windows starts by itself while a commit is under way: should
// the updater be killed or the machine go down in the middle of a commit,
// the updater's recovery runs when an administrator next logs on, and
// finishes or undoes the commit without the package and without the main
// program.
//
// It is an entry of HKLM\Software\Microsoft\Windows\CurrentVersion\RunOnce
// (the 64-bit view on 64-bit Windows), which Windows runs, elevated, when a
// member of the Administrators group next logs on. Its name begins with "!",
// so that Windows removes it only after the command has run. The entry is
// made before a commit begins and removed once the install folder is whole
// again.
#pragma once

#include <windows.h>

#include <string>

// The entry's name for one install folder: "!TavroUpdate recovery" and a
// number of the folder's path, so that two installs keep one each.
std::wstring RecoveryStartName(const std::wstring& installDir);

// Makes the entry with command (at most 260 characters, as Windows takes).
// ERROR_SUCCESS, or why not.
DWORD RegisterRecoveryStart(const std::wstring& installDir, const std::wstring& command);
// Removes it; true when it was there.
bool RemoveRecoveryStart(const std::wstring& installDir);
// The command of the entry, or empty when there is none.
std::wstring RegisteredRecoveryStart(const std::wstring& installDir);
