// The journal of an update: TavroUpdate.journal in the install folder, open
// from the start of a run to its end. Whatever the run is about to make in
// the install folder is written down here first: each folder before it is
// made, each staged file before it is created, the commit's whole plan
// before the first file moves, and which way the commit goes. A run that is
// killed at any moment thus leaves a journal that names everything it made,
// and the next run finishes or undoes it from the journal and the disk
// alone.
//
// The text is UTF-8, one record a line: the record, a tab, the CRC-32 of the
// record in hex, CR LF.
//
//   TavroUpdate journal 2         the first line
//   folder lib\new                a folder about to be made
//   file 1A2B3C4D lib\new\a.dll   a staged file about to be created
//   commit 3                      the plan: 3 lines follow, in the commit's order
//   new 1A2B3C4D lib\new\a.dll      a file where none was
//   replace 1A2B3C4E readme.txt     a file that replaces the old one
//   aside 1A2B3C50 old.dll          a file that is taken away
//   emptied plugins               a folder removed after the commit if it is empty then
//   forward                       the commit has begun
//   back                          it is being undone
//   done                          every file is in place
//
// A last line that is not whole was being written when the run was killed,
// and is left out; any other line that is not as written makes the journal
// not ours.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// One line of the commit's plan.
enum class PlanKind {
  NewFile,  // the target had no file: the new one takes a free name
  Replace,  // the target had a file: the new one replaces it
  Aside,    // the target's file goes: it is renamed away, and deleted after the commit
};

struct PlanEntry {
  PlanKind kind = PlanKind::NewFile;
  DWORD number = 0;       // of the target's work files
  std::wstring relative;  // the target under the install folder, backslashes
};

// Which way a recorded commit goes.
enum class Direction {
  Staging,  // no commit began: only what was staged is there
  Forward,  // the commit began and is to be finished
  Back,     // the commit is being undone
  Done,     // every file is in place; only the old files are left to delete
};

// What a journal says.
struct JournalContent {
  std::vector<std::wstring> folders;                        // made by the run, in the order made
  std::vector<std::pair<DWORD, std::wstring>> stagedFiles;  // number and target of each staged file
  std::vector<PlanEntry> plan;                              // empty while Staging
  std::vector<std::wstring> emptiedFolders;                 // with the plan
  Direction direction = Direction::Staging;
};

// The lines of a journal, each whole with its end.
std::string JournalHeader();
std::string FolderRecord(const std::wstring& relative);
std::string StagedFileRecord(DWORD number, const std::wstring& relative);
// The plan, the folders it may leave empty, and "forward": written in one
// piece.
std::string CommitRecords(const std::vector<PlanEntry>& plan,
                          const std::vector<std::wstring>& emptiedFolders = std::vector<std::wstring>());
std::string DirectionRecord(Direction direction);  // "back" or "done"

// Reads a journal back. False for a text that is not ours: not written as
// above, or naming a path outside the install folder or one that Windows
// cannot hold. An empty text is a journal with nothing in it yet.
bool ParseJournal(const std::string& text, JournalContent& content);

// Whether a relative name stays inside the install folder and is a name that
// Windows keeps as given: not empty, no drive, no leading separator, no "."
// or ".." component, no empty component.
bool IsSafeRelativeTarget(const std::wstring& relative);
