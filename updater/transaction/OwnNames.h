// The names of the updater's own files, in one place: those it keeps in the
// install folder and the work files an update makes beside its targets. None
// is ever a package's, a release's or the user's: an item that names one
// fails the update, and a release record that names one is not a record.
#pragma once

#include <windows.h>

#include <string>

// In the install folder.
extern const wchar_t kJournalFileName[];    // "TavroUpdate.journal": the run's journal
extern const wchar_t kUpdateLogFileName[];  // "TavroUpdate.log", and its older part "TavroUpdate.log.1"
extern const wchar_t kReleaseRecordName[];  // "TavroUpdate.release": the installed release record
extern const wchar_t kBackupFileName[];     // "bak_tavro.exe": the main program the last update replaced

// The files an update makes beside a target: "~tav", eight hex digits and an
// extension of their own. One number names all of one target's. An old file
// still in use after the commit keeps its work name, moved into the install
// folder itself: only such names are left for Windows to delete at its next
// start, and the next run removes them.
enum class WorkFileKind {
  NewFile,  // ".tmp": the new file, until it takes the target's name (and again once an undo took it back)
  OldLink,  // ".old": a second name of the old file, while the target still holds it
  OldAway,  // ".del": the old file, renamed away from the target; deleted after the commit
  Program,  // ".exe": the updater, in the install folder, for the recovery start while its own file is replaced
};

std::wstring WorkFileName(DWORD number, WorkFileKind kind);
// True when name (a bare file name) is a work file's; gives its number and kind.
bool ParseWorkFileName(const std::wstring& name, DWORD& number, WorkFileKind& kind);
// A fresh number for the next work file of this process.
DWORD NextWorkFileNumber();

// Whether a name relative to the install folder is one of the updater's own
// files: its log (and the log's older part), journal, release record and the
// backup of the main program at the top, a work file anywhere.
bool IsUpdaterOwnName(const std::wstring& relative);
