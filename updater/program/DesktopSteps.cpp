#include "program/DesktopSteps.h"

DWORD CDesktopSteps::ShellProcess() {
  const HWND shell = ::GetShellWindow();
  DWORD process = 0;
  if (shell != nullptr) ::GetWindowThreadProcessId(shell, &process);
  return process;
}

bool CDesktopSteps::TakeShellToken(DWORD process, DWORD& error) {
  m_token.Reset();
  UniqueHandle shell(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
  HANDLE opened = nullptr;
  if (!shell || !::OpenProcessToken(shell.Get(), TOKEN_DUPLICATE | TOKEN_QUERY, &opened)) {
    error = ::GetLastError();
    return false;
  }
  UniqueHandle token(opened);
  // A token of our own, so that nothing the shell does to its own changes
  // what the new process gets.
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(token.Get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, nullptr,
                          SecurityImpersonation, TokenPrimary, &primary)) {
    error = ::GetLastError();
    return false;
  }
  m_token.Reset(primary);
  return true;
}

bool CDesktopSteps::ReadShellToken(ShellToken& token, DWORD& error) {
  DWORD session = 0, size = 0;
  TOKEN_ELEVATION elevation = {};
  if (!::GetTokenInformation(m_token.Get(), TokenSessionId, &session, sizeof(session), &size) ||
      !::GetTokenInformation(m_token.Get(), TokenElevation, &elevation, sizeof(elevation), &size)) {
    error = ::GetLastError();
    return false;
  }
  token.session = session;
  token.elevated = elevation.TokenIsElevated != 0;
  return true;
}

DWORD CDesktopSteps::OwnSession() {
  DWORD session = 0;
  // A session that cannot be read is none that a shell's token could match.
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return MAXDWORD;
  return session;
}

bool CDesktopSteps::StartWithShellToken(const std::wstring& program, const std::wstring& commandLine,
                                        const std::wstring& folder, DWORD& processId, DWORD& error) {
  // Written to by the call.
  std::wstring line = commandLine;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started = {};
  // The user's profile, so that Tavro's settings under HKEY_CURRENT_USER
  // are the user's as at a logon; no environment given, so that it gets the
  // user's and not this process's (an administrator's, when another account
  // elevated the updater).
  if (!::CreateProcessWithTokenW(m_token.Get(), LOGON_WITH_PROFILE, program.c_str(), &line[0], 0, nullptr,
                                 folder.c_str(), &startup, &started)) {
    error = ::GetLastError();
    return false;
  }
  UniqueHandle thread(started.hThread), process(started.hProcess);
  processId = started.dwProcessId;
  return true;
}
