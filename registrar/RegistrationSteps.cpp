#include "RegistrationSteps.h"

#include <objbase.h>

#include "base/Handles.h"

bool CRegistrationSteps::RunHidden(const wchar_t* application, const std::wstring& commandLine, DWORD waitMs,
                                   DWORD* exitCode) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info = {};
  std::wstring writable = commandLine;  // CreateProcessW may write into it
  if (!::CreateProcessW(application, &writable[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return false;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  DWORD wait = ::WaitForSingleObject(process.Get(), waitMs);
  if (exitCode != nullptr && wait == WAIT_OBJECT_0) ::GetExitCodeProcess(process.Get(), exitCode);
  return true;
}

std::wstring CRegistrationSteps::SystemDirectory() {
  wchar_t directory[MAX_PATH] = {};
  UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return std::wstring(directory, length);
}

bool CRegistrationSteps::IsProgIdRegistered(const wchar_t* progId) {
  ScopedCoInitialize com;
  // S_FALSE would mean someone initialised COM on this thread before us: not
  // the apartment this lookup is meant for, so it counts as a failure.
  if (com.Result() != S_OK) return false;
  CLSID clsid;
  return SUCCEEDED(::CLSIDFromProgID(progId, &clsid));
}
