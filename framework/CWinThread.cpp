#include "framework/CWinThread.h"

#include <process.h>

CWinThread::CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam)
    : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam) {}

CWinThread::~CWinThread() = default;

unsigned __stdcall CWinThread::ThreadEntry(void* pThis) {
  CWinThread* thread = static_cast<CWinThread*>(pThis);
  UINT result = thread->m_pfnThreadProc(thread->m_pThreadParams);
  delete thread;
  return result;
}

CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority, UINT nStackSize,
                           DWORD dwCreateFlags, LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
  if (pfnThreadProc == nullptr) return nullptr;
  CWinThread* thread = new CWinThread(pfnThreadProc, pParam);
  // Created suspended so that the handle is stored and the priority is in
  // place before the first instruction runs, and so that nothing here touches
  // the object once the thread may have deleted it.
  uintptr_t h = _beginthreadex(lpSecurityAttrs, nStackSize, &CWinThread::ThreadEntry, thread,
                               dwCreateFlags | CREATE_SUSPENDED, nullptr);
  if (h == 0) {
    delete thread;
    return nullptr;
  }
  HANDLE hThread = reinterpret_cast<HANDLE>(h);
  thread->m_thread.Reset(hThread);
  thread->m_hThread = hThread;
  ::SetThreadPriority(hThread, nPriority);
  if ((dwCreateFlags & CREATE_SUSPENDED) == 0) ::ResumeThread(hThread);
  return thread;
}
