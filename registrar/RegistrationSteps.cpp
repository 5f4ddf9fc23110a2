#include "RegistrationSteps.h"

#include <objbase.h>

#include "base/Handles.h"

bool RunHidden(LPCWSTR application, const std::wstring& commandLine, DWORD waitMs, DWORD* exitCode) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info = {};
  std::wstring writable = commandLine;  // CreateProcessW may write into it
  if (!::CreateProcessW(application, &writable[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return false;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  DWORD wait = ::WaitForSingleObject(process.Get(), waitMs);
  if (exitCode != nullptr && wait == WAIT_OBJECT_0) ::GetExitCodeProcess(process.Get(), exitCode);
  return true;
}

bool RunHiddenToSuccess(const std::wstring& commandLine) {
  // Anything but an ended process with exit code 0 is a failure; the value
  // below is what stands for "no exit code read".
  DWORD exitCode = STILL_ACTIVE;
  return RunHidden(nullptr, commandLine, INFINITE, &exitCode) && exitCode == 0;
}

bool SystemRegsvrCommand(const std::wstring& proxyPath, RegsvrCommand& command) {
  wchar_t directory[MAX_PATH] = {};
  UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  return FormRegsvrCommand(std::wstring(directory, length), proxyPath, command);
}

bool IsProgIdRegistered(LPCWSTR progId) {
  ScopedCoInitialize com;
  // S_FALSE would mean someone initialised COM on this thread before us: not
  // the apartment this lookup is meant for, so it counts as a failure.
  if (com.Result() != S_OK) return false;
  CLSID clsid;
  return SUCCEEDED(::CLSIDFromProgID(progId, &clsid));
}
