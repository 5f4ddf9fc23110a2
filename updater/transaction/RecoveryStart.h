// The recovery Windows starts by itself while a commit is under way: should
// the updater be killed or the machine go down in the middle of a commit,
// the updater's recovery runs when an administrator next logs on, and
// finishes or undoes the commit without the package and without the main
// program.
//
// It is an entry of HKLM\Software\Microsoft\Windows\CurrentVersion\RunOnce
// (the 64-bit view on 64-bit Windows), which Windows runs, elevated, when a
// member of the Administrators group next logs on, and waits for. Its name
// begins with "!", so that Windows removes it only after the command has
// run: a machine that goes down while the recovery runs runs it again. The
// command names the updater by the install folder's final path.
//
// An install folder has two names for its entry, so that a recovery that
// Windows started, and that could not finish, leaves one that survives its
// end: Windows removes the one it ran once that has ended, and the recovery
// writes the other when it begins.
#pragma once

#include <windows.h>

#include <string>

#include "base/Handles.h"
#include "transaction/Item.h"

// The entry's names for one install folder: "!TavroUpdate recovery", a
// number of the folder's final path, and for the second " again".
std::wstring RecoveryStartName(const std::wstring& installDir, bool again = false);

// The recovery command for a program: its path in quotes and "--recover".
std::wstring RecoveryCommand(const std::wstring& program);

// Makes an entry with command (at most 260 characters, as Windows takes):
// the first name when it is free, else the second, so that an entry Windows
// removes after the run that reads it leaves the other. ERROR_SUCCESS, or
// why not.
DWORD RegisterRecoveryStart(const std::wstring& installDir, const std::wstring& command);
// Gives every entry of the folder's the command (one is made where there is
// none): while the updater's own file is replaced, the entries name a copy.
DWORD PointRecoveryStart(const std::wstring& installDir, const std::wstring& command);
// Removes both; true when there was one.
bool RemoveRecoveryStart(const std::wstring& installDir);
// The command of the first entry there is, or empty when there is none.
std::wstring RegisteredRecoveryStart(const std::wstring& installDir);

// The entry as an item of the commit: made before the first file moves,
// removed once the folder is whole (the transaction sequences it around the
// others). Nothing of it is on the disk, so a recovery makes its own.
class CRecoveryStart {
 public:
  CRecoveryStart(std::wstring installDir, std::wstring program)
      : m_installDir(std::move(installDir)), m_program(std::move(program)) {}
  // Untouched -> Registered: the entry names the updater. A start that
  // cannot be made is reported, and the commit goes on without it.
  void Register(ITransactionEvents& events);
  // Registered -> Untouched (or Finished): the folder is whole again.
  void Remove(ITransactionEvents& events);
  const std::wstring& Program() const { return m_program; }

 private:
  std::wstring m_installDir;
  std::wstring m_program;
  bool m_registered = false;
};

// The updater's copy in the install folder: an item of a commit that replaces
// TavroUpdate.exe, which the recovery start names. That file is the running
// program, which cannot be replaced in place: its name is free between the
// two renames of its change. For that while, and until the commit is done,
// the recovery start names the copy (~tavXXXXXXXX.exe), a second name of the
// updater where the volume keeps them, else a copy of its bytes.
//
//   state      the copy   the recovery start names   how it is left
//   Untouched  -          TavroUpdate.exe            Link (or copy) TavroUpdate.exe -> the copy
//   Made       there      the copy                   Finish: the copy goes; back: the start names
//                                                    TavroUpdate.exe again, the copy goes
//   Finished   -          (removed with the journal)
class CProgramCopy : public CItem {
 public:
  CProgramCopy(DWORD number, std::wstring programName);

  DWORD Number() const { return m_number; }
  std::wstring CopyName() const;

  const std::wstring& Relative() const override { return m_programName; }
  bool IsDone() const override { return m_state != State::Untouched; }
  bool IsUndone() const override { return m_state != State::Made; }
  DWORD StepForward(ItemContext& context, Step& step) override;
  DWORD StepBack(ItemContext& context, Step& step) override;
  void Finish(ItemContext& context) override;
  void Discard(ItemContext& context) override;
  void ReadState(ItemContext& context, Direction direction) override;

 private:
  enum class State { Untouched, Made, Finished };
  DWORD CopyBytes(ItemContext& context, HANDLE program);

  DWORD m_number;
  std::wstring m_programName;  // "TavroUpdate.exe", in the install folder
  State m_state = State::Untouched;
};
