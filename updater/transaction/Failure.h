// Why an update stopped: the step that failed, Windows' error and the file.
// One type for every failure of the update, from reading the package to the
// last rename, so that the log and the message tell each the same way.
#pragma once

#include <windows.h>

#include <string>

enum class Step {
  None,
  ReadItem,         // describing or reading an item of the package
  CheckName,        // an item's target name, refused before anything is made (too long, not one Windows keeps)
  OpenFolder,       // opening the install folder or a folder on a target's way
  MakeFolder,       // making a folder of the package
  CreateStaged,     // creating the file a new file is written into
  Inflate,          // writing an item's data into it
  CopyBackup,       // copying the main program into the new backup
  FinishStaged,     // giving the new file its times and attributes
  Flush,            // making the staged files durable
  WriteJournal,     // creating the journal or writing a line to it
  ReadJournal,      // opening or reading a killed run's journal
  ReadRecord,       // reading the installed release record
  OpenTarget,       // opening a target, or its new file, before either is touched
  Link,             // giving the old file a second name
  RenameAway,       // renaming the old file away
  RenameIntoPlace,  // moving the new file into place
  CopyProgram,      // making the updater's copy for the recovery start
  Undo,             // putting an old file back
};

// The step in a few words of English, for the log: "rename into place".
const wchar_t* StepName(Step step);

struct Failure {
  Step step = Step::None;
  DWORD error = ERROR_SUCCESS;
  std::wstring file;  // relative to the install folder, backslashes

  bool Failed() const { return step != Step::None; }
};

// The log's words for a failure: "rename into place: lib\a.dll (error 32:
// The process cannot access the file...)".
std::wstring DescribeFailure(const Failure& failure);

// Whether a Windows error is one of a file that another process holds for
// now, or of a state that passes: such a file is waited for.
bool IsInUseError(DWORD error);
