#include "RegistrationSteps.h"

#include <objbase.h>

#include "base/FileIdentity.h"
#include "base/Handles.h"

ChildRun CRegistrationSteps::RunHidden(const std::wstring& application, const std::wstring& commandLine, DWORD waitMs) {
  ChildRun run;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info = {};
  std::wstring writable = commandLine;  // CreateProcessW may write into it
  // With the application named, the command line is only what the child
  // reads as its own; Windows takes no program from it.
  if (!::CreateProcessW(application.c_str(), &writable[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    run.error = ::GetLastError();
    return run;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  run.outcome = ChildOutcome::NotEnded;
  const DWORD wait = ::WaitForSingleObject(process.Get(), waitMs);
  if (wait == WAIT_TIMEOUT) {
    run.error = WAIT_TIMEOUT;
    return run;
  }
  DWORD exitCode = 0;
  if (wait != WAIT_OBJECT_0 || !::GetExitCodeProcess(process.Get(), &exitCode)) {
    run.error = ::GetLastError();
    return run;
  }
  run.outcome = ChildOutcome::Ended;
  run.exitCode = exitCode;
  return run;
}

bool CRegistrationSteps::IsSameFile(const std::wstring& a, const std::wstring& b) { return IsSameFileOnDisk(a, b); }

std::wstring CRegistrationSteps::SystemDirectory() {
  wchar_t directory[MAX_PATH] = {};
  UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return std::wstring(directory, length);
}

HRESULT CRegistrationSteps::LookUpProgId(const wchar_t* progId) {
  ScopedCoInitialize com;
  // S_FALSE would mean someone initialised COM on this thread before us: not
  // the apartment this lookup is meant for, so it counts as a failure.
  if (com.Result() != S_OK) return FAILED(com.Result()) ? com.Result() : CO_E_ALREADYINITIALIZED;
  CLSID clsid;
  return ::CLSIDFromProgID(progId, &clsid);
}
