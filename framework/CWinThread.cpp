#include "framework/CWinThread.h"

#include <process.h>

CWinThread::CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam)
    : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam) {}

CWinThread::~CWinThread() {
  if (m_hThread != nullptr) ::CloseHandle(m_hThread);
}

BOOL CWinThread::CreateThread(DWORD dwCreateFlags, UINT nStackSize, LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
  if (m_hThread != nullptr || m_pfnThreadProc == nullptr) return FALSE;
  unsigned id = 0;
  uintptr_t h = _beginthreadex(lpSecurityAttrs, nStackSize, &CWinThread::ThreadEntry, this,
                               dwCreateFlags | CREATE_SUSPENDED, &id);
  if (h == 0) return FALSE;
  m_hThread = reinterpret_cast<HANDLE>(h);
  m_nThreadID = id;
  if ((dwCreateFlags & CREATE_SUSPENDED) == 0) ::ResumeThread(m_hThread);
  return TRUE;
}

DWORD CWinThread::ResumeThread() const { return ::ResumeThread(m_hThread); }

DWORD CWinThread::SuspendThread() const { return ::SuspendThread(m_hThread); }

BOOL CWinThread::SetThreadPriority(int nPriority) const { return ::SetThreadPriority(m_hThread, nPriority); }

int CWinThread::GetThreadPriority() const { return ::GetThreadPriority(m_hThread); }

unsigned __stdcall CWinThread::ThreadEntry(void* pThis) {
  CWinThread* thread = static_cast<CWinThread*>(pThis);
  UINT result = thread->m_pfnThreadProc(thread->m_pThreadParams);
  if (thread->m_bAutoDelete) delete thread;
  return result;
}

CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority, UINT nStackSize,
                           DWORD dwCreateFlags, LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
  CWinThread* thread = new CWinThread(pfnThreadProc, pParam);
  // Created suspended so that the priority is in place before the first
  // instruction runs, and so that nothing here touches the object once the
  // thread may have deleted it.
  if (!thread->CreateThread(dwCreateFlags | CREATE_SUSPENDED, nStackSize, lpSecurityAttrs)) {
    delete thread;
    return nullptr;
  }
  HANDLE h = thread->m_hThread;
  ::SetThreadPriority(h, nPriority);
  if ((dwCreateFlags & CREATE_SUSPENDED) == 0) ::ResumeThread(h);
  return thread;
}
