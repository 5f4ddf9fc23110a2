// The journal of a commit: which staged file goes to which target, written
// whole to the disk before the first file is moved, so that a run killed in
// the middle of the commit can be finished by the next one. And the list of
// the folders a run made, so that a run killed while staging can be cleaned
// up.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// In the install folder. Neither is ever part of a package.
extern const wchar_t kJournalFileName[];  // "TavroUpdate.journal"
extern const wchar_t kStagingFileName[];  // "TavroUpdate.staging"

// One file of the commit: its target, relative to the install folder with
// backslashes, and the number of its work files beside the target.
struct JournalEntry {
  DWORD number = 0;
  std::wstring relative;
};

// The journal's text, UTF-8: a header line, a line for each file in the order
// of the commit, and an end line with the count and a CRC-32 of everything
// before it.
std::string FormatJournal(const std::vector<JournalEntry>& entries);

// Reads a journal back. False for a text that is not whole or not ours (a
// wrong header, count or CRC-32), or names a target outside the install folder
// or one that Windows cannot hold.
bool ParseJournal(const std::string& text, std::vector<JournalEntry>& entries);

// Whether a relative name stays inside the install folder and is a name that
// Windows keeps as given: not empty, no drive, no leading separator, no "."
// or ".." component.
bool IsSafeRelativeTarget(const std::wstring& relative);

// Writes a file whole and on the disk, under its name only once it is whole:
// a work file beside it first, flushed, then renamed over the name.
bool WriteFileDurably(const std::wstring& path, const std::string& bytes, DWORD& error);

// A whole file's bytes; false when it cannot be read or is larger than limit.
bool ReadSmallFile(const std::wstring& path, size_t limit, std::string& bytes);
