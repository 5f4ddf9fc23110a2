// The steps of the registration job as Windows runs them: a child process
// started hidden and waited for, the system directory, and COM asked for a
// ProgID.
#pragma once

#include <windows.h>

#include <string>

#include "RegistrationJob.h"

class CRegistrationSteps : public IRegistrationSteps {
 public:
  // No window shown, no handles inherited, our own environment and current
  // directory.
  ChildRun RunHidden(const wchar_t* application, const std::wstring& commandLine, DWORD waitMs) override;
  std::wstring SystemDirectory() override;
  // Initialises COM on this thread for the lookup; it must be the first
  // initialisation here. When it is not, the result is COM's own answer to
  // that: CO_E_ALREADYINITIALIZED, or RPC_E_CHANGED_MODE for an apartment of
  // the other kind.
  HRESULT LookUpProgId(const wchar_t* progId) override;
};
