// The journal of an update: TavroUpdate.journal in the install folder, held
// open by one run from its start to its end, so that no second run can work
// in the folder meanwhile. Whatever the run is about to make in the install
// folder is written down here, and on the disk, first: the folders it makes
// and the files it stages before any is made, the commit's whole plan before
// the first file moves, and which way the commit goes before the first step
// that way. A run killed, or a machine that loses its power, at any moment
// thus leaves a journal that names everything the run made, and the next run
// finishes or undoes it from the journal and the disk alone.
//
// The text is UTF-8, one record a line: the record, a tab, the CRC-32 of the
// record in hex, CR LF.
//
//   TavroUpdate journal 3                  the first line
//   folder lib\new                         a folder about to be made
//   file 1A2B3C4D lib\new\a.dll            a file about to be staged (~tav1A2B3C4D.tmp beside it)
//   commit 5                               the plan: 5 lines follow, in the commit's order
//   program 1A2B3C60                         the updater's copy (~tav1A2B3C60.exe) that the
//                                            recovery start names while TavroUpdate.exe changes
//   add 1A2B3C4D 00000000000A1B2C lib\new\a.dll
//                                            a file where there was none, and the staged file's id
//   replace 1A2B3C4E 00000000000A1B2D 0000000000001F2E readme.txt
//                                            a file that replaces the old one: the new file's id
//                                            and the old one's
//   drop 1A2B3C50 0000000000001F30 old.dll   a file of the old version that goes, and its id
//   emptied plugins                          a folder removed after the commit if it is empty then
//   forward                                the commit has begun
//   back                                   it is being undone
//   done                                   every file is in place
//
// An id is a file's number on its volume (16 hex digits), which stays with
// the file when it is renamed: the new file's and the old one's tell each in
// whichever name it is now from the other, and from whatever someone else
// put at one of the update's names, whatever the names show. 0 on a volume
// whose numbers do not last (FAT), or where a file was not there to number.
//
// A line is on the disk before any step that relies on it (the journal is
// flushed), so whatever follows the last such line was never relied on. A
// last line that is not whole was being written when the run ended; a run
// of zero bytes is a hole that a lost power left in what was never flushed.
// Either ends the journal; any other line that is not as written makes the
// journal not ours.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// One line of the commit's plan that changes a file.
enum class PlanKind {
  Add,      // the target had no file: the new one takes a free name
  Replace,  // the target had a file: the new one replaces it
  Drop,     // the target's file goes: it is renamed away, and deleted after the commit
};

struct PlanEntry {
  PlanKind kind = PlanKind::Add;
  DWORD number = 0;
  ULONGLONG id = 0;       // the staged file's (Add, Replace); 0 when not known
  std::wstring relative;  // relative to the install folder, backslashes
  ULONGLONG oldId = 0;    // the old file's (Replace, Drop); 0 when not known
  ULONGLONG written = 0;  // a dropped file's last write time as found; 0 when not known
};

// Which way the commit goes.
enum class Direction {
  Staging,  // no commit began: only what was staged is there
  Forward,  // the commit began and is to be finished
  Back,     // the commit is being undone
  Done,     // every file is in place; only the old files are left to delete
};

// How the journal's text ended.
enum class JournalEnd {
  Whole,     // every line whole
  TornLine,  // its last line was being written
  Hole,      // zero bytes where lines that were never flushed should be
};

// What a journal says.
struct JournalContent {
  std::vector<std::wstring> folders;                        // made by the run, in the order made
  std::vector<std::pair<DWORD, std::wstring>> stagedFiles;  // number and target of each staged file
  std::vector<PlanEntry> plan;                              // empty while Staging
  std::vector<std::wstring> emptiedFolders;                 // with the plan
  bool hasProgram = false;                                  // with the plan: the updater's copy
  DWORD programNumber = 0;
  Direction direction = Direction::Staging;
  JournalEnd end = JournalEnd::Whole;
  size_t wholeBytes = 0;  // the text up to the end of its last whole line
};

// The lines of a journal, each whole with its end.
std::string JournalHeader();
std::string FolderRecord(const std::wstring& relative);
std::string StagedFileRecord(DWORD number, const std::wstring& relative);
// The plan, the folders it may leave empty, the updater's copy (when
// hasProgram) and "forward": written in one piece.
std::string CommitRecords(const std::vector<PlanEntry>& plan,
                          const std::vector<std::wstring>& emptiedFolders = std::vector<std::wstring>(),
                          bool hasProgram = false, DWORD programNumber = 0);
std::string DirectionRecord(Direction direction);  // "back" or "done"

// Reads a journal back. False for a text that is not ours: not written as
// above, or naming a path outside the install folder or one that Windows
// cannot hold. An empty text is a journal with nothing in it yet.
bool ParseJournal(const std::string& text, JournalContent& content);

// Whether a relative name stays inside the install folder and is a name that
// Windows keeps as given: not empty, no drive, no leading separator, no "."
// or ".." component, no empty component.
bool IsSafeRelativeTarget(const std::wstring& relative);
