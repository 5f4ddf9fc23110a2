#include "package/PackageArchive.h"

#include <iowin32.h>
#include <string.h>
#include <wchar.h>

#include <new>

#include "package/PackageItemInfo.h"
#include "package/PackagePaths.h"

namespace {

const unsigned kCopyBufferSize = 16384;
const DWORD kFlagEncrypted = 0x0001;
const DWORD kMethodStored = 0;
const DWORD kMethodDeflated = 8;
const DWORD kRawNameSize = MAX_PATH;  // bytes, terminator included

const DWORD kEndRecordSize = 22;

// minizip takes an end record at the very start of a file for "no record
// found". Such a file can only be an archive without items: its central
// directory would have to end before offset 0. Opens it as that, shared for
// reading like any package, or gives an invalid handle.
HANDLE OpenBareEndRecord(LPCWSTR pszPackagePath) {
  UniqueHandle hFile(CreateFileW(pszPackagePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size;
  if (!hFile.IsValid() || !GetFileSizeEx(hFile.Get(), &size) || size.QuadPart < kEndRecordSize ||
      size.QuadPart > kEndRecordSize + 0xFFFF)
    return INVALID_HANDLE_VALUE;
  const DWORD cbFile = static_cast<DWORD>(size.QuadPart);
  std::unique_ptr<BYTE[]> pContent(new (std::nothrow) BYTE[cbFile]);
  DWORD cbRead = 0;
  if (!pContent || !ReadFile(hFile.Get(), pContent.get(), cbFile, &cbRead, nullptr) || cbRead != cbFile)
    return INVALID_HANDLE_VALUE;
  // Signature, then disk numbers, item counts, directory size and offset:
  // all zero.
  static const BYTE s_abEmptyEnd[20] = {'P', 'K', 5, 6};
  if (memcmp(pContent.get(), s_abEmptyEnd, sizeof(s_abEmptyEnd)) != 0) return INVALID_HANDLE_VALUE;
  // A later record would be the one that counts; minizip has refused it.
  for (DWORD i = 1; i + 4 <= cbFile; ++i) {
    if (memcmp(pContent.get() + i, s_abEmptyEnd, 4) == 0) return INVALID_HANDLE_VALUE;
  }
  return hFile.Release();
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

CPackageArchive::CPackageArchive()
    : m_fileFunc(),
      m_pfnOpenFile(nullptr),
      m_pFileStream(nullptr),
      m_hZip(nullptr),
      m_nCount(0),
      m_nCursor(0),
      m_nCachedIndex(-1),
      m_cachedItem(),
      m_bCachedEncrypted(false),
      m_bHasRoot(false),
      m_szRoot(),
      m_uTempNumber((GetTickCount() ^ (GetCurrentProcessId() << 4)) & 0xFFFF) {
  fill_win32_filefunc64W(&m_fileFunc);
  m_pfnOpenFile = m_fileFunc.zopen64_file;
  m_fileFunc.zopen64_file = &CPackageArchive::OpenPackageFile;
  m_fileFunc.opaque = this;
}

CPackageArchive::~CPackageArchive() { Close(); }

// minizip keeps the package file to itself; the reader needs it too, to read
// local extra fields at their true position (see ReadLocalExtraField).
voidpf ZCALLBACK CPackageArchive::OpenPackageFile(voidpf opaque, const void* pFileName, int nMode) {
  CPackageArchive* pThis = static_cast<CPackageArchive*>(opaque);
  pThis->m_pFileStream = pThis->m_pfnOpenFile(opaque, pFileName, nMode);
  return pThis->m_pFileStream;
}

CPackageArchive* CPackageArchive::Open(LPCWSTR pszPackagePath) {
  if (!pszPackagePath) return nullptr;
  std::unique_ptr<CPackageArchive> pArchive(new (std::nothrow) CPackageArchive);
  if (!pArchive) return nullptr;

  // The root needs room for a separator; a current directory too long for
  // it leaves the reader without a root, and relative targets are refused.
  WCHAR szCurrent[MAX_PATH];
  const DWORD cchCurrent = GetCurrentDirectoryW(MAX_PATH, szCurrent);
  if (cchCurrent > 0 && cchCurrent < MAX_PATH) {
    const bool bEndsInSeparator = IsPathSeparator(szCurrent[cchCurrent - 1]);
    pArchive->m_bHasRoot = JoinPath(pArchive->m_szRoot, szCurrent, bEndsInSeparator ? L"" : L"\\");
  }

  // iowin32 opens the file for reading, shared for reading only: the
  // package cannot be changed or deleted while it is open.
  pArchive->m_hZip = unzOpen2_64(pszPackagePath, &pArchive->m_fileFunc);
  if (!pArchive->m_hZip) {
    pArchive->m_hEmptyPackage.Reset(OpenBareEndRecord(pszPackagePath));
    if (!pArchive->m_hEmptyPackage.IsValid()) return nullptr;
    pArchive->m_nCount = 0;
    return pArchive.release();
  }

  unz_global_info64 info;
  if (unzGetGlobalInfo64(pArchive->m_hZip, &info) != UNZ_OK || info.number_entry > 0x7FFFFFFF) return nullptr;
  pArchive->m_nCount = static_cast<LONG>(info.number_entry);
  pArchive->m_nCursor = 0;
  return pArchive.release();
}

DWORD CPackageArchive::Close() {
  if (m_hZip) {
    // Closes any open item data, then the package file.
    unzClose(m_hZip);
    m_hZip = nullptr;
    m_pFileStream = nullptr;
  }
  m_hEmptyPackage.Reset();
  return PKG_OK;
}

// ---------------------------------------------------------------------------
// Describing items

DWORD CPackageArchive::PositionOn(LONG nIndex) {
  if (!m_hZip) return PKG_E_HEADER;
  if (m_nCursor < 0 || nIndex < m_nCursor) {
    // A first entry that cannot be read still leaves minizip on item 0;
    // reading it then fails in Describe.
    unzGoToFirstFile(m_hZip);
    m_nCursor = 0;
  }
  while (m_nCursor < nIndex) {
    // An entry that cannot be read ends the walk: minizip cannot step
    // past it, so the next positioning starts over.
    if (unzGoToNextFile(m_hZip) != UNZ_OK) {
      m_nCursor = -1;
      return PKG_E_HEADER;
    }
    ++m_nCursor;
  }
  return PKG_OK;
}

DWORD CPackageArchive::ReadLocalExtraField(UINT& cbField) {
  cbField = 0;
  // Opening the item's data raw checks its local header against the
  // central entry (signature, method, CRC, sizes, name length).
  CZipItemData data(m_hZip);
  if (!data.Open(true)) return PKG_E_HEADER;
  const int cbExtra = unzGetLocalExtrafield(m_hZip, nullptr, 0);
  // minizip's own reader of the local extra field forgets the bytes ahead
  // of the archive; the data position does count them, and the field ends
  // where the data begins.
  const ZPOS64_T posData = unzGetCurrentFileZStreamPos64(m_hZip);
  data.Close();
  if (cbExtra < 0 || posData < static_cast<ZPOS64_T>(cbExtra)) return PKG_E_READ;
  if (cbExtra == 0) return PKG_OK;

  if (m_fileFunc.zseek64_file(m_fileFunc.opaque, m_pFileStream, posData - cbExtra, ZLIB_FILEFUNC_SEEK_SET) != 0)
    return PKG_E_READ;
  if (m_fileFunc.zread_file(m_fileFunc.opaque, m_pFileStream, m_abExtraField, static_cast<uLong>(cbExtra)) !=
      static_cast<uLong>(cbExtra))
    return PKG_E_READ;
  cbField = static_cast<UINT>(cbExtra);
  return PKG_OK;
}

DWORD CPackageArchive::Describe(LONG nIndex, PACKAGE_ITEM& item, bool& bEncrypted) {
  DWORD dwResult = PositionOn(nIndex);
  if (dwResult != PKG_OK) return dwResult;

  unz_file_info64 info;
  char szRawName[kRawNameSize];
  if (unzGetCurrentFileInfo64(m_hZip, &info, szRawName, sizeof(szRawName), nullptr, 0, nullptr, 0) != UNZ_OK)
    return PKG_E_HEADER;
  // A name that does not fit is refused rather than cut: a shortened name
  // would be a different file.
  if (info.size_filename >= kRawNameSize) return PKG_E_HEADER;
  if (info.compression_method != kMethodStored && info.compression_method != kMethodDeflated) return PKG_E_HEADER;
  // Sizes are reported in 32 bits; larger items are not taken.
  if (info.compressed_size > 0xFFFFFFFF || info.uncompressed_size > 0xFFFFFFFF) return PKG_E_HEADER;

  UINT cbExtra = 0;
  dwResult = ReadLocalExtraField(cbExtra);
  if (dwResult != PKG_OK) return dwResult;

  item.nIndex = nIndex;
  // Names are UTF-8 whatever the entry's flags say; 259 bytes never decode
  // to more than 259 units.
  szRawName[info.size_filename] = '\0';
  if (MultiByteToWideChar(CP_UTF8, 0, szRawName, -1, item.szName, MAX_PATH) == 0) item.szName[0] = L'\0';
  CleanItemName(item.szName);
  item.dwAttributes = ItemAttributes(info.version, info.external_fa, item.szName);
  item.dwCompressedSize = static_cast<DWORD>(info.compressed_size);
  item.dwUncompressedSize = static_cast<DWORD>(info.uncompressed_size);
  item.ftLastWriteTime = DosStampToFileTime(info.dosDate);
  item.ftLastAccessTime = item.ftLastWriteTime;
  item.ftCreationTime = item.ftLastWriteTime;
  ApplyExtendedTimestamp(m_abExtraField, cbExtra, item.ftLastWriteTime, item.ftLastAccessTime, item.ftCreationTime);
  bEncrypted = (info.flag & kFlagEncrypted) != 0;
  return PKG_OK;
}

DWORD CPackageArchive::GetItem(LONG nIndex, PACKAGE_ITEM& item) {
  if (nIndex < -1 || nIndex >= m_nCount) return PKG_E_INDEX;
  if (nIndex != -1 && nIndex == m_nCachedIndex) {
    item = m_cachedItem;
    return PKG_OK;
  }
  if (nIndex == -1) {
    item = PACKAGE_ITEM();
    item.nIndex = m_nCount;
    return PKG_OK;
  }

  // Filled aside, so that a failure leaves the caller's record alone.
  PACKAGE_ITEM described = PACKAGE_ITEM();
  bool bEncrypted = false;
  const DWORD dwResult = Describe(nIndex, described, bEncrypted);
  if (dwResult != PKG_OK) return dwResult;
  m_cachedItem = described;
  m_nCachedIndex = nIndex;
  m_bCachedEncrypted = bEncrypted;
  item = described;
  return PKG_OK;
}

// ---------------------------------------------------------------------------
// Extracting items

namespace {

const DWORD kGuardedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// A temporary file that is deleted when it goes out of scope, unless it has
// been moved into place.
class CPendingFile {
 public:
  CPendingFile() : m_szPath() {}
  ~CPendingFile() {
    if (m_szPath[0] == L'\0') return;
    // It may already carry the item's read-only bit.
    SetFileAttributesW(m_szPath, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(m_szPath);
  }
  CPendingFile(const CPendingFile&) = delete;
  CPendingFile& operator=(const CPendingFile&) = delete;

  LPWSTR Buffer() { return m_szPath; }
  LPCWSTR Path() const { return m_szPath; }
  // The file has become the target: nothing is left to delete.
  void Keep() { m_szPath[0] = L'\0'; }

 private:
  WCHAR m_szPath[MAX_PATH];
};

// Moves the finished file over the target. A target that is read-only,
// hidden or system refuses to be replaced: it gets normal attributes for the
// move, and gets its own back if the move fails all the same.
bool MoveIntoPlace(LPCWSTR pszFinished, LPCWSTR pszTarget) {
  if (MoveFileExW(pszFinished, pszTarget, MOVEFILE_REPLACE_EXISTING)) return true;
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD dwOld = GetFileAttributesW(pszTarget);
  if (dwOld == INVALID_FILE_ATTRIBUTES || (dwOld & FILE_ATTRIBUTE_DIRECTORY) || !(dwOld & kGuardedAttributes))
    return false;
  const DWORD dwCleared = dwOld & ~kGuardedAttributes;
  if (!SetFileAttributesW(pszTarget, dwCleared ? dwCleared : FILE_ATTRIBUTE_NORMAL)) return false;
  if (MoveFileExW(pszFinished, pszTarget, MOVEFILE_REPLACE_EXISTING)) return true;
  SetFileAttributesW(pszTarget, dwOld);
  return false;
}

// Gives a finished file the item's attributes. A new file carries the archive
// bit already; the others are set after the times, which a read-only file
// would refuse. The read-only bit comes last: where hidden and system are
// kept beside the file's data (Wine keeps them in an extended attribute), a
// file that is read-only already cannot take them any more.
bool ApplyAttributes(LPCWSTR pszPath, DWORD dwAttributes) {
  if (!(dwAttributes & kGuardedAttributes)) return true;
  const DWORD dwWritable = dwAttributes & ~FILE_ATTRIBUTE_READONLY;
  if ((dwWritable & kGuardedAttributes) && (dwAttributes & FILE_ATTRIBUTE_READONLY) &&
      !SetFileAttributesW(pszPath, dwWritable))
    return false;
  return SetFileAttributesW(pszPath, dwAttributes) != FALSE;
}

}  // namespace

DWORD CPackageArchive::ExtractItem(LONG nIndex, LPCWSTR pszTarget) {
  if (nIndex < 0 || nIndex >= m_nCount) return PKG_E_INDEX;
  DWORD dwResult = PositionOn(nIndex);
  if (dwResult != PKG_OK) return dwResult;
  PACKAGE_ITEM item;
  dwResult = GetItem(nIndex, item);
  if (dwResult != PKG_OK) return dwResult;
  // No password is ever given: the item is refused before anything on disk
  // is touched, so an existing file keeps its content.
  if (m_bCachedEncrypted) return PKG_E_ENCRYPTED;

  const bool bDirectory = (item.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  WCHAR szPath[MAX_PATH];
  if (!PrepareTarget(pszTarget ? pszTarget : L"", bDirectory, szPath)) return PKG_E_CREATE;
  // Directory items get no attributes and no times.
  if (bDirectory) return PKG_OK;
  return WriteFileItem(szPath, item);
}

bool CPackageArchive::PrepareTarget(LPCWSTR pszTarget, bool bDirectory, LPWSTR pszPath) {
  if (wcsnlen(pszTarget, MAX_PATH) >= MAX_PATH) return false;
  // A directory item names its own folder; a file lives in the directory
  // part of its target. Either is taken under the root unless absolute.
  WCHAR szFolder[MAX_PATH];
  const size_t cchFolder = bDirectory ? wcslen(pszTarget) : DirectoryPartLength(pszTarget);
  wmemcpy(szFolder, pszTarget, cchFolder);
  szFolder[cchFolder] = L'\0';
  LPCWSTR pszBase = nullptr;
  if (!IsAbsoluteTarget(szFolder)) {
    if (!m_bHasRoot) return false;
    pszBase = m_szRoot;
  }
  if (!JoinPath(pszPath, pszBase ? pszBase : L"", pszTarget)) return false;
  EnsureDirectory(szFolder, pszBase);
  return true;
}

HANDLE CPackageArchive::CreatePendingFile(LPCWSTR pszTarget, LPWSTR pszPendingPath) {
  // Beside the target, so that moving it into place is a rename on the
  // same volume.
  WCHAR szFolder[MAX_PATH];
  const size_t cchFolder = DirectoryPartLength(pszTarget);
  wmemcpy(szFolder, pszTarget, cchFolder);
  szFolder[cchFolder] = L'\0';
  if (cchFolder > 0 && szFolder[cchFolder - 1] == L'/') szFolder[cchFolder - 1] = L'\\';
  // GetTempFileNameW forms a short name from the number; the file is made
  // here, so that a name someone else holds is simply passed over.
  for (int nAttempt = 0; nAttempt < 64; ++nAttempt) {
    m_uTempNumber = (m_uTempNumber % 0xFFFF) + 1;
    if (!GetTempFileNameW(cchFolder ? szFolder : L".", L"tav", m_uTempNumber, pszPendingPath)) break;
    HANDLE hFile = CreateFileW(pszPendingPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile != INVALID_HANDLE_VALUE) return hFile;
    const DWORD dwError = GetLastError();
    if (dwError != ERROR_FILE_EXISTS && dwError != ERROR_ALREADY_EXISTS) break;
  }
  pszPendingPath[0] = L'\0';  // nothing was made that would need deleting
  return INVALID_HANDLE_VALUE;
}

DWORD CPackageArchive::WriteFileItem(LPCWSTR pszTarget, const PACKAGE_ITEM& item) {
  // The item goes to a file of its own first and replaces the target only
  // once it is complete and its CRC-32 agrees: a full disk or broken data
  // leaves the old file exactly as it was.
  CPendingFile pending;
  {
    UniqueHandle hFile(CreatePendingFile(pszTarget, pending.Buffer()));
    if (!hFile.IsValid()) return PKG_E_CREATE;
    const DWORD dwResult = CopyItemData(hFile.Get());
    if (dwResult != PKG_OK) return dwResult;
    SetFileTime(hFile.Get(), &item.ftCreationTime, &item.ftLastAccessTime, &item.ftLastWriteTime);
  }
  if (!ApplyAttributes(pending.Path(), item.dwAttributes)) return PKG_E_CREATE;
  if (!MoveIntoPlace(pending.Path(), pszTarget)) return PKG_E_CREATE;
  pending.Keep();
  return PKG_OK;
}

DWORD CPackageArchive::CopyItemData(HANDLE hFile) {
  CZipItemData data(m_hZip);
  if (!data.Open()) return PKG_E_DATA;
  if (!m_pCopyBuffer) m_pCopyBuffer.reset(new (std::nothrow) BYTE[kCopyBufferSize]);
  if (!m_pCopyBuffer) return PKG_E_DATA;

  for (;;) {
    const int cbRead = unzReadCurrentFile(m_hZip, m_pCopyBuffer.get(), kCopyBufferSize);
    if (cbRead < 0) return PKG_E_DATA;
    if (cbRead > 0) {
      DWORD cbWritten = 0;
      if (!WriteFile(hFile, m_pCopyBuffer.get(), static_cast<DWORD>(cbRead), &cbWritten, nullptr) ||
          cbWritten != static_cast<DWORD>(cbRead))
        return PKG_E_WRITE;
    }
    // Closing compares the CRC-32 of what came out with the entry's:
    // corrupt data is not passed off as extracted.
    if (unzeof(m_hZip) == 1) return data.Close() == UNZ_OK ? PKG_OK : PKG_E_DATA;
    // Nothing came and the data is not at its end: it was cut short.
    if (cbRead == 0) return PKG_E_DATA;
  }
}
