#include "RegistrationJob.h"

#include "RegistrationCommand.h"

const wchar_t kProgId[] = L"Tavro.Interface";

namespace {

bool RunCommandToSuccess(const std::wstring& command, IRegistrationSteps& steps) {
  // Anything but an ended process with exit code 0 is a failure; the value
  // below is what stands for "no exit code read".
  DWORD exitCode = STILL_ACTIVE;
  return steps.RunHidden(nullptr, command, INFINITE, &exitCode) && exitCode == 0;
}

void RunRegsvr(const std::wstring& proxyPath, IRegistrationSteps& steps) {
  RegsvrCommand regsvr;
  if (!FormRegsvrCommand(steps.SystemDirectory(), proxyPath, regsvr)) return;
  steps.RunHidden(regsvr.application.c_str(), regsvr.commandLine, kRegsvrWaitMs, nullptr);
}

}  // namespace

RegistrationVerdict RunRegistrationJob(const RegistrationInput& input, IRegistrationView& view,
                                       IRegistrationSteps& steps) {
  const bool commandSucceeded = RunCommandToSuccess(input.command, steps);

  // Whatever the command did, the proxy library is registered too; its
  // outcome never enters the verdict.
  RunRegsvr(input.proxyPath, steps);

  RegistrationVerdict verdict = RegistrationVerdict::kNone;
  if (view.IsShown()) {
    const bool registered = commandSucceeded && steps.IsProgIdRegistered(kProgId);
    verdict = registered ? RegistrationVerdict::kSuccess : RegistrationVerdict::kFailure;
    view.ShowVerdict(verdict);
  }
  view.BringToFront();
  return verdict;
}
