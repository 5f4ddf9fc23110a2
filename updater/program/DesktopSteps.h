// The steps of the main program's restart as Windows runs them: the
// desktop's shell window and its process, a primary token duplicated from
// that process's, and CreateProcessWithTokenW with it.
#pragma once

#include <windows.h>

#include <string>

#include "base/Handles.h"
#include "program/MainProgramRestart.h"

class CDesktopSteps : public IDesktopSteps {
 public:
  // GetShellWindow's process: Explorer's on a desktop as the user has it.
  DWORD ShellProcess() override;
  // OpenProcess with the least access a token needs, OpenProcessToken, then
  // DuplicateTokenEx into a primary token with the access
  // CreateProcessWithTokenW asks for.
  bool TakeShellToken(DWORD process, DWORD& error) override;
  // Its session (TokenSessionId) and elevation (TokenElevation).
  bool ReadShellToken(ShellToken& token, DWORD& error) override;
  // ProcessIdToSessionId of this process.
  DWORD OwnSession() override;
  // CreateProcessWithTokenW with the token taken: the user's profile loaded
  // and the user's environment, the desktop inherited from this process.
  bool StartWithShellToken(const std::wstring& program, const std::wstring& commandLine, const std::wstring& folder,
                           DWORD& processId, DWORD& error) override;

 private:
  UniqueHandle m_token;
};
