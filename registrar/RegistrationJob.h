// What the registration job works with, owned jointly by the window and the
// worker thread. The window may close, and the process may begin to end,
// while the worker is still waiting for a child process: the worker then
// keeps this object alive by itself and no longer talks to the window. It
// talks to the window only through its handle and synchronous messages.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

enum RegistrationVerdict {
  kVerdictNone,     // not worked out (no job, or the window went first)
  kVerdictSuccess,  // the command ended with 0 and the ProgID resolves
  kVerdictFailure,
};

class CRegistrationJob {
 public:
  // The job is busy from the moment it exists, so that OK cannot close the
  // window in the moment before the worker thread starts running.
  CRegistrationJob(HWND hWnd, std::wstring command, std::wstring proxyPath, BOOL bChinese);
  CRegistrationJob(const CRegistrationJob&) = delete;
  CRegistrationJob& operator=(const CRegistrationJob&) = delete;

  const std::wstring& Command() const { return m_strCommand; }
  const std::wstring& ProxyPath() const { return m_strProxyPath; }
  BOOL IsChinese() const { return m_bChinese; }

  BOOL IsBusy() const { return m_bBusy.load(); }
  void SetBusy(BOOL bBusy) { m_bBusy.store(bBusy); }
  RegistrationVerdict GetVerdict() const { return m_nVerdict.load(); }

  // Worker thread. The window's status line, or null when the window is gone.
  HWND FindStatusLine() const;
  // Records the verdict and writes its text into the status line.
  void ShowVerdict(HWND hStatusLine, RegistrationVerdict verdict);
  void BringWindowToFront() const;

  // User-interface thread: the window is going away; nothing is sent to it
  // from now on.
  void DetachWindow() { m_hWnd.store(nullptr); }

 private:
  HWND LiveWindow() const;

  std::atomic<HWND> m_hWnd;
  const std::wstring m_strCommand;
  const std::wstring m_strProxyPath;
  const BOOL m_bChinese;
  std::atomic<BOOL> m_bBusy{TRUE};
  std::atomic<RegistrationVerdict> m_nVerdict{kVerdictNone};
};
