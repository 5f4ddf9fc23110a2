// A worker thread running one function. With m_bAutoDelete (the default) the
// object deletes itself, and closes its thread handle, when the function has
// returned: nobody needs to wait for it or free it.
#pragma once

#include <windows.h>

typedef UINT (*AFX_THREADPROC)(LPVOID);

class CWinThread {
 public:
  CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam);
  virtual ~CWinThread();
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  // Starts the thread (suspended when dwCreateFlags has CREATE_SUSPENDED).
  BOOL CreateThread(DWORD dwCreateFlags = 0, UINT nStackSize = 0,
                    LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
  DWORD ResumeThread() const;
  DWORD SuspendThread() const;
  BOOL SetThreadPriority(int nPriority) const;
  int GetThreadPriority() const;

  operator HANDLE() const { return m_hThread; }  // NOLINT

  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;
  BOOL m_bAutoDelete = TRUE;

 private:
  static unsigned __stdcall ThreadEntry(void* pThis);

  AFX_THREADPROC m_pfnThreadProc;
  LPVOID m_pThreadParams;
};

// Starts pfnThreadProc(pParam) on a new thread. Returns the thread object, or
// nullptr when the thread cannot be started. Unless CREATE_SUSPENDED is given
// the thread runs at once and the object may be gone by the time this returns:
// keep the pointer for identification only.
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = THREAD_PRIORITY_NORMAL,
                           UINT nStackSize = 0, DWORD dwCreateFlags = 0,
                           LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
