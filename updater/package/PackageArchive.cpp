#include "package/PackageArchive.h"

#include <string.h>

#include <new>
#include <utility>

#include "package/PackageFile.h"
#include "package/PackageItemInfo.h"

namespace {

const unsigned kCopyBufferSize = 16384;
const DWORD kFlagEncrypted = 0x0001;
const DWORD kMethodStored = 0;
const DWORD kMethodDeflated = 8;
const DWORD kRawNameSize = MAX_PATH;  // bytes, terminator included

const DWORD kEndRecordSize = 22;

// minizip's end record search takes an end record at the very start of a file
// for "no record found". Such a file can only be an archive without items:
// its central directory would have to end before offset 0.
bool IsBareEndRecord(HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || size.QuadPart < kEndRecordSize || size.QuadPart > kEndRecordSize + 0xFFFF)
    return false;
  const DWORD fileSize = static_cast<DWORD>(size.QuadPart);
  std::unique_ptr<BYTE[]> content(new (std::nothrow) BYTE[fileSize]);
  DWORD bytesRead = 0, error = ERROR_SUCCESS;
  if (!content || !ReadPackageAt(file, 0, content.get(), fileSize, bytesRead, error) || bytesRead != fileSize)
    return false;
  // Signature, then disk numbers, item counts, directory size and offset:
  // all zero.
  static const BYTE kEmptyEnd[20] = {'P', 'K', 5, 6};
  if (memcmp(content.get(), kEmptyEnd, sizeof(kEmptyEnd)) != 0) return false;
  // A later record would be the one that counts; minizip has refused it.
  for (DWORD i = 1; i + 4 <= fileSize; ++i) {
    if (memcmp(content.get() + i, kEmptyEnd, 4) == 0) return false;
  }
  return true;
}

// minizip's file access over the reader's stream: the package is never opened
// again by name, and every read is at the stream's own position.

voidpf ZCALLBACK OpenStream(voidpf opaque, const void*, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  return opaque;
}

// A read smaller than this is served from the stream's window, filled with
// this many bytes from the read's position when it does not hold the read.
const DWORD kWindowSize = 8192;

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<PackageStream*>(stream);
  DWORD bytesRead = 0;
  if (size >= kWindowSize) {
    if (!ReadPackageAt(s->file, s->position, buffer, size, bytesRead, s->error)) return 0;
    s->position += bytesRead;
    return bytesRead;
  }
  const bool held = s->window && s->position >= s->windowStart && s->position - s->windowStart <= s->windowSize &&
                    s->windowSize - (s->position - s->windowStart) >= size;
  if (!held) {
    if (!s->window) s->window.reset(new (std::nothrow) BYTE[kWindowSize]);
    if (!s->window) {
      s->error = ERROR_NOT_ENOUGH_MEMORY;
      return 0;
    }
    s->windowSize = 0;
    if (!ReadPackageAt(s->file, s->position, s->window.get(), kWindowSize, bytesRead, s->error)) return 0;
    s->windowStart = s->position;
    s->windowSize = bytesRead;
  }
  const DWORD offset = static_cast<DWORD>(s->position - s->windowStart);
  const DWORD served = size < s->windowSize - offset ? size : s->windowSize - offset;
  memcpy(buffer, s->window.get() + offset, served);
  s->position += served;
  return served;
}

uLong ZCALLBACK WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) { return static_cast<PackageStream*>(stream)->position; }

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<PackageStream*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      s->position = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      s->position += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END: {
      LARGE_INTEGER size;
      if (!GetFileSizeEx(s->file, &size)) {
        s->error = ::GetLastError();
        return -1;
      }
      s->position = static_cast<ULONGLONG>(size.QuadPart) + offset;
      return 0;
    }
  }
  return -1;
}

// The handle is the reader's to close, or the caller's.
int ZCALLBACK CloseStream(voidpf, voidpf) { return 0; }

int ZCALLBACK StreamError(voidpf, voidpf stream) {
  return static_cast<PackageStream*>(stream)->error != ERROR_SUCCESS ? 1 : 0;
}

}  // namespace

const wchar_t* PackageResultName(DWORD code) {
#define TAVRO_RESULT(name) \
  { name, L## #name }
  static const struct {
    DWORD code;
    const wchar_t* name;
  } kNames[] = {
      TAVRO_RESULT(PKG_OK),     TAVRO_RESULT(PKG_E_CREATE),    TAVRO_RESULT(PKG_E_WRITE), TAVRO_RESULT(PKG_E_HEADER),
      TAVRO_RESULT(PKG_E_READ), TAVRO_RESULT(PKG_E_ENCRYPTED), TAVRO_RESULT(PKG_E_INDEX), TAVRO_RESULT(PKG_E_DATA),
  };
#undef TAVRO_RESULT
  for (const auto& known : kNames) {
    if (known.code == code) return known.name;
  }
  return L"?";
}

// ---------------------------------------------------------------------------
// Opening and closing

CPackageArchive::CPackageArchive()
    : m_fileFunc(),
      m_hZip(nullptr),
      m_nCount(0),
      m_nCursor(0),
      m_nCachedIndex(-1),
      m_cachedItem(),
      m_bCachedEncrypted(false),
      m_dwCachedCrc(0),
      m_nUnreachable(-1),
      m_dwLastError(ERROR_SUCCESS) {
  m_fileFunc.zopen64_file = &OpenStream;
  m_fileFunc.zread_file = &ReadStream;
  m_fileFunc.zwrite_file = &WriteStream;
  m_fileFunc.ztell64_file = &TellStream;
  m_fileFunc.zseek64_file = &SeekStream;
  m_fileFunc.zclose_file = &CloseStream;
  m_fileFunc.zerror_file = &StreamError;
  m_fileFunc.opaque = &m_stream;
}

CPackageArchive::~CPackageArchive() { Close(); }

CPackageArchive* CPackageArchive::Open(LPCWSTR packagePath) {
  if (!packagePath) return nullptr;
  // Shared for reading only: the package cannot be changed or deleted while
  // it is open.
  UniqueHandle file(
      CreateFileW(packagePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return nullptr;
  const HANDLE handle = file.Get();
  return OpenOver(handle, std::move(file));
}

CPackageArchive* CPackageArchive::OpenHandle(HANDLE package) {
  if (package == nullptr || package == INVALID_HANDLE_VALUE) return nullptr;
  return OpenOver(package, UniqueHandle());
}

CPackageArchive* CPackageArchive::OpenOver(HANDLE file, UniqueHandle owned) {
  std::unique_ptr<CPackageArchive> archive(new (std::nothrow) CPackageArchive);
  if (!archive) return nullptr;
  archive->m_hOwnedFile = std::move(owned);
  archive->m_stream.file = file;

  // minizip's file access is the stream's: the name is never used.
  archive->m_hZip = unzOpen2_64(L"", &archive->m_fileFunc);
  if (!archive->m_hZip) {
    if (!IsBareEndRecord(file)) return nullptr;
    archive->m_nCount = 0;
    return archive.release();
  }

  unz_global_info64 info;
  if (unzGetGlobalInfo64(archive->m_hZip, &info) != UNZ_OK || info.number_entry > 0x7FFFFFFF) return nullptr;
  archive->m_nCount = static_cast<LONG>(info.number_entry);
  archive->m_nCursor = 0;
  return archive.release();
}

DWORD CPackageArchive::Close() {
  if (m_hZip) {
    // Closes any open item data.
    unzClose(m_hZip);
    m_hZip = nullptr;
  }
  m_hOwnedFile.Reset();
  m_stream.file = nullptr;
  return PKG_OK;
}

// ---------------------------------------------------------------------------
// Describing items

DWORD CPackageArchive::PositionOn(LONG index) {
  if (!m_hZip) return PKG_E_HEADER;
  // The central directory cannot be read past a broken entry: every item from
  // there on fails at once instead of walking the directory again.
  if (m_nUnreachable >= 0 && index >= m_nUnreachable) return PKG_E_HEADER;
  if (m_nCursor < 0 || index < m_nCursor) {
    // A first entry that cannot be read still leaves minizip on item 0;
    // reading it then fails in Describe.
    unzGoToFirstFile(m_hZip);
    m_nCursor = 0;
  }
  while (m_nCursor < index) {
    // An entry that cannot be read ends the walk: minizip cannot step
    // past it, so the next positioning starts over.
    if (unzGoToNextFile(m_hZip) != UNZ_OK) {
      m_nUnreachable = m_nCursor + 1;
      m_nCursor = -1;
      return PKG_E_HEADER;
    }
    ++m_nCursor;
  }
  return PKG_OK;
}

DWORD CPackageArchive::ReadLocalExtraField(UINT& fieldSize) {
  fieldSize = 0;
  // Opening the item's data raw checks its local header against the
  // central entry (signature, method, CRC, sizes, name length).
  CZipItemData data(m_hZip);
  if (!data.Open(true)) return PKG_E_HEADER;
  const int extraSize = unzGetLocalExtrafield(m_hZip, nullptr, 0);
  // minizip's own reader of the local extra field forgets the bytes ahead
  // of the archive; the data position does count them, and the field ends
  // where the data begins.
  const ZPOS64_T dataPosition = unzGetCurrentFileZStreamPos64(m_hZip);
  data.Close();
  if (extraSize < 0 || dataPosition < static_cast<ZPOS64_T>(extraSize)) return PKG_E_READ;
  if (extraSize == 0) return PKG_OK;

  DWORD bytesRead = 0, error = ERROR_SUCCESS;
  if (!ReadPackageAt(m_stream.file, dataPosition - extraSize, m_abExtraField, static_cast<DWORD>(extraSize), bytesRead,
                     error) ||
      bytesRead != static_cast<DWORD>(extraSize))
    return PKG_E_READ;
  fieldSize = static_cast<UINT>(extraSize);
  return PKG_OK;
}

DWORD CPackageArchive::Describe(LONG index, PACKAGE_ITEM& item, bool& encrypted, DWORD& crc) {
  DWORD result = PositionOn(index);
  if (result != PKG_OK) return result;

  unz_file_info64 info;
  char rawName[kRawNameSize];
  if (unzGetCurrentFileInfo64(m_hZip, &info, rawName, sizeof(rawName), nullptr, 0, nullptr, 0) != UNZ_OK)
    return PKG_E_HEADER;
  // A name that does not fit is refused rather than cut: a shortened name
  // would be a different file.
  if (info.size_filename >= kRawNameSize) return PKG_E_HEADER;
  if (info.compression_method != kMethodStored && info.compression_method != kMethodDeflated) return PKG_E_HEADER;
  // Sizes are reported in 32 bits; larger items are not taken.
  if (info.compressed_size > 0xFFFFFFFF || info.uncompressed_size > 0xFFFFFFFF) return PKG_E_HEADER;

  UINT extraSize = 0;
  result = ReadLocalExtraField(extraSize);
  if (result != PKG_OK) return result;

  item.nIndex = index;
  // Names are UTF-8 whatever the entry's flags say; 259 bytes never decode
  // to more than 259 units.
  rawName[info.size_filename] = '\0';
  if (MultiByteToWideChar(CP_UTF8, 0, rawName, -1, item.szName, MAX_PATH) == 0) item.szName[0] = L'\0';
  CleanItemName(item.szName);
  item.dwAttributes = ItemAttributes(info.version, info.external_fa, item.szName);
  item.dwCompressedSize = static_cast<DWORD>(info.compressed_size);
  item.dwUncompressedSize = static_cast<DWORD>(info.uncompressed_size);
  item.ftLastWriteTime = DosStampToFileTime(info.dosDate);
  item.ftLastAccessTime = item.ftLastWriteTime;
  item.ftCreationTime = item.ftLastWriteTime;
  ApplyExtendedTimestamp(m_abExtraField, extraSize, item.ftLastWriteTime, item.ftLastAccessTime, item.ftCreationTime);
  encrypted = (info.flag & kFlagEncrypted) != 0;
  crc = static_cast<DWORD>(info.crc);
  return PKG_OK;
}

DWORD CPackageArchive::GetItem(LONG index, PACKAGE_ITEM& item) {
  if (index < -1 || index >= m_nCount) return PKG_E_INDEX;
  if (index != -1 && index == m_nCachedIndex) {
    item = m_cachedItem;
    return PKG_OK;
  }
  if (index == -1) {
    item = PACKAGE_ITEM();
    item.nIndex = m_nCount;
    return PKG_OK;
  }

  // Filled aside, so that a failure leaves the caller's record alone.
  PACKAGE_ITEM described = PACKAGE_ITEM();
  bool encrypted = false;
  DWORD crc = 0;
  const DWORD result = Describe(index, described, encrypted, crc);
  if (result != PKG_OK) return result;
  m_cachedItem = described;
  m_nCachedIndex = index;
  m_bCachedEncrypted = encrypted;
  m_dwCachedCrc = crc;
  item = described;
  return PKG_OK;
}

// ---------------------------------------------------------------------------
// Inflating items

DWORD CPackageArchive::ItemCrc32(LONG index, DWORD& crc) {
  PACKAGE_ITEM item;
  const DWORD result = GetItem(index, item);
  if (result == PKG_OK) crc = m_dwCachedCrc;
  return result;
}

namespace {

// An open file, written from its position on.
class CFileSink : public IItemSink {
 public:
  explicit CFileSink(HANDLE file) : m_file(file) {}
  DWORD Write(const BYTE* data, DWORD size) override {
    DWORD written = 0;
    if (!::WriteFile(m_file, data, size, &written, nullptr)) return ::GetLastError();
    return written == size ? ERROR_SUCCESS : ERROR_DISK_FULL;
  }

 private:
  HANDLE m_file;
};

}  // namespace

DWORD CPackageArchive::InflateItem(LONG index, HANDLE file) {
  CFileSink sink(file);
  return InflateItem(index, sink);
}

DWORD CPackageArchive::InflateItem(LONG index, IItemSink& sink) {
  m_dwLastError = ERROR_SUCCESS;
  if (index < 0 || index >= m_nCount) return PKG_E_INDEX;
  // minizip must stand on the item even when its description is cached.
  DWORD result = PositionOn(index);
  if (result != PKG_OK) return result;
  PACKAGE_ITEM item;
  result = GetItem(index, item);
  if (result != PKG_OK) return result;
  // No password is ever given: the item is refused before anything is
  // written to the file.
  if (m_bCachedEncrypted) return PKG_E_ENCRYPTED;
  if (item.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) return PKG_OK;
  return CopyItemData(sink);
}

DWORD CPackageArchive::Failed(DWORD result, DWORD error) {
  m_dwLastError = error;
  return result;
}

DWORD CPackageArchive::CopyItemData(IItemSink& sink) {
  CZipItemData data(m_hZip);
  if (!data.Open()) return Failed(PKG_E_DATA, ERROR_INVALID_DATA);
  if (!m_pCopyBuffer) m_pCopyBuffer.reset(new (std::nothrow) BYTE[kCopyBufferSize]);
  if (!m_pCopyBuffer) return Failed(PKG_E_DATA, ERROR_NOT_ENOUGH_MEMORY);

  for (;;) {
    const int bytesRead = unzReadCurrentFile(m_hZip, m_pCopyBuffer.get(), kCopyBufferSize);
    if (bytesRead < 0) return Failed(PKG_E_DATA, ERROR_INVALID_DATA);
    if (bytesRead > 0) {
      const DWORD error = sink.Write(m_pCopyBuffer.get(), static_cast<DWORD>(bytesRead));
      if (error != ERROR_SUCCESS) return Failed(PKG_E_WRITE, error);
    }
    // Closing compares the CRC-32 of what came out with the entry's:
    // corrupt data is not passed off as the item's.
    if (unzeof(m_hZip) == 1) return data.Close() == UNZ_OK ? PKG_OK : Failed(PKG_E_DATA, ERROR_CRC);
    // Nothing came and the data is not at its end: it was cut short.
    if (bytesRead == 0) return Failed(PKG_E_DATA, ERROR_HANDLE_EOF);
  }
}
