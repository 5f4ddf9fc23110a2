// Paths the update works with: the backup of the main executable and the
// target of each package item under the install directory.
#pragma once

#include <windows.h>

#include <string>

#include "base/PathText.h"

// The name the main executable is moved to, inside the install directory.
extern const wchar_t kBackupFileName[];  // "bak_tavro.exe"

// Whether a name relative to the install folder is one of the updater's own
// files: its log (and the log's older part), journal, release record and the
// backup of the main program at the top, a work file anywhere. None is ever
// a package's, a release's or the user's.
bool IsUpdaterOwnName(const std::wstring& relative);

// Replaces every pair of consecutive backslashes by one, in one left-to-right
// pass that does not rescan the backslash just written.
void FoldBackslashPairs(std::wstring& s);

// "<installDir>\bak_tavro.exe" with the doubled separator folded away (two
// passes) and every slash made a backslash. Kept in this order on purpose,
// though "C:/App/" gives "C:\App\\bak_tavro.exe": the main program finds
// its backup by the same rule when it restores Tavro.exe.
std::wstring BuildBackupPath(const std::wstring& installDir);

// The full path of a name (separators, "." and doubled separators resolved),
// or the name itself when it cannot be resolved within 260 units.
std::wstring FullPath(const std::wstring& path);

// Whether two paths name the same file: their full paths (GetFullPathNameW:
// ".", "..", trailing dots and blanks resolved) equal without regard to case.
bool NamesTheSameFile(const std::wstring& a, const std::wstring& b);

// Whether an item's name begins with the top folder's name (item 0's),
// compared as the file system compares names (ordinal, without regard to
// case), with slash and backslash taken as the same separator.
bool HasTopFolderPrefix(const wchar_t* name, size_t length, const wchar_t* top, size_t topLength);

// Whether a relative item name holds a component of exactly two dots, between
// separators (slash or backslash) or at either end.
bool HasDotDotComponent(const wchar_t* name, size_t length);

// Builds "<installDir><relative name>" into the 260-unit target buffer, zeroed
// first. Returns false, with the buffer left empty, when the path and its
// terminator do not fit.
bool BuildTargetPath(const std::wstring& installDir, const wchar_t* relativeName, size_t length,
                     wchar_t (&target)[MAX_PATH]);
