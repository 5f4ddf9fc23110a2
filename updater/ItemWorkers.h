// The work of a file item that needs no word with the transaction: checking
// whether its target holds its data already, and inflating it into a staged
// file. It runs on a few threads, each reading the package through a reader
// and a handle of its own, so that both cores inflate while the staging
// thread goes on with the next items.
#pragma once

#include <windows.h>

#include <deque>
#include <memory>
#include <vector>

#include "base/FileSteps.h"
#include "base/Handles.h"
#include "package/PackageArchive.h"
#include "transaction/UpdateTransaction.h"

// One file item, handed to the workers and back.
struct ItemWork {
  enum class Outcome { Pending, Unchanged, Written, Failed };

  // What the staging thread gives.
  LONG index = 0;
  std::wstring name;  // as the package names it, under the top folder
  FileSlot slot;
  ULONGLONG size = 0;
  DWORD crc = 0;
  bool compare = false;  // whether the target is checked first
  DWORD attributes = 0;  // the item's, for the transaction
  FILETIME creation = {}, access = {}, write = {};

  // What comes back.
  Outcome outcome = Outcome::Pending;
  FILE_BASIC_INFO found = {};  // the target's, when unchanged
  CStagedFile staged;          // when written
  DWORD code = PKG_OK;         // a PKG_ result when failed
  DWORD error = ERROR_SUCCESS;
};

class CItemWorkers {
 public:
  CItemWorkers() = default;
  ~CItemWorkers() { Stop(); }
  CItemWorkers(const CItemWorkers&) = delete;
  CItemWorkers& operator=(const CItemWorkers&) = delete;

  // Up to count threads over package, each through a reader over a handle of
  // its own opened again from it (the package is never opened by name). With
  // none (count 0, or none could start), Submit does the work on the caller's
  // thread through fallback.
  void Start(HANDLE package, size_t count, CPackageArchive& fallback);
  size_t Count() const { return m_threads.size(); }

  // Queues work; the caller keeps it alive until WaitAny has given it back.
  void Submit(ItemWork& work);
  // Waits until a work submitted is done, and gives it back; each once, in
  // the order they are done. Only while some work is on its way.
  ItemWork* WaitAny();
  // Ends the threads and closes their readers and handles; queued work that
  // no thread has taken stays undone.
  void Stop();

 private:
  struct Worker {
    CItemWorkers* owner;
    UniqueHandle file;
    std::unique_ptr<CPackageArchive> archive;
    UniqueHandle thread;
  };

  static DWORD WINAPI ThreadProc(LPVOID worker);
  void Run(CPackageArchive& archive);

  CPackageArchive* m_fallback = nullptr;
  std::unique_ptr<BYTE[]> m_fallbackBuffer;
  SRWLOCK m_lock = SRWLOCK_INIT;
  CONDITION_VARIABLE m_changed = CONDITION_VARIABLE_INIT;
  std::deque<ItemWork*> m_queue;
  std::deque<ItemWork*> m_done;
  bool m_stop = false;
  std::vector<std::unique_ptr<Worker>> m_threads;
};

// Does one item's work through archive: the target checked when asked, else
// (or when it differs) the item inflated into a new staged file in its slot's
// folder. buffer holds kCompareBufferSize bytes. Fills the work's results and
// gives its outcome, which the caller sets.
ItemWork::Outcome DoItemWork(CPackageArchive& archive, ItemWork& work, BYTE* buffer);
