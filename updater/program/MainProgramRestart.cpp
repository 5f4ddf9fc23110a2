#include "program/MainProgramRestart.h"

#include "base/PathText.h"
#include "job/UpdateJob.h"

namespace {

// Whether the install folder holds one version whole after a run that ends
// with this code: the new one (0, 6), or the old one untouched or put back
// (3; 2, 9 and 12 refused after the notify). Not after 5, where there is no
// Tavro.exe to start, nor after 8, where old and new files are mixed until
// the next start finishes the commit.
bool LeavesAWholeVersion(int exitCode) {
  switch (exitCode) {
    case kExitUpdated:
    case kExitPackageKept:
    case kExitNotApplied:
    case kExitPackageUnreadable:
    case kExitReleaseRefused:
    case kExitNeedsFullPackage:
      return true;
    default:
      return false;
  }
}

std::wstring WithWindowsWords(DWORD error) {
  std::wstring text = L"error " + std::to_wstring(error);
  const std::wstring words = WindowsErrorText(error);
  return words.empty() ? text : text + L": " + words;
}

}  // namespace

void CMainProgramWatch::Note(const UpdateEvent& event) {
  switch (event.kind) {
    case UpdateEventKind::NotifySent:
    case UpdateEventKind::NotifyTimedOut:
      m_notified = true;
      break;
    case UpdateEventKind::MainProgramEnded:
      m_ended = true;
      break;
    default:
      break;
  }
}

RunEnd CMainProgramWatch::EndOfRun(bool restartWanted, int exitCode) const {
  RunEnd end;
  end.restartWanted = restartWanted;
  end.notified = m_notified;
  end.ended = m_ended;
  end.exitCode = exitCode;
  return end;
}

RestartVerdict JudgeRestart(const RunEnd& end) {
  if (!end.restartWanted) return RestartVerdict::TurnedOff;
  // A Tavro that was never asked to end is still running, or never ran.
  if (!end.notified) return RestartVerdict::NotNotified;
  // One still running would meet a second of itself.
  if (!end.ended) return RestartVerdict::NotSeenToEnd;
  if (!LeavesAWholeVersion(end.exitCode)) return RestartVerdict::NoWholeVersion;
  return RestartVerdict::Started;
}

RestartResult RestartMainProgram(const RunEnd& end, const UpdateRequest& request, IDesktopSteps& steps) {
  RestartResult result;
  result.program = request.mainExePath;
  result.folder = request.installDir;
  result.exitCode = end.exitCode;
  result.verdict = JudgeRestart(end);
  if (result.verdict != RestartVerdict::Started) return result;

  result.shellProcess = steps.ShellProcess();
  if (result.shellProcess == 0) {
    result.verdict = RestartVerdict::NoShell;
    return result;
  }
  ShellToken token;
  if (!steps.TakeShellToken(result.shellProcess, result.error) || !steps.ReadShellToken(token, result.error)) {
    result.verdict = RestartVerdict::ShellRefused;
    return result;
  }
  // The new process would run in the updater's session with a token of
  // another's: a desktop that is not the one the user sees.
  result.shellSession = token.session;
  result.ownSession = steps.OwnSession();
  if (result.shellSession != result.ownSession) {
    result.verdict = RestartVerdict::OtherSession;
    return result;
  }
  // A shell that runs elevated (no UAC, or a shell started as an
  // administrator) would hand its elevation on to Tavro.
  if (token.elevated) {
    result.verdict = RestartVerdict::ShellElevated;
    return result;
  }
  // The program's own path quoted and nothing else: Tavro as the user
  // starts it, with no arguments.
  if (!steps.StartWithShellToken(result.program, L"\"" + result.program + L"\"", result.folder, result.processId,
                                 result.error)) {
    result.verdict = RestartVerdict::NotStarted;
  }
  return result;
}

std::wstring DescribeRestart(const RestartResult& r) {
  const std::wstring notStarted = L"main program not started again: ";
  const std::wstring shell = L"the shell's process " + std::to_wstring(r.shellProcess);
  switch (r.verdict) {
    case RestartVerdict::Started:
      return L"main program started again: " + r.program + L", process " + std::to_wstring(r.processId) +
             L", as the desktop's user (CreateProcessWithTokenW with the token of " + shell + L"), in " + r.folder;
    case RestartVerdict::TurnedOff:
      return notStarted + L"--no-restart was given";
    case RestartVerdict::NotNotified:
      return notStarted + L"it was not asked to end";
    case RestartVerdict::NotSeenToEnd:
      return notStarted + L"it was not seen to end after the notify";
    case RestartVerdict::NoWholeVersion:
      return notStarted + L"the install folder holds no whole version (exit code " + std::to_wstring(r.exitCode) + L")";
    case RestartVerdict::NoShell:
      return notStarted + L"the desktop has no shell window, so no user to start it as";
    case RestartVerdict::ShellRefused:
      return notStarted + shell + L" or its token could not be opened or read (" + WithWindowsWords(r.error) + L")";
    case RestartVerdict::OtherSession:
      return notStarted + shell + L" runs in session " + std::to_wstring(r.shellSession) + L", the updater in " +
             std::to_wstring(r.ownSession);
    case RestartVerdict::ShellElevated:
      return notStarted + shell + L" runs elevated, and the main program is never started elevated";
    case RestartVerdict::NotStarted:
      return notStarted + L"CreateProcessWithTokenW failed (" + WithWindowsWords(r.error) + L")";
  }
  return std::wstring();
}
