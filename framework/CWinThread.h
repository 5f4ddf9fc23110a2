// A worker thread running one function, started by AfxBeginThread. The object
// deletes itself, and closes its thread handle, when the function has
// returned: nobody needs to wait for it or free it.
#pragma once

#include <windows.h>

#include "base/Handles.h"

typedef UINT (*AFX_THREADPROC)(LPVOID);

class CWinThread;

// Starts pfnThreadProc(pParam) on a new thread. Returns the thread object, or
// nullptr when the thread cannot be started. Unless CREATE_SUSPENDED is given
// the thread runs at once and the object may be gone by the time this returns:
// keep the pointer for identification only. A suspended thread is started with
// ResumeThread(m_hThread).
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = THREAD_PRIORITY_NORMAL,
                           UINT nStackSize = 0, DWORD dwCreateFlags = 0,
                           LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);

class CWinThread {
 public:
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  HANDLE m_hThread = nullptr;  // held by m_thread

 private:
  friend CWinThread* AfxBeginThread(AFX_THREADPROC, LPVOID, int, UINT, DWORD, LPSECURITY_ATTRIBUTES);

  CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam);
  ~CWinThread();
  static unsigned __stdcall ThreadEntry(void* pThis);

  AFX_THREADPROC m_pfnThreadProc;
  LPVOID m_pThreadParams;
  UniqueHandle m_thread;
};
