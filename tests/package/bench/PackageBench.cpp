// Times the package reader on one package and prints figures.
//
//   package_bench extract PACKAGE DIR   writes every item after the top folder into DIR as an
//                                       update writes it, without staging or commit: each folder
//                                       made, each file created, inflated into and given its times
//   package_bench inflate PACKAGE       reads and inflates every item in memory only
//   package_bench update PACKAGE DIR [--workers N]
//                                       the update job's own path over the install folder DIR:
//                                       staged, flushed and committed, unchanged files left alone;
//                                       with N item workers (0: the staging thread inflates)
//   package_bench verify PACKAGE KEY    checks the package's signature against KEY, a
//                                       public key as TavroUpdate carries it
//   package_bench patch KIND SOURCE PATCH SIZE
//                                       applies the delta's patch PATCH (its record's KIND: zstd
//                                       or bsdiff-zstd) to the file SOURCE, mapped as the update
//                                       maps it, into a result of SIZE bytes, kept in memory only
//   package_bench noop                  does nothing (the cost of starting a process)

#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <wchar.h>

#include <memory>
#include <set>
#include <string>

#include <unzip.h>
#include <iowin32.h>

#include "base/FileIdentity.h"
#include "job/UpdateJob.h"
#include "base/Handles.h"
#include "base/PathText.h"
#include "package/PackageArchive.h"
#include "package/PackageDiffPatch.h"
#include "package/PackageFile.h"
#include "package/PackagePatch.h"
#include "package/PackageSignature.h"
#include "transaction/FileSystem.h"

namespace {

double Seconds(const LARGE_INTEGER& start) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void PrintPeakMemory() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    wprintf(L"peak_working_set %llu\n", static_cast<unsigned long long>(counters.PeakWorkingSetSize));
    wprintf(L"peak_pagefile %llu\n", static_cast<unsigned long long>(counters.PeakPagefileUsage));
  }
}

// The folders of relative (a folder's path, or a file's with its name) under
// directory, each missing level made by CreateDirectoryW, outermost first,
// and each only once in a run, as the update's transaction makes them.
bool MakeFolders(const std::wstring& directory, const std::wstring& relative, std::set<std::wstring>& made) {
  for (size_t end = relative.find(L'\\'); end != std::wstring::npos; end = relative.find(L'\\', end + 1)) {
    const std::wstring folder = relative.substr(0, end);
    if (folder.empty() || made.count(folder) != 0) continue;
    if (!CreateDirectoryW((directory + folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
    made.insert(folder);
  }
  return true;
}

// A file item as the update writes it: a new file, the item's data inflated
// into it, the item's times.
bool WriteFileItem(CPackageArchive& archive, LONG index, const PACKAGE_ITEM& item, const std::wstring& path) {
  UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  if (archive.InflateItem(index, file.Get()) != PKG_OK) return false;
  return SetFileTime(file.Get(), &item.ftCreationTime, &item.ftLastAccessTime, &item.ftLastWriteTime) != FALSE;
}

// The update job's sequence: count, the top folder's name as prefix, then
// every later item under the target directory: a folder made, a file written.
int Extract(LPCWSTR package, LPCWSTR directory) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  std::unique_ptr<CPackageArchive> archive(CPackageArchive::Open(package));
  if (!archive) {
    fwprintf(stderr, L"cannot open %ls\n", package);
    return 1;
  }
  PACKAGE_ITEM count = {};
  archive->GetItem(-1, count);
  const LONG itemCount = count.nIndex;
  PACKAGE_ITEM item = {};
  size_t prefixLength = 0;
  if (itemCount > 0) {
    archive->GetItem(0, item);
    prefixLength = wcslen(item.szName);
  }
  std::wstring root = directory;
  if (!root.empty() && !IsPathSeparator(root.back())) root += L'\\';
  std::set<std::wstring> made;
  LONG failedCount = 0;
  for (LONG i = 1; i < itemCount; ++i) {
    item = PACKAGE_ITEM();
    archive->GetItem(i, item);
    const size_t nameLength = wcslen(item.szName);
    const std::wstring relative =
        WithBackslashes(item.szName + (prefixLength < nameLength ? prefixLength : nameLength));
    bool written;
    if (item.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      const bool endsInSeparator = !relative.empty() && relative.back() == L'\\';
      written = MakeFolders(root, endsInSeparator ? relative : relative + L'\\', made);
    } else {
      written = MakeFolders(root, relative, made) && WriteFileItem(*archive, i, item, root + relative);
    }
    if (!written) ++failedCount;
  }
  archive->Close();
  archive.reset();
  wprintf(L"items %ld\nfailed %ld\nextract_seconds %.3f\n", itemCount, failedCount, Seconds(start));
  PrintPeakMemory();
  return failedCount == 0 ? 0 : 1;
}

// The floor: the same reading and inflating, with nothing written.
int Inflate(LPCWSTR package) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  zlib_filefunc64_def fileFunc;
  fill_win32_filefunc64W(&fileFunc);
  std::unique_ptr<void, int (*)(unzFile)> zip(unzOpen2_64(package, &fileFunc), &unzClose);
  if (!zip) return 1;
  unzFile file = zip.get();
  static char buffer[16384];
  unsigned long long total = 0;
  for (int err = unzGoToFirstFile(file); err == UNZ_OK; err = unzGoToNextFile(file)) {
    CZipItemData data(file);
    if (!data.Open()) continue;
    int bytesRead;
    while ((bytesRead = unzReadCurrentFile(file, buffer, sizeof(buffer))) > 0)
      total += static_cast<unsigned>(bytesRead);
  }
  wprintf(L"inflated_bytes %llu\ninflate_seconds %.3f\n", total, Seconds(start));
  return 0;
}

// Times the job's phases from what it reports: staging up to the flush, the
// flush, the commit; and counts what it did with the files.
class TimingView : public IUpdateView {
 public:
  TimingView() { QueryPerformanceCounter(&m_start); }
  void SetProgressRange(WORD) override {}
  void SetProgressPos(int) override {}
  void SetStatusText(const wchar_t* text) override {
    if (wcscmp(text, kMsgFlushing) == 0) m_staged = Seconds(m_start);
  }
  void ShowFailure(const wchar_t* text) override { fwprintf(stderr, L"failure: %ls\n", text); }
  void Note(const UpdateEvent& event) override {
    switch (event.kind) {
      case UpdateEventKind::ItemStaged:
        ++m_stagedFiles;
        break;
      case UpdateEventKind::ItemUnchanged:
        ++m_unchanged;
        break;
      default:
        break;
    }
  }
  void Note(const TransactionEvent& event) override {
    switch (event.kind) {
      case TransactionEventKind::CommitStarted:
        m_flushed = Seconds(m_start);
        break;
      case TransactionEventKind::Committed:
        m_committed = Seconds(m_start);
        break;
      default:
        break;
    }
  }
  void Print() const {
    wprintf(L"staged_items %lu\nunchanged_files %lu\n", m_stagedFiles, m_unchanged);
    wprintf(L"stage_seconds %.3f\nflush_seconds %.3f\ncommit_seconds %.3f\nupdate_seconds %.3f\n", m_staged,
            m_flushed - m_staged, m_committed - m_flushed, Seconds(m_start));
  }

 private:
  LARGE_INTEGER m_start;
  double m_staged = 0, m_flushed = 0, m_committed = 0;
  unsigned long m_stagedFiles = 0, m_unchanged = 0;
};

int Update(LPCWSTR package, LPCWSTR directory, size_t workers) {
  // The install folder held for the whole run, and named by its final
  // path, as the program holds and names it.
  UniqueHandle folder;
  if (OpenInstallFolder(directory, folder) != ERROR_SUCCESS) return 1;
  UpdateRequest request;
  request.packagePath = package;
  request.installDir = FinalPathOf(folder.Get()) + L"\\";
  request.installFolder = folder.Get();
  request.mainExePath = request.installDir + L"Tavro.exe";
  TimingView view;
  MainProgramNotice notice;
  CPackageFile packageFile;
  DWORD error = ERROR_SUCCESS;
  packageFile.Open(request.packagePath, error);
  UpdateOptions options;
  options.itemWorkers = workers;
  const int code = ExitCodeOf(RunUpdateJob(request, notice, packageFile, view, options));
  view.Print();
  wprintf(L"exit_code %d\n", code);
  PrintPeakMemory();
  return code == kExitUpdated ? 0 : 1;
}

// The signature check as the updater makes it at start-up: through the held
// package file.
int Verify(LPCWSTR package, LPCWSTR keyPath) {
  BYTE key[256];
  DWORD keySize = 0;
  {
    UniqueHandle keyFile(CreateFileW(keyPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!keyFile || !ReadFile(keyFile.Get(), key, sizeof(key), &keySize, nullptr)) {
      fwprintf(stderr, L"cannot read %ls\n", keyPath);
      return 1;
    }
  }
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  CPackageFile file;
  DWORD error = ERROR_SUCCESS;
  if (!file.Open(package, error)) {
    fwprintf(stderr, L"cannot open %ls: %lu\n", package, error);
    return 1;
  }
  const SignatureCheck check = VerifyPackageSignature(file.Handle(), key, keySize, error);
  wprintf(L"signature %ls\nverify_seconds %.3f\n", check == SignatureCheck::Valid ? L"valid" : L"refused",
          Seconds(start));
  PrintPeakMemory();
  return check == SignatureCheck::Valid ? 0 : 1;
}

// A result that is counted, not kept: the sink holds it whole already.
class CCountingSink : public IItemSink {
 public:
  DWORD Write(const BYTE*, DWORD size) override {
    bytes += size;
    return ERROR_SUCCESS;
  }
  ULONGLONG bytes = 0;
};

int Patch(const wchar_t* kind, const wchar_t* sourcePath, const wchar_t* patchPath, ULONGLONG size) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  UniqueHandle source(
      CreateFileW(sourcePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  UniqueHandle patch(
      CreateFileW(patchPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER sourceSize = {};
  if (!source || !patch || !GetFileSizeEx(source.Get(), &sourceSize)) {
    fwprintf(stderr, L"cannot open %ls or %ls: %lu\n", sourcePath, patchPath, GetLastError());
    return 1;
  }
  UniqueHandle mapping(CreateFileMappingW(source.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  UniqueMappedView view;
  if (mapping) view.Reset(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0));
  if (!view) {
    fwprintf(stderr, L"cannot map %ls: %lu\n", sourcePath, GetLastError());
    return 1;
  }
  CCountingSink output;
  const BYTE* from = static_cast<const BYTE*>(view.Get());
  const ULONGLONG sourceBytes = static_cast<ULONGLONG>(sourceSize.QuadPart);
  std::unique_ptr<IPatchSink> sink;
  if (wcscmp(kind, L"bsdiff-zstd") == 0) {
    sink.reset(new CDiffPatchSink(from, sourceBytes, size, output));
  } else {
    sink.reset(new CPatchSink(from, sourceBytes, size, output));
  }
  std::unique_ptr<BYTE[]> buffer(new BYTE[1 << 16]);
  DWORD read = 0, error = ERROR_SUCCESS;
  while (error == ERROR_SUCCESS && ReadFile(patch.Get(), buffer.get(), 1 << 16, &read, nullptr) && read > 0)
    error = sink->Write(buffer.get(), read);
  if (error == ERROR_SUCCESS) error = sink->Finish();
  if (error != ERROR_SUCCESS || output.bytes != size) {
    fwprintf(stderr, L"the patch did not apply: error %lu, %llu bytes made\n", error,
             static_cast<unsigned long long>(output.bytes));
    return 1;
  }
  wprintf(L"patch_seconds %.3f\nresult_bytes %llu\n", Seconds(start), static_cast<unsigned long long>(output.bytes));
  PrintPeakMemory();
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && wcscmp(argv[1], L"extract") == 0) return Extract(argv[2], argv[3]);
  if (argc == 3 && wcscmp(argv[1], L"inflate") == 0) return Inflate(argv[2]);
  if (argc == 4 && wcscmp(argv[1], L"update") == 0) return Update(argv[2], argv[3], UpdateOptions().itemWorkers);
  if (argc == 6 && wcscmp(argv[1], L"update") == 0 && wcscmp(argv[4], L"--workers") == 0)
    return Update(argv[2], argv[3], static_cast<size_t>(_wtoi(argv[5])));
  if (argc == 4 && wcscmp(argv[1], L"verify") == 0) return Verify(argv[2], argv[3]);
  if (argc == 6 && wcscmp(argv[1], L"patch") == 0)
    return Patch(argv[2], argv[3], argv[4], _wcstoui64(argv[5], nullptr, 10));
  if (argc == 2 && wcscmp(argv[1], L"noop") == 0) return 0;
  fwprintf(stderr,
           L"usage: package_bench extract PACKAGE DIR | inflate PACKAGE | update PACKAGE DIR [--workers N] | "
           L"verify PACKAGE KEY | patch KIND SOURCE PATCH SIZE | noop\n");
  return 2;
}
