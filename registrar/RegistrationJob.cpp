#include "RegistrationJob.h"

#include <cwchar>

#include "RegistrationCommand.h"

const wchar_t kProgId[] = L"Tavro.Interface";

namespace {

// The kinds a child's end is noted under.
struct ChildEndKinds {
  RegistrationEventKind notStarted;
  RegistrationEventKind ended;
  RegistrationEventKind notEnded;
};

constexpr ChildEndKinds kCommandEnd = {RegistrationEventKind::CommandNotStarted, RegistrationEventKind::CommandEnded,
                                       RegistrationEventKind::CommandNotEnded};
constexpr ChildEndKinds kRegsvrEnd = {RegistrationEventKind::RegsvrNotStarted, RegistrationEventKind::RegsvrEnded,
                                      RegistrationEventKind::RegsvrNotEnded};

RegistrationEvent EndOf(const ChildRun& run, const ChildEndKinds& kinds) {
  switch (run.outcome) {
    case ChildOutcome::NotStarted:
      return {kinds.notStarted, {}, 0, run.error};
    case ChildOutcome::Ended:
      return {kinds.ended, {}, run.exitCode};
    case ChildOutcome::NotEnded:
      break;
  }
  return {kinds.notEnded, {}, 0, run.error};
}

bool RunCommandToSuccess(const std::wstring& application, const std::wstring& command, IRegistrationView& view,
                         IRegistrationSteps& steps) {
  view.Note({RegistrationEventKind::CommandStarting, command});
  const ChildRun run = steps.RunHidden(application, command, INFINITE);
  view.Note(EndOf(run, kCommandEnd));
  // Anything but an ended process with exit code 0 is a failure.
  return run.outcome == ChildOutcome::Ended && run.exitCode == 0;
}

void RunRegsvr(const std::wstring& proxyPath, IRegistrationView& view, IRegistrationSteps& steps) {
  RegsvrCommand regsvr;
  if (!FormRegsvrCommand(steps.SystemDirectory(), proxyPath, regsvr)) {
    view.Note({RegistrationEventKind::RegsvrSkipped});
    return;
  }
  view.Note({RegistrationEventKind::RegsvrStarting, regsvr.commandLine});
  view.Note(EndOf(steps.RunHidden(regsvr.application, regsvr.commandLine, kRegsvrWaitMs), kRegsvrEnd));
}

// The verdict on record before the window shows it: once the window shows a
// verdict, the record is complete. Last the window comes to the front.
void ConcludeWith(RegistrationVerdict verdict, const CommandApplication& command, IRegistrationView& view) {
  view.Note({RegistrationEventKind::Verdict, {}, static_cast<DWORD>(verdict)});
  if (verdict != RegistrationVerdict::None) {
    if (command.application.empty()) {
      view.ShowRefusal(command.program);
    } else {
      view.ShowVerdict(verdict);
    }
  }
  view.BringToFront();
}

std::wstring ErrorText(DWORD error) { return L"error " + std::to_wstring(error); }

std::wstring ExitCodeText(DWORD exitCode) { return L"exit code " + std::to_wstring(exitCode); }

std::wstring HresultText(DWORD hr) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// A child that did not end within its wait (waitMs, INFINITE: none): still
// running, or its end unseen.
std::wstring NotEndedText(const wchar_t* child, DWORD waitMs, DWORD error) {
  if (error != WAIT_TIMEOUT) return std::wstring(child) + L" not seen to end: " + ErrorText(error);
  const std::wstring after = waitMs == INFINITE ? L"" : L" after " + std::to_wstring(waitMs) + L" ms";
  return std::wstring(child) + L" still running" + after + L"; not waited for any longer";
}

}  // namespace

std::wstring FormatRegistrationEvent(const RegistrationEvent& event) {
  switch (event.kind) {
    case RegistrationEventKind::CommandRefused:
      return L"command refused: \"" + event.text + L"\" is not the Tavro.exe beside the registrar; nothing was run";
    case RegistrationEventKind::CommandStarting:
      return L"command: " + event.text;
    case RegistrationEventKind::CommandNotStarted:
      return L"command not started: " + ErrorText(event.error);
    case RegistrationEventKind::CommandEnded:
      return L"command ended: " + ExitCodeText(event.code);
    case RegistrationEventKind::CommandNotEnded:
      return NotEndedText(L"command", INFINITE, event.error);
    case RegistrationEventKind::RegsvrSkipped:
      return L"regsvr32 skipped: the system directory could not be read";
    case RegistrationEventKind::RegsvrStarting:
      return L"regsvr32: " + event.text;
    case RegistrationEventKind::RegsvrNotStarted:
      return L"regsvr32 not started: " + ErrorText(event.error);
    case RegistrationEventKind::RegsvrEnded:
      return L"regsvr32 ended: " + ExitCodeText(event.code);
    case RegistrationEventKind::RegsvrNotEnded:
      return NotEndedText(L"regsvr32", kRegsvrWaitMs, event.error);
    case RegistrationEventKind::ProgIdLookedUp:
      return L"ProgID " + event.text +
             (SUCCEEDED(static_cast<HRESULT>(event.code)) ? L": resolved (" : L": not resolved (") +
             HresultText(event.code) + L")";
    case RegistrationEventKind::Verdict:
      if (event.code == static_cast<DWORD>(RegistrationVerdict::Success)) return L"verdict: success";
      if (event.code == static_cast<DWORD>(RegistrationVerdict::Failure)) return L"verdict: failure";
      return L"no verdict: the window had closed";
  }
  return L"event " + std::to_wstring(static_cast<int>(event.kind));
}

RegistrationVerdict RunRegistrationJob(const RegistrationInput& input, IRegistrationView& view,
                                       IRegistrationSteps& steps) {
  const CommandApplication command =
      ApplicationForCommand(input.command, input.mainExePath,
                            [&steps](const std::wstring& a, const std::wstring& b) { return steps.IsSameFile(a, b); });
  if (command.application.empty()) {
    // Whoever started the registrar wrote the command; the registrar runs
    // elevated. Nothing of the registration runs for it.
    view.Note({RegistrationEventKind::CommandRefused, command.program});
    const RegistrationVerdict verdict = view.IsShown() ? RegistrationVerdict::Failure : RegistrationVerdict::None;
    ConcludeWith(verdict, command, view);
    return verdict;
  }

  const bool commandSucceeded = RunCommandToSuccess(command.application, input.command, view, steps);

  // Whatever the command did, the proxy library is registered too; its
  // outcome never enters the verdict.
  RunRegsvr(input.proxyPath, view, steps);

  RegistrationVerdict verdict = RegistrationVerdict::None;
  if (view.IsShown()) {
    bool registered = false;
    if (commandSucceeded) {
      const HRESULT hr = steps.LookUpProgId(kProgId);
      view.Note({RegistrationEventKind::ProgIdLookedUp, kProgId, static_cast<DWORD>(hr)});
      registered = SUCCEEDED(hr);
    }
    verdict = registered ? RegistrationVerdict::Success : RegistrationVerdict::Failure;
  }
  ConcludeWith(verdict, command, view);
  return verdict;
}
