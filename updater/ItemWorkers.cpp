/*
 * Worker threads take items from m_queue, run DoItemWork on them outside the lock and append them
 * to m_done, where WaitAny picks them up. One lock guards both queues and m_stop, and one
 * condition variable serves both directions, so a change wakes all waiters. Without threads,
 * Submit does the work itself and still goes through m_done, so callers use WaitAny either way.
 * Start comes before Submit, as it sets m_fallback.
 */
#include "ItemWorkers.h"

#include <new>
#include <utility>

ItemWork::Outcome DoItemWork(CPackageArchive& archive, ItemWork& work, BYTE* buffer) {
  // A target in a folder this run made is not looked for.
  TargetCheck check = work.slot.targetMissing ? TargetCheck::Missing : TargetCheck::Differs;
  if (check != TargetCheck::Missing && work.compare)
    check = CheckTarget(work.slot, work.size, work.crc, buffer, kCompareBufferSize, work.found);
  if (check == TargetCheck::Holds) return ItemWork::Outcome::Unchanged;
  work.slot.targetMissing = check == TargetCheck::Missing;
  DWORD error = ERROR_SUCCESS;
  if (!work.staged.Create(work.slot.folder, FILE_ATTRIBUTE_NORMAL, error)) {
    work.code = PKG_E_CREATE;
    work.error = error;
    return ItemWork::Outcome::Failed;
  }
  work.code = archive.InflateItem(work.index, work.staged.Handle());
  if (work.code != PKG_OK) {
    work.error = archive.LastError();
    // Inflating may have stopped halfway, so the partial file does not go back with Failed.
    work.staged.Discard();
    return ItemWork::Outcome::Failed;
  }
  return ItemWork::Outcome::Written;
}

void CItemWorkers::Stop() {
  ::AcquireSRWLockExclusive(&m_lock);
  // Set under the lock, so that a thread between its test and its sleep cannot miss the wake.
  m_stop = true;
  ::ReleaseSRWLockExclusive(&m_lock);
  ::WakeAllConditionVariable(&m_changed);
  // Waited for without the lock, which a thread needs to leave Run; one in the middle of an item
  // finishes it first.
  for (const auto& worker : m_threads) ::WaitForSingleObject(worker->thread.Get(), INFINITE);
  // Members are destroyed in reverse order, so each reader goes before the file handle under it.
  m_threads.clear();
}

void CItemWorkers::Start(HANDLE package, size_t count, CPackageArchive& fallback) {
  m_fallback = &fallback;
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker());
    // A failure here or below keeps the workers already started: if the third of 4 fails, two
    // serve.
    if (!worker) break;
    worker->owner = this;
    // A handle of its own: each reader keeps its own position in the file.
    // Shared with the holder's delete right, which the holder alone uses
    // once every reader is closed.
    worker->file.Reset(::ReOpenFile(package, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0));
    if (!worker->file) break;
    worker->archive.reset(CPackageArchive::OpenHandle(worker->file.Get()));
    if (!worker->archive) break;
    // The thread keeps the raw pointer, which stays valid when the unique_ptr moves into
    // m_threads.
    worker->thread.Reset(::CreateThread(nullptr, 0, &CItemWorkers::ThreadProc, worker.get(), 0, nullptr));
    if (!worker->thread) break;
    m_threads.push_back(std::move(worker));
  }
}

void CItemWorkers::Submit(ItemWork& work) {
  if (m_threads.empty()) {
    if (!m_fallbackBuffer) m_fallbackBuffer.reset(new BYTE[kCompareBufferSize]);
    work.outcome = DoItemWork(*m_fallback, work, m_fallbackBuffer.get());
    m_done.push_back(&work);
    return;
  }
  ::AcquireSRWLockExclusive(&m_lock);
  m_queue.push_back(&work);
  ::ReleaseSRWLockExclusive(&m_lock);
  ::WakeAllConditionVariable(&m_changed);
}

ItemWork* CItemWorkers::WaitAny() {
  ::AcquireSRWLockExclusive(&m_lock);
  while (m_done.empty()) ::SleepConditionVariableSRW(&m_changed, &m_lock, INFINITE, 0);
  ItemWork* work = m_done.front();
  m_done.pop_front();
  ::ReleaseSRWLockExclusive(&m_lock);
  return work;
}

DWORD WINAPI CItemWorkers::ThreadProc(LPVOID worker) {
  Worker* self = static_cast<Worker*>(worker);
  self->owner->Run(*self->archive);
  return 0;
}

void CItemWorkers::Run(CPackageArchive& archive) {
  std::unique_ptr<BYTE[]> buffer(new BYTE[kCompareBufferSize]);
  ::AcquireSRWLockExclusive(&m_lock);
  for (;;) {
    while (!m_stop && m_queue.empty()) ::SleepConditionVariableSRW(&m_changed, &m_lock, INFINITE, 0);
    if (m_stop) break;
    ItemWork* work = m_queue.front();
    m_queue.pop_front();
    ::ReleaseSRWLockExclusive(&m_lock);
    const ItemWork::Outcome outcome = DoItemWork(archive, *work, buffer.get());
    ::AcquireSRWLockExclusive(&m_lock);
    // Set before the push and under the lock, so whoever takes the work from m_done sees its
    // outcome.
    work->outcome = outcome;
    m_done.push_back(work);
    ::WakeAllConditionVariable(&m_changed);
  }
  ::ReleaseSRWLockExclusive(&m_lock);
}
