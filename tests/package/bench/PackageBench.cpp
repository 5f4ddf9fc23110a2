// Times the package reader on one package and prints figures.
//
//   package_bench extract PACKAGE DIR   extracts as the update job does, into DIR
//   package_bench inflate PACKAGE       reads and inflates every item in memory only
//   package_bench noop                  does nothing (the cost of starting a process)

#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <wchar.h>

#include <memory>

#include <unzip.h>
#include <iowin32.h>

#include "package/PackageArchive.h"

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

// The update job's sequence: count, the top folder's name as prefix, then
// every later item under the target directory.
int Extract(LPCWSTR pszPackage, LPCWSTR pszDirectory) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  std::unique_ptr<CPackageArchive> archive(CPackageArchive::Open(pszPackage));
  if (!archive) {
    fwprintf(stderr, L"cannot open %ls\n", pszPackage);
    return 1;
  }
  PACKAGE_ITEM count = {};
  archive->GetItem(-1, count);
  const LONG nCount = count.nIndex;
  PACKAGE_ITEM item = {};
  size_t cchPrefix = 0;
  if (nCount > 0) {
    archive->GetItem(0, item);
    cchPrefix = wcslen(item.szName);
  }
  LONG nFailed = 0;
  for (LONG i = 1; i < nCount; ++i) {
    item = PACKAGE_ITEM();
    archive->GetItem(i, item);
    WCHAR szTarget[MAX_PATH] = {};
    const size_t cchName = wcslen(item.szName);
    _snwprintf(szTarget, MAX_PATH - 1, L"%ls%ls", pszDirectory,
               item.szName + (cchPrefix < cchName ? cchPrefix : cchName));
    if (archive->ExtractItem(i, szTarget) != PKG_OK) ++nFailed;
  }
  archive->Close();
  archive.reset();
  wprintf(L"items %ld\nfailed %ld\nextract_seconds %.3f\n", nCount, nFailed, Seconds(start));
  PrintPeakMemory();
  return nFailed == 0 ? 0 : 1;
}

// The floor: the same reading and inflating, with nothing written.
int Inflate(LPCWSTR pszPackage) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  zlib_filefunc64_def fileFunc;
  fill_win32_filefunc64W(&fileFunc);
  std::unique_ptr<void, int (*)(unzFile)> zip(unzOpen2_64(pszPackage, &fileFunc), &unzClose);
  if (!zip) return 1;
  unzFile hZip = zip.get();
  static char s_buffer[16384];
  unsigned long long ullTotal = 0;
  for (int err = unzGoToFirstFile(hZip); err == UNZ_OK; err = unzGoToNextFile(hZip)) {
    CZipItemData data(hZip);
    if (!data.Open()) continue;
    int cbRead;
    while ((cbRead = unzReadCurrentFile(hZip, s_buffer, sizeof(s_buffer))) > 0)
      ullTotal += static_cast<unsigned>(cbRead);
  }
  wprintf(L"inflated_bytes %llu\ninflate_seconds %.3f\n", ullTotal, Seconds(start));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && wcscmp(argv[1], L"extract") == 0) return Extract(argv[2], argv[3]);
  if (argc == 3 && wcscmp(argv[1], L"inflate") == 0) return Inflate(argv[2]);
  if (argc == 2 && wcscmp(argv[1], L"noop") == 0) return 0;
  fwprintf(stderr, L"usage: package_bench extract PACKAGE DIR | inflate PACKAGE | noop\n");
  return 2;
}
