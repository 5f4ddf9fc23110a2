// A few threads that run the tasks they are given, for work that pays on two
// cores: inflating a package's items while the next ones are read, and
// closing files, where a virus scanner makes each close wait, off the thread
// that writes them. Tasks run in the order given, each on whichever thread is
// free; a task learns which thread runs it, so that a caller can keep one of
// a resource for each thread (a reader of the package).
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <vector>

#include "base/Handles.h"

// Windows' own lock, held for a scope. Its waits need no call into the
// system while nobody waits (Wine's runtime mutexes would ask its server for
// every hand-over).
class CScopedLock {
 public:
  explicit CScopedLock(SRWLOCK& lock) : m_lock(lock) { ::AcquireSRWLockExclusive(&m_lock); }
  ~CScopedLock() { ::ReleaseSRWLockExclusive(&m_lock); }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;

 private:
  SRWLOCK& m_lock;
};

class CWorkPool {
 public:
  // The thread that runs it: 0 .. threads - 1, or 0 on the caller's own.
  using Task = std::function<void(size_t thread)>;

  // threads: how many to start; with none (or none that starts) every task
  // runs at once on the caller's thread. capacity: the tasks that may wait
  // at most, so that memory stays flat however many are given.
  explicit CWorkPool(size_t threads, size_t capacity = 16);
  // Waits for every task given, then ends the threads.
  ~CWorkPool();
  CWorkPool(const CWorkPool&) = delete;
  CWorkPool& operator=(const CWorkPool&) = delete;

  // Queues a task; waits while the queue is full.
  void Submit(Task task);
  // Waits until every task given has run.
  void Wait();

 private:
  static DWORD WINAPI ThreadProc(LPVOID parameter);
  void Run(size_t thread);

  struct Start {
    CWorkPool* pool;
    size_t thread;
  };

  const size_t m_capacity;
  SRWLOCK m_lock = SRWLOCK_INIT;
  CONDITION_VARIABLE m_changed = CONDITION_VARIABLE_INIT;
  std::deque<Task> m_queue;
  size_t m_busy = 0;
  bool m_stop = false;
  std::vector<Start> m_starts;
  std::vector<UniqueHandle> m_threads;
};
