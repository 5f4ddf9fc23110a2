#include "job/PackageStaging.h"

#include <cwchar>
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "job/UpdateLog.h"
#include "base/PathText.h"
#include "transaction/OwnNames.h"
#include "base/Sha256.h"
#include "base/WorkPool.h"
#include "package/PackageDiffPatch.h"
#include "package/PackagePatch.h"
#include "transaction/FileChange.h"
#include "transaction/Journal.h"

namespace {

bool IsDiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

// One file item on its way: what the staging thread gives the thread that
// does its work, and what comes back.
struct ItemWork {
  LONG index = 0;
  std::wstring name;  // relative to the top folder, as the package names it
  StagedFile* file = nullptr;
  ContentDigest digest;                 // what the item's data must be
  bool compare = false;                 // whether the target is checked first
  bool leftOut = false;                 // an item that is not written: only its place in the progress
  const ReleaseEntry* patch = nullptr;  // a delta's patch: the item's data makes the file from the installed one
  SRWLOCK* patchLock = nullptr;         // one patch at a time: each maps its source and holds its result
  // What came of it.
  bool unchanged = false;
  DWORD code = PKG_OK;  // the reader's result, when it failed there
  Failure failure;
  UpdateFailure kind = UpdateFailure::None;  // where the item alone tells what failed
};

// Why an item failed, as the result tells it and the log keeps it.
struct ItemFailure {
  LONG index = 0;
  std::wstring name;
  DWORD code = PKG_OK;
  Failure failure;
  UpdateFailure kind = UpdateFailure::None;
};

// An item's data into its staged file, its SHA-256 taken on the way when its
// record gives one.
class CStagedSink : public IItemSink {
 public:
  CStagedSink(HANDLE file, bool hashed) : m_file(file), m_hashed(hashed) {}
  DWORD Write(const BYTE* data, DWORD size) override {
    DWORD written = 0;
    if (!::WriteFile(m_file, data, size, &written, nullptr)) return m_error = ::GetLastError();
    if (written != size) return m_error = ERROR_DISK_FULL;
    if (m_hashed) m_sha256.Update(data, size);
    m_size += size;
    return ERROR_SUCCESS;
  }
  // The error of a write that failed, or ERROR_SUCCESS.
  DWORD Error() const { return m_error; }
  // Whether what was written is what the record says.
  bool Matches(const ContentDigest& digest) {
    return !m_hashed || (m_size == digest.size && m_sha256.FinishHex() == digest.sha256);
  }

 private:
  HANDLE m_file;
  bool m_hashed;
  CSha256 m_sha256;
  ULONGLONG m_size = 0;
  DWORD m_error = ERROR_SUCCESS;
};

// A delta's patch into its staged file: the installed file must be the
// patch's source, and the result the file the record names. Anything else
// means this installation needs the full package.
void ApplyPatch(CPackageArchive& archive, CUpdateTransaction& transaction, ItemWork& work) {
  StagedFile& file = *work.file;
  const ReleaseEntry& patch = *work.patch;
  auto needsFull = [&](DWORD error) {
    work.code = PKG_E_DATA;
    work.kind = UpdateFailure::NeedsFullPackage;
    work.failure = {Step::Inflate, error, file.change.Relative()};
  };
  // A kind this updater does not know was refused before staging; never guessed at.
  if (patch.patchKind == ReleasePatchKind::Unknown) return needsFull(ERROR_NOT_SUPPORTED);
  if (patch.sourceSize > kLargestPatchedFile || patch.size > kLargestPatchedFile)
    return needsFull(ERROR_FILE_TOO_LARGE);
  // The source's SHA-256 was checked before staging began; mapped here, it
  // is only what the result comes from, and a source changed since gives a
  // result that fails the result's SHA-256 below.
  UniqueMappedView source;
  if (transaction.MapTarget(file, patch.sourceSize, source) != TargetCheck::Holds)
    return needsFull(ERROR_REVISION_MISMATCH);
  UniqueHandle data;
  if (transaction.CreateStaged(file, data, work.failure) != ERROR_SUCCESS) {
    work.code = PKG_E_CREATE;
    return;
  }
  CStagedSink sink(data.Get(), true);
  const BYTE* from = static_cast<const BYTE*>(source.Get());
  std::unique_ptr<IPatchSink> patched;
  if (patch.patchKind == ReleasePatchKind::BsdiffZstd) {
    patched.reset(new (std::nothrow) CDiffPatchSink(from, patch.sourceSize, patch.size, sink));
  } else {
    patched.reset(new (std::nothrow) CPatchSink(from, patch.sourceSize, patch.size, sink));
  }
  if (!patched) return needsFull(ERROR_NOT_ENOUGH_MEMORY);
  work.code = archive.InflateItem(work.index, *patched);
  DWORD error = work.code == PKG_OK ? patched->Finish() : archive.LastError();
  // A staged file that could not be written is the disk's failure, not the
  // patch's.
  if (sink.Error() != ERROR_SUCCESS) {
    work.code = PKG_E_WRITE;
    work.failure = {Step::Inflate, sink.Error(), file.change.Relative()};
    return;
  }
  if (error == ERROR_SUCCESS && !sink.Matches(work.digest)) error = ERROR_INVALID_DATA;
  if (work.code != PKG_OK || error != ERROR_SUCCESS)
    return needsFull(error == ERROR_SUCCESS ? ERROR_INVALID_DATA : error);
  if (transaction.FinishStaged(file, data, work.failure) != ERROR_SUCCESS) work.code = PKG_E_WRITE;
}

// Does one file item's work through archive: the target checked when asked,
// else (or when it differs) the item inflated into its staged file.
void DoItemWork(CPackageArchive& archive, CUpdateTransaction& transaction, ItemWork& work, BYTE* buffer) {
  StagedFile& file = *work.file;
  // A target in a folder this run made is not looked for (CheckTarget).
  if (work.compare) {
    FILE_BASIC_INFO found;
    if (transaction.CheckTarget(file, work.digest, buffer, kCompareBufferSize, found) == TargetCheck::Holds) {
      transaction.KeepUnchanged(file, found);
      work.unchanged = true;
      return;
    }
  }
  if (work.patch != nullptr) {
    CScopedLock lock(*work.patchLock);
    ApplyPatch(archive, transaction, work);
    return;
  }
  UniqueHandle data;
  if (transaction.CreateStaged(file, data, work.failure) != ERROR_SUCCESS) {
    work.code = PKG_E_CREATE;
    return;
  }
  CStagedSink sink(data.Get(), !work.digest.sha256.empty());
  work.code = archive.InflateItem(work.index, sink);
  if (work.code != PKG_OK) {
    work.failure = {Step::Inflate, archive.LastError(), file.change.Relative()};
    return;
  }
  // The vendor's record says what the file is: anything else is not the
  // release it says.
  if (!sink.Matches(work.digest)) {
    work.code = PKG_E_DATA;
    work.failure = {Step::Inflate, ERROR_INVALID_DATA, file.change.Relative()};
    return;
  }
  if (transaction.FinishStaged(file, data, work.failure) != ERROR_SUCCESS) work.code = PKG_E_WRITE;
}

// Stages every item in order.
class CStager {
 public:
  CStager(CPackageArchive& archive, const std::wstring& installDir, CUpdateTransaction& transaction, IUpdateView& view,
          const ReleaseRecord* record)
      : m_archive(archive), m_installDir(installDir), m_transaction(transaction), m_view(view), m_record(record) {
    if (m_record != nullptr) m_seen.assign(m_record->entries.size(), false);
  }

  bool StageAll(HANDLE package, size_t workers, UpdateResult& result) {
    PACKAGE_ITEM count = PACKAGE_ITEM();
    m_archive.GetItem(-1, count);
    const LONG n = count.nIndex;
    // The range is 0 to n - 1, in 16 bits.
    m_view.SetProgressRange(static_cast<WORD>(n - 1));
    if (n <= 1) return true;
    PACKAGE_ITEM top = PACKAGE_ITEM();
    const DWORD code = m_archive.GetItem(0, top);
    if (code != PKG_OK) return Finish(result, {0, L"", code, {Step::ReadItem, ERROR_INVALID_DATA, L""}});
    m_top.assign(top.szName, wcsnlen(top.szName, MAX_PATH));

    // First every item's name is checked and its target written down, the
    // folders to make and the files to stage, before anything is made: one
    // line each in the journal, on the disk at once.
    std::vector<std::unique_ptr<ItemWork>> works;
    for (LONG i = 1; i < n && !Failed(); ++i) {
      std::unique_ptr<ItemWork> work;
      if (!StageItem(i, work)) break;
      if (work) works.push_back(std::move(work));
    }
    // Every file the record names is one of the package's, but those it
    // keeps as installed.
    for (size_t i = 0; i < m_seen.size() && !Failed(); ++i) {
      const std::wstring& missing = m_record->entries[i].name;
      if (!m_seen[i] && m_record->entries[i].kind != ReleaseEntryKind::Keep)
        Record({n, missing, PKG_E_DATA, {Step::ReadItem, ERROR_FILE_NOT_FOUND, missing}});
    }
    if (!Failed() && !m_transaction.WriteStaging())
      Record({n, m_transaction.LastFailure().file, PKG_E_CREATE, m_transaction.LastFailure()});
    if (Failed()) return Finish(result, m_first);

    // Then each file's work, on the threads.
    OpenReaders(package, workers);
    {
      CWorkPool pool(m_readers.size());
      for (const auto& work : works) {
        if (Failed()) break;
        m_view.SetProgressPos(work->index);
        if (work->leftOut) continue;
        m_view.SetStatusText(work->name.c_str());
        if (work->file == nullptr) continue;
        ItemWork* submitted = work.get();
        pool.Submit([this, submitted](size_t thread) {
          Reader& reader = pool_reader(thread);
          DoItemWork(*reader.archive, m_transaction, *submitted, reader.buffer.get());
          if (submitted->failure.Failed()) Record(FailureOf(*submitted));
        });
      }
    }
    m_readers.clear();
    // Reported in the package's order, once every item's work is done.
    for (const auto& work : works) {
      if (work->leftOut) continue;
      if (work->file == nullptr) {
        if (!Failed()) m_view.Note({UpdateEventKind::ItemStaged, work->name, static_cast<DWORD>(work->index)});
        continue;
      }
      if (work->failure.Failed() || work->file->status == StagedFile::Status::Pending) continue;
      m_view.Note({work->unchanged ? UpdateEventKind::ItemUnchanged : UpdateEventKind::ItemStaged, work->name,
                   static_cast<DWORD>(work->index)});
    }
    return Finish(result, m_first);
  }

 private:
  struct Reader {
    UniqueHandle file;
    std::unique_ptr<CPackageArchive> owned;
    CPackageArchive* archive = nullptr;
    std::unique_ptr<BYTE[]> buffer;
  };

  // One reader for each thread, each through a handle of its own opened
  // again from the package (which is never opened by name): each keeps its
  // own position in the file. With no thread, the staging thread's reader.
  void OpenReaders(HANDLE package, size_t workers) {
    for (size_t i = 0; i < workers; ++i) {
      Reader reader;
      // Shared with the holder's delete right, which the holder alone uses
      // once every reader is closed.
      reader.file.Reset(::ReOpenFile(package, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0));
      if (!reader.file) break;
      reader.owned.reset(CPackageArchive::OpenHandle(reader.file.Get()));
      if (!reader.owned) break;
      reader.archive = reader.owned.get();
      reader.buffer.reset(new BYTE[kCompareBufferSize]);
      m_readers.push_back(std::move(reader));
    }
    m_inline.archive = &m_archive;
    m_inline.buffer.reset(new BYTE[kCompareBufferSize]);
  }

  Reader& pool_reader(size_t thread) { return m_readers.empty() ? m_inline : m_readers[thread]; }

  // One item, written down: a folder (work without a file), or a file
  // item's record made and its work in work. False when the item fails.
  bool StageItem(LONG index, std::unique_ptr<ItemWork>& work) {
    PACKAGE_ITEM item = PACKAGE_ITEM();
    DWORD code = m_archive.GetItem(index, item);
    if (code != PKG_OK)
      return Record({index, L"#" + std::to_wstring(index), code, {Step::ReadItem, m_archive.LastError(), L""}});
    const size_t length = wcsnlen(item.szName, MAX_PATH);
    const std::wstring name(item.szName, length);
    // Without the top folder's name in front, a name would be cut wrong.
    if (!HasTopFolderPrefix(item.szName, length, m_top.c_str(), m_top.size()))
      return Record({index, name, PKG_E_CREATE, {Step::CheckName, ERROR_INVALID_NAME, name}});
    const std::wstring relative = name.substr(m_top.size());
    // Nothing may land outside the install folder: such items are left out,
    // and so is the release record, the update's own, not a file of the
    // release. Each still has its place in the progress.
    if (HasDotDotComponent(relative.c_str(), relative.size()) ||
        IsSamePathNoCase(WithBackslashes(relative), kReleaseRecordName)) {
      work.reset(new ItemWork);
      work->index = index;
      work->leftOut = true;
      return true;
    }
    if (!IsAcceptableName(relative))
      return Record({index, relative, PKG_E_CREATE, {Step::CheckName, ERROR_INVALID_NAME, relative}});
    // Targets stay within 260 units, the longest that other programs of the
    // install folder can open.
    wchar_t target[MAX_PATH];
    if (!BuildTargetPath(m_installDir, relative.c_str(), relative.size(), target))
      return Record({index, relative, PKG_E_CREATE, {Step::CheckName, ERROR_FILENAME_EXCED_RANGE, relative}});

    if (item.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!m_transaction.AddFolder(relative)) return Record({index, relative, PKG_E_CREATE, Named(relative)});
      work.reset(new ItemWork);
      work->index = index;
      work->name = relative;
      return true;
    }
    // With a record, every file is one it names, carried whole with the
    // size it gives or as a patch.
    const ReleaseEntry* entry = nullptr;
    if (m_record != nullptr) {
      entry = m_record->Find(relative);
      const bool fits =
          entry != nullptr && ((entry->kind == ReleaseEntryKind::File && entry->size == item.dwUncompressedSize) ||
                               entry->kind == ReleaseEntryKind::Patch);
      if (!fits) return Record({index, relative, PKG_E_DATA, {Step::ReadItem, ERROR_INVALID_DATA, relative}});
      m_seen[m_record->index.find(ReleaseKey(relative))->second] = true;
    }
    FileFacts facts;
    facts.attributes = item.dwAttributes;
    facts.creation = item.ftCreationTime;
    facts.access = item.ftLastAccessTime;
    facts.write = item.ftLastWriteTime;
    StagedFile* file = nullptr;
    if (!m_transaction.AddFile(relative, facts, file)) return Record({index, relative, PKG_E_CREATE, Named(relative)});
    work.reset(new ItemWork);
    work->index = index;
    work->name = relative;
    work->file = file;
    work->digest.size = item.dwUncompressedSize;
    if (entry != nullptr) {
      work->digest.size = entry->size;
      work->digest.sha256 = entry->sha256;
      // A patch's target was found to be the patch's source before staging
      // began, so it cannot hold the result already: it is not read again.
      work->compare = entry->kind != ReleaseEntryKind::Patch;
      if (entry->kind == ReleaseEntryKind::Patch) {
        work->patch = entry;
        work->patchLock = &m_patchLock;
      }
    } else {
      work->compare = m_archive.ItemCrc32(index, work->digest.crc) == PKG_OK;
    }
    return true;
  }

  // The transaction's failure, named by the item where it names nothing.
  Failure Named(const std::wstring& relative) const {
    Failure failure = m_transaction.LastFailure();
    if (failure.file.empty()) failure.file = relative;
    return failure;
  }

  static ItemFailure FailureOf(const ItemWork& work) {
    return {work.index, work.name, work.code, work.failure, work.kind};
  }

  // Keeps the earliest failure in the package's order; false.
  bool Record(ItemFailure failure) {
    CScopedLock lock(m_lock);
    if (!m_first.failure.Failed() || failure.index < m_first.index) m_first = std::move(failure);
    return false;
  }

  bool Failed() {
    CScopedLock lock(m_lock);
    return m_first.failure.Failed();
  }

  bool Finish(UpdateResult& result, const ItemFailure& failure) {
    if (!failure.failure.Failed()) return true;
    m_view.Note({UpdateEventKind::ItemFailed, failure.name, failure.code, failure.failure.error});
    const Failure& f = failure.failure;
    result.failedName = failure.name;
    result.error = f.error;
    result.step = f.step;
    // What the package holds, or what could not be written of it.
    const bool written = IsDiskFull(f.error) || (failure.code == PKG_E_CREATE && f.error != ERROR_INVALID_NAME) ||
                         failure.code == PKG_E_WRITE;
    result.failure = written ? (IsDiskFull(f.error) ? UpdateFailure::DiskFull : UpdateFailure::CannotWrite)
                             : UpdateFailure::PackageInvalid;
    if (failure.kind != UpdateFailure::None) result.failure = failure.kind;
    return false;
  }

  CPackageArchive& m_archive;
  const std::wstring& m_installDir;
  CUpdateTransaction& m_transaction;
  IUpdateView& m_view;
  const ReleaseRecord* m_record;
  std::vector<bool> m_seen;  // by record entry: an item of the package is the file
  std::wstring m_top;
  std::vector<Reader> m_readers;
  Reader m_inline;
  SRWLOCK m_lock = SRWLOCK_INIT;
  SRWLOCK m_patchLock = SRWLOCK_INIT;
  ItemFailure m_first;
};

}  // namespace

bool StagePackage(CPackageArchive& archive, HANDLE package, const std::wstring& installDir,
                  CUpdateTransaction& transaction, IUpdateView& view, size_t workers, const ReleaseRecord* record,
                  UpdateResult& result) {
  CStager stager(archive, installDir, transaction, view, record);
  return stager.StageAll(package, workers, result);
}

bool IsAcceptableName(const std::wstring& relative) {
  if (!IsPathWindowsCanHold(relative.c_str(), relative.size())) return false;
  std::wstring path = WithBackslashes(relative);
  while (!path.empty() && path[0] == L'\\') path.erase(0, 1);
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  return !IsUpdaterOwnName(path);
}
