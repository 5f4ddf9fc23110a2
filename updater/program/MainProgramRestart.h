// Tavro started again once its update is over, so that the user does not
// have to find it and start it by hand: when that is due, and how it is
// started. The updater runs elevated, and a Tavro started with its token
// would run as an administrator with every download and plug-in it opens;
// so Tavro is started only with the token of the desktop's own shell, the
// user's, and not at all where that token cannot be had or is elevated
// itself. There is no fallback.
//
// The judgement and the order of the steps are plain functions; Windows'
// side of the steps is behind IDesktopSteps (DesktopSteps.h has the real
// one).
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "job/UpdateEvents.h"
#include "job/UpdateRequest.h"

// How a run that reached the window ended, as far as the restart goes.
struct RunEnd {
  bool restartWanted = true;  // the command line did not turn it off
  bool notified = false;      // WM_UPDATER_NOTIFY went out, answered in time or not
  bool ended = false;         // the main program's process was seen to end after it
  int exitCode = 0;
};

// What the run saw of the main program, taken from the job's own reports as
// they pass: the notify step's on the user-interface thread, the wait's on
// the worker. Read once the window has closed.
class CMainProgramWatch {
 public:
  void Note(const UpdateEvent& event);
  RunEnd EndOfRun(bool restartWanted, int exitCode) const;

 private:
  std::atomic<bool> m_notified{false};
  std::atomic<bool> m_ended{false};
};

enum class RestartVerdict {
  Started,
  // Not due.
  TurnedOff,       // "--no-restart" after the window handle
  NotNotified,     // Tavro was never asked to end
  NotSeenToEnd,    // still running at the end of the wait, or its process could not be watched
  NoWholeVersion,  // the run ends without one whole version in the install folder (exit code 5 or 8)
  // Due, but the desktop's user cannot be had.
  NoShell,        // the desktop has no shell window
  ShellRefused,   // the shell's process or its token could not be opened or read (error)
  OtherSession,   // the shell runs in another Windows session than the updater
  ShellElevated,  // the shell's token is elevated: what it starts would be too
  NotStarted,     // CreateProcessWithTokenW failed (error)
};

// Whether Tavro is due to start again: Started when it is, else why not.
// Due only after a run that asked Tavro to end, saw it end, and leaves one
// whole version in the install folder: 0, 3 and 6, and the refusals after
// the notify (2, 9, 12).
RestartVerdict JudgeRestart(const RunEnd& end);

// What the shell's token says about the user it stands for.
struct ShellToken {
  DWORD session = 0;
  bool elevated = true;
};

// Windows' side of the start, one step at a time; each failing step keeps
// Windows' error.
class IDesktopSteps {
 public:
  // The process of the shell's desktop window (GetShellWindow); 0 when
  // there is none.
  virtual DWORD ShellProcess() = 0;
  // Takes a primary token duplicated from that process's own.
  virtual bool TakeShellToken(DWORD process, DWORD& error) = 0;
  // What the token taken says.
  virtual bool ReadShellToken(ShellToken& token, DWORD& error) = 0;
  // The Windows session this process runs in.
  virtual DWORD OwnSession() = 0;
  // Starts program with exactly commandLine, in folder, with the token
  // taken; the new process's id. Nothing waits for it.
  virtual bool StartWithShellToken(const std::wstring& program, const std::wstring& commandLine,
                                   const std::wstring& folder, DWORD& processId, DWORD& error) = 0;

 protected:
  ~IDesktopSteps() = default;
};

struct RestartResult {
  RestartVerdict verdict = RestartVerdict::NotNotified;
  std::wstring program;    // the main program, started by this path
  std::wstring folder;     // its current directory
  DWORD processId = 0;     // Started: the new process
  DWORD shellProcess = 0;  // from ShellRefused on: the shell's process
  DWORD shellSession = 0;  // OtherSession: the shell's session ...
  DWORD ownSession = 0;    // ... and the updater's
  DWORD error = 0;         // ShellRefused, NotStarted: Windows' error
  int exitCode = 0;        // NoWholeVersion: the run's exit code
};

// The restart after a run that reached the window: judged, and when due,
// request's main program started through steps, with no arguments and its
// install folder as the current directory.
RestartResult RestartMainProgram(const RunEnd& end, const UpdateRequest& request, IDesktopSteps& steps);

// The log's line for it: what was started, how, and its process id, or why
// nothing was.
std::wstring DescribeRestart(const RestartResult& result);
