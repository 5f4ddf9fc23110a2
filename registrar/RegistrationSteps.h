// The steps of the registration job as Windows runs them: a child process
// started hidden and waited for, two paths compared by their files'
// identities, the system directory, and COM asked for a ProgID.
#pragma once

#include <windows.h>

#include <string>

#include "RegistrationJob.h"

class CRegistrationSteps : public IRegistrationSteps {
 public:
  // The application by its path, never searched for; no window shown, no
  // handles inherited, our own environment and current directory.
  ChildRun RunHidden(const std::wstring& application, const std::wstring& commandLine, DWORD waitMs) override;
  // IsSameFileOnDisk: volume serial number and file index.
  bool IsSameFile(const std::wstring& a, const std::wstring& b) override;
  std::wstring SystemDirectory() override;
  // Initialises COM on this thread for the lookup; it must be the first
  // initialisation here. When it is not, the result is COM's own answer to
  // that: CO_E_ALREADYINITIALIZED, or RPC_E_CHANGED_MODE for an apartment of
  // the other kind.
  HRESULT LookUpProgId(const wchar_t* progId) override;
};
