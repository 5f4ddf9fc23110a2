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
  bool RunHidden(const wchar_t* application, const std::wstring& commandLine, DWORD waitMs, DWORD* exitCode) override;
  std::wstring SystemDirectory() override;
  // Initialises COM on this thread for the lookup; it must be the first
  // initialisation here.
  bool IsProgIdRegistered(const wchar_t* progId) override;
};
