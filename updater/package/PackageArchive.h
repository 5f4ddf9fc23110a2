#pragma once

#include <windows.h>

#include <memory>

#include <ioapi.h>
#include <unzip.h>

#include "base/Handles.h"

// Result codes of the reader's operations. The values are the reader's
// interface as its callers (the update job, the log) know them; each code is
// compared whole, never as bits, so 0x700 and 0x05000000 are given values,
// not masks. PKG_E_CREATE is never the reader's own result: it names a target
// that the updater could not create or replace, in the same log and the same
// failure record as the reader's codes.
constexpr DWORD PKG_OK = 0x00000000;
constexpr DWORD PKG_E_CREATE = 0x00000200;     // a target not created or replaced (the updater's)
constexpr DWORD PKG_E_WRITE = 0x00000400;      // writing to the caller's file failed
constexpr DWORD PKG_E_HEADER = 0x00000700;     // entry unreadable, headers disagree, method unknown
constexpr DWORD PKG_E_READ = 0x00000800;       // local extra field unreadable
constexpr DWORD PKG_E_ENCRYPTED = 0x00001000;  // encrypted item
constexpr DWORD PKG_E_INDEX = 0x00010000;      // index out of range
constexpr DWORD PKG_E_DATA = 0x05000000;       // data unreadable, corrupt or cut short

// A result code's name ("PKG_E_DATA"), for the log and the tests; "?" for a
// value that is none of them.
const wchar_t* PackageResultName(DWORD code);

// Where an item's data goes as it is inflated: a file, a hash, a patch.
class IItemSink {
 public:
  // Takes the next piece of the data: ERROR_SUCCESS, or the Windows error
  // that ends the inflating.
  virtual DWORD Write(const BYTE* data, DWORD size) = 0;

 protected:
  ~IItemSink() = default;
};

// The description of one item of a package.
struct PACKAGE_ITEM {
  LONG nIndex;  // item index; the number of items for the count request
  WCHAR szName[MAX_PATH];
  DWORD dwAttributes;
  FILETIME ftLastAccessTime;
  FILETIME ftCreationTime;
  FILETIME ftLastWriteTime;
  DWORD dwCompressedSize;
  DWORD dwUncompressedSize;
};

// minizip's open item: opened by Open, closed when the object goes out of
// scope. Close closes it at once and gives minizip's result, which is where
// a CRC-32 mismatch shows.
class CZipItemData {
 public:
  explicit CZipItemData(unzFile zip) : m_hZip(zip), m_bOpen(false) {}
  ~CZipItemData() { Close(); }
  CZipItemData(const CZipItemData&) = delete;
  CZipItemData& operator=(const CZipItemData&) = delete;

  // raw: the data as stored, not inflated.
  bool Open(bool raw = false) {
    m_bOpen = unzOpenCurrentFile2(m_hZip, nullptr, nullptr, raw ? 1 : 0) == UNZ_OK;
    return m_bOpen;
  }
  int Close() {
    if (!m_bOpen) return UNZ_OK;
    m_bOpen = false;
    return unzCloseCurrentFile(m_hZip);
  }

 private:
  unzFile m_hZip;
  bool m_bOpen;
};

// The package as the reader's file access for minizip sees it: the handle
// and the reader's own position in it.
struct PackageStream {
  HANDLE file = nullptr;
  ULONGLONG position = 0;
  DWORD error = ERROR_SUCCESS;  // of the last failed read or seek
  // The bytes of the last small read and what followed them: minizip reads
  // headers a field at a time, and a small item's data follows its header.
  std::unique_ptr<BYTE[]> window;
  ULONGLONG windowStart = 0;
  DWORD windowSize = 0;
};

// An opened update package: it describes its items and inflates a file
// item's data into a file the caller gives it. It writes to no other file,
// makes no folder and sets no attributes or times: which files and folders an
// update makes, and their attributes and times as GetItem describes them, are
// the update transaction's. Used by one thread at a time.
class CPackageArchive {
 public:
  // Opens a package; null when it cannot be opened or is no zip archive.
  // The file is held for reading, shared for reading only, until Close.
  // The caller deletes the reader.
  static CPackageArchive* Open(LPCWSTR packagePath);
  // The same over a package file the caller holds, opened for synchronous
  // reading: the reader reads through this handle only, at offsets of its
  // own (it does not follow the handle's file pointer, and its reads move
  // it), and never closes it. The handle must stay open until Close.
  static CPackageArchive* OpenHandle(HANDLE package);
  ~CPackageArchive();

  CPackageArchive(const CPackageArchive&) = delete;
  CPackageArchive& operator=(const CPackageArchive&) = delete;

  // Index -1 asks for the count (in nIndex); 0 to count-1 describes an
  // item: its cleaned name, its Windows attributes (a directory item has
  // FILE_ATTRIBUTE_DIRECTORY), its times and sizes. On failure the record is
  // left as it was.
  DWORD GetItem(LONG index, PACKAGE_ITEM& item);

  // The CRC-32 of a file item's data, as its central entry gives it.
  DWORD ItemCrc32(LONG index, DWORD& crc);

  // Inflates a file item's data into an open file, from its current
  // position; the data's CRC-32 is checked at its end. Nothing else is
  // written: no times, no attributes, and a directory item writes nothing.
  // What happens to the file is the caller's.
  DWORD InflateItem(LONG index, HANDLE file);
  // The same into a sink, piece by piece. A sink that refuses a piece ends
  // the inflating with PKG_E_WRITE, its error in LastError().
  DWORD InflateItem(LONG index, IItemSink& sink);

  // The Windows error behind the last failed InflateItem
  // (ERROR_CRC for data whose CRC-32 disagrees, ERROR_DISK_FULL...).
  DWORD LastError() const { return m_dwLastError; }

  // Releases the package; only the destructor may follow.
  DWORD Close();

 private:
  CPackageArchive();

  // Opens over file; owned, when valid, is file's handle, closed with the reader.
  static CPackageArchive* OpenOver(HANDLE file, UniqueHandle owned);

  DWORD PositionOn(LONG index);
  DWORD Describe(LONG index, PACKAGE_ITEM& item, bool& encrypted, DWORD& crc);
  DWORD ReadLocalExtraField(UINT& fieldSize);
  // A failure with the Windows error behind it.
  DWORD Failed(DWORD result, DWORD error);
  DWORD CopyItemData(IItemSink& sink);

  zlib_filefunc64_def m_fileFunc;  // minizip's file access, over m_stream
  UniqueHandle m_hOwnedFile;       // the package, when the reader opened it
  PackageStream m_stream;
  unzFile m_hZip;  // null for a package that is a bare end record, which minizip refuses
  LONG m_nCount;
  LONG m_nCursor;  // the item minizip is positioned on; -1 when it must start over
  LONG m_nCachedIndex;
  PACKAGE_ITEM m_cachedItem;
  bool m_bCachedEncrypted;
  DWORD m_dwCachedCrc;
  std::unique_ptr<BYTE[]> m_pCopyBuffer;
  LONG m_nUnreachable;  // the first item past a central entry that cannot be read; -1 while none is known
  DWORD m_dwLastError;
  BYTE m_abExtraField[0xFFFF];
};
