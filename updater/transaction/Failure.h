// Why an update stopped: the step that failed, Windows' error and the file.
// One type for every failure of the update, from reading the package to
// deleting it, so that the log and the message tell each the same way.
#pragma once

#include <windows.h>

#include <string>

enum class Step {
  None,
  ReadItem,         // describing or reading an item of the package
  MakeFolder,       // making a folder of the package, or opening one on a target's way
  CreateStaged,     // creating the file a new file is written into
  Inflate,          // writing an item's data into it
  CopyBackup,       // copying the main program into the new backup
  Flush,            // making the staged files durable
  WriteJournal,     // writing or removing the journal
  Probe,            // looking at a target before it is touched
  Link,             // giving the old file a second name
  RenameAway,       // renaming the old file away
  RenameIntoPlace,  // moving the new file into place
  Undo,             // putting an old file back
  DeletePackage,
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
