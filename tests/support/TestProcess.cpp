/*
 * Starts or adopts a process and keeps its handle, through which the waits, the exit code and the
 * kill all go. Start quotes the path and leaves the launch to StartRaw; Attach fills the same
 * handle from an id. StartRaw and Attach refuse while the current process runs, so one object
 * follows one process at a time. ChildProcesses and EndProcess work from ids alone.
 */
#include "tests/support/TestProcess.h"

#include <tlhelp32.h>

#include <cstdio>

TestProcess::~TestProcess() {
  if (IsRunning()) Kill();
}

bool TestProcess::Start(const std::wstring& exePath, const std::wstring& arguments, const std::wstring& workDir) {
  std::wstring commandLine = Quote(exePath);
  if (!arguments.empty()) commandLine += L" " + arguments;
  return StartRaw(exePath, commandLine, workDir);
}

bool TestProcess::StartRaw(const std::wstring& exePath, const std::wstring& commandLine, const std::wstring& workDir) {
  if (IsRunning()) return false;
  // CreateProcessW may write into its command line, so it gets a mutable copy with its own
  // terminator.
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  UniqueHandle output;
  if (!m_outputPath.empty()) {
    // The handle must be inheritable, or the child could not write through it; CreateProcessW
    // below turns inheritance on only when there is such a file.
    SECURITY_ATTRIBUTES inherited = {sizeof(inherited), nullptr, TRUE};
    output.Reset(
        ::CreateFileW(m_outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS, 0, nullptr));
    if (!output) return false;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = output.Get();
    // Used up here, so a later start writes to no file unless SendOutputTo is called again.
    m_outputPath.clear();
  }
  PROCESS_INFORMATION pi{};
  // Under a heavy load Wine now and then fails a start that works at once
  // when tried again; the error is shown, and the start tried twice more.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(exePath.c_str(), line.data(), nullptr, nullptr, output.IsValid(), 0, nullptr,
                         workDir.empty() ? nullptr : workDir.c_str(), &si, &pi))
      break;
    const DWORD error = ::GetLastError();
    std::fprintf(stderr, "TestProcess: starting %ls failed, error %lu (attempt %d)\n", exePath.c_str(),
                 static_cast<unsigned long>(error), attempt);
    // A missing file or folder ends the attempts at once; other errors get three, with 500 ms
    // between them.
    if (attempt == 3 || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    ::Sleep(500);
  }
  UniqueHandle(pi.hThread).Reset();
  m_process.Reset(pi.hProcess);
  m_pid = pi.dwProcessId;
  return true;
}

bool TestProcess::Attach(DWORD pid) {
  if (IsRunning()) return false;
  // One right for each later use: waiting, reading the exit code, killing.
  m_process.Reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid));
  m_pid = pid;
  return m_process.IsValid();
}

bool TestProcess::WaitForExit(DWORD timeoutMs) const {
  return m_process && ::WaitForSingleObject(m_process.Get(), timeoutMs) == WAIT_OBJECT_0;
}

bool TestProcess::IsRunning() const { return m_process && !WaitForExit(0); }

DWORD TestProcess::ExitCode() const {
  DWORD code = STILL_ACTIVE;
  if (m_process) ::GetExitCodeProcess(m_process.Get(), &code);
  return code;
}

// TerminateProcess only sets the end going, so a wait of up to 10 s follows it.
void TestProcess::Kill() {
  if (!m_process) return;
  ::TerminateProcess(m_process.Get(), 1);
  ::WaitForSingleObject(m_process.Get(), 10000);
}

std::vector<DWORD> ChildProcesses(DWORD pid) {
  std::vector<DWORD> children;
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return children;
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless the size is set.
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more; more = ::Process32NextW(snapshot.Get(), &entry)) {
    if (entry.th32ParentProcessID == pid) children.push_back(entry.th32ProcessID);
  }
  return children;
}

bool EndProcess(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return false;
  ::TerminateProcess(process.Get(), 0);
  return ::WaitForSingleObject(process.Get(), 10000) == WAIT_OBJECT_0;
}

std::wstring Quote(const std::wstring& arg) { return L"\"" + arg + L"\""; }
