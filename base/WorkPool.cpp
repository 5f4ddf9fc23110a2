/*
 * Runs queued tasks on a fixed set of threads, all state guarded by one lock. One condition
 * variable serves full-queue, empty-queue and Wait sleepers alike, so each change wakes all of
 * them and each rechecks its own condition.
 */
#include "base/WorkPool.h"

#include <utility>

CWorkPool::CWorkPool(size_t threads, size_t capacity) : m_capacity(capacity) {
  m_starts.reserve(threads);
  // Filled completely before a thread starts, since each thread keeps a pointer to its element.
  for (size_t i = 0; i < threads; ++i) m_starts.push_back({this, i});
  for (size_t i = 0; i < threads; ++i) {
    UniqueHandle thread(::CreateThread(nullptr, 0, &CWorkPool::ThreadProc, &m_starts[i], 0, nullptr));
    if (!thread) break;
    m_threads.push_back(std::move(thread));
  }
}

CWorkPool::~CWorkPool() {
  Wait();
  {
    CScopedLock lock(m_lock);
    m_stop = true;
  }
  ::WakeAllConditionVariable(&m_changed);
  for (const UniqueHandle& thread : m_threads) ::WaitForSingleObject(thread.Get(), INFINITE);
}

void CWorkPool::Submit(Task task) {
  if (m_threads.empty()) {
    task(0);
    return;
  }
  {
    CScopedLock lock(m_lock);
    while (m_queue.size() >= m_capacity) ::SleepConditionVariableSRW(&m_changed, &m_lock, INFINITE, 0);
    m_queue.push_back(std::move(task));
  }
  ::WakeAllConditionVariable(&m_changed);
}

void CWorkPool::Wait() {
  CScopedLock lock(m_lock);
  while (!m_queue.empty() || m_busy != 0) ::SleepConditionVariableSRW(&m_changed, &m_lock, INFINITE, 0);
}

DWORD WINAPI CWorkPool::ThreadProc(LPVOID parameter) {
  const Start* start = static_cast<const Start*>(parameter);
  start->pool->Run(start->thread);
  return 0;
}

void CWorkPool::Run(size_t thread) {
  for (;;) {
    Task task;
    {
      CScopedLock lock(m_lock);
      while (!m_stop && m_queue.empty()) ::SleepConditionVariableSRW(&m_changed, &m_lock, INFINITE, 0);
      // Checked after the wait, so a stop still lets queued tasks run first.
      if (m_queue.empty()) return;
      task = std::move(m_queue.front());
      m_queue.pop_front();
      // Counted under the same lock as the removal, or Wait could find the queue empty while this
      // task is still to run.
      ++m_busy;
    }
    ::WakeAllConditionVariable(&m_changed);
    task(thread);
    {
      CScopedLock lock(m_lock);
      --m_busy;
    }
    ::WakeAllConditionVariable(&m_changed);
  }
}
