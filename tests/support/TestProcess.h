// A program started by a test. The process is killed when the object goes
// away while it still runs, so a failing test leaves nothing behind.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/Handles.h"

class TestProcess {
 public:
  TestProcess() = default;
  ~TestProcess();
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  // Runs exePath with the command line "exePath" arguments (the program's own
  // path quoted, a space, then arguments as given). workDir empty: the test's own.
  bool Start(const std::wstring& exePath, const std::wstring& arguments, const std::wstring& workDir = L"");
  // Runs exePath with exactly commandLine (its own token included), for tests
  // of how a program reads its command line.
  bool StartRaw(const std::wstring& exePath, const std::wstring& commandLine, const std::wstring& workDir = L"");
  // The next start's standard output goes to a new file at path (its
  // standard error and input stay unset).
  void SendOutputTo(const std::wstring& path) { m_outputPath = path; }
  // Takes over a process that another program started (known by its id), to
  // wait for it, read its exit code and kill it if the test ends first.
  bool Attach(DWORD pid);

  // TRUE when the process has ended within timeoutMs.
  bool WaitForExit(DWORD timeoutMs) const;
  bool IsRunning() const;
  // The exit code, or STILL_ACTIVE (259) while it runs.
  DWORD ExitCode() const;
  // Ends the process (exit code 1) and waits for it to be gone.
  void Kill();

  DWORD Pid() const { return m_pid; }
  HANDLE Handle() const { return m_process.Get(); }

 private:
  UniqueHandle m_process;
  DWORD m_pid = 0;
  std::wstring m_outputPath;
};

// The processes that pid started and that still run.
std::vector<DWORD> ChildProcesses(DWORD pid);
// Ends the process pid; TRUE when it has gone within 10 s.
bool EndProcess(DWORD pid);

// arg in double quotes (our programs take quoted arguments verbatim).
std::wstring Quote(const std::wstring& arg);
