/*
 * Weighs what a package says of its release against what is installed. ReadPackageRelease and
 * ReadInstalledRelease bring the records into memory and hand them to ParseReleaseRecord;
 * JudgeRelease then compares the two without reading anything. FindUnknownPatchKind and
 * FindChangedSource look at a delta's patches, which JudgeRelease leaves alone. The error of
 * ReadInstalledRelease has to be looked at before its result is judged: after a failed read known
 * is false, and JudgeRelease lets a full package pass over that.
 */
#include "release/ReleaseCheck.h"

#include <cwchar>
#include <cstring>

#include "transaction/OwnNames.h"
#include "base/Handles.h"
#include "base/PathText.h"
#include "transaction/Folders.h"
#include "transaction/UpdateTransaction.h"

namespace {

// An item's data in memory, up to a bound.
class CBytesSink : public IItemSink {
 public:
  CBytesSink(std::string& bytes, size_t limit) : m_bytes(bytes), m_limit(limit) {}
  DWORD Write(const BYTE* data, DWORD size) override {
    // Tested before the append, so a block that would pass the limit is refused whole; one that
    // just fills it is taken.
    if (m_bytes.size() + size > m_limit) return ERROR_FILE_TOO_LARGE;
    m_bytes.append(reinterpret_cast<const char*>(data), size);
    return ERROR_SUCCESS;
  }

 private:
  std::string& m_bytes;
  size_t m_limit;
};

// Whether item index is the package's release record.
bool IsRecordItem(CPackageArchive& archive, LONG index, const std::wstring& top) {
  PACKAGE_ITEM item = PACKAGE_ITEM();
  if (archive.GetItem(index, item) != PKG_OK || (item.dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  const size_t length = wcsnlen(item.szName, MAX_PATH);
  if (!HasTopFolderPrefix(item.szName, length, top.c_str(), top.size())) return false;
  return IsSamePathNoCase(WithBackslashes(std::wstring(item.szName + top.size(), length - top.size())),
                          kReleaseRecordName);
}

}  // namespace

const wchar_t* ReleaseVerdictName(ReleaseVerdict verdict) {
  switch (verdict) {
    case ReleaseVerdict::Accept:
      return L"Accept";
    case ReleaseVerdict::Older:
      return L"Older";
    case ReleaseVerdict::NoRecord:
      return L"NoRecord";
    case ReleaseVerdict::OtherProduct:
      return L"OtherProduct";
    case ReleaseVerdict::NotItsSource:
      return L"NotItsSource";
    case ReleaseVerdict::SourceChanged:
      return L"SourceChanged";
  }
  return L"?";
}

ReleaseVerdict JudgeRelease(bool keyed, const ReleaseRecord* package, const InstalledRelease& installed) {
  // An old signed package without a record would be a way round the
  // version check.
  if (package == nullptr) return keyed ? ReleaseVerdict::NoRecord : ReleaseVerdict::Accept;
  if (installed.hasRecord && installed.record.product != package->product) return ReleaseVerdict::OtherProduct;
  // A delta applies to the one version it was made from: no other, older or
  // newer.
  if (package->delta && (!installed.known || installed.version != package->from)) return ReleaseVerdict::NotItsSource;
  // The same version again is a repair.
  if (installed.known && package->version < installed.version) return ReleaseVerdict::Older;
  return ReleaseVerdict::Accept;
}

DWORD ReadPackageRelease(CPackageArchive& archive, ReleaseRecord& record, bool& present) {
  present = false;
  PACKAGE_ITEM count = PACKAGE_ITEM(), top = PACKAGE_ITEM();
  archive.GetItem(-1, count);
  // A package with nothing after its first item, or whose first item cannot be described, counts
  // as one without a record, not as an error.
  if (count.nIndex <= 1 || archive.GetItem(0, top) != PKG_OK) return ERROR_SUCCESS;
  const std::wstring topName(top.szName, wcsnlen(top.szName, MAX_PATH));
  // The vendor's command writes it last: looked for there first.
  LONG index = count.nIndex - 1;
  if (!IsRecordItem(archive, index, topName)) {
    // With 5 items, item 4 was tried above and 1 to 4 are tried here; the first match wins, and an
    // index of 5 means none matched.
    for (index = 1; index < count.nIndex && !IsRecordItem(archive, index, topName); ++index) {
    }
    if (index == count.nIndex) return ERROR_SUCCESS;
  }
  // Set before the record is inflated, so that a damaged record comes back as present with an
  // error and is not taken for a missing one.
  present = true;
  std::string bytes;
  CBytesSink sink(bytes, kLargestReleaseRecord);
  if (archive.InflateItem(index, sink) != PKG_OK) return ERROR_INVALID_DATA;
  return ParseReleaseRecord(bytes, record) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

const ReleaseEntry* FindUnknownPatchKind(const ReleaseRecord& record) {
  for (const ReleaseEntry& entry : record.entries) {
    if (entry.kind == ReleaseEntryKind::Patch && entry.patchKind == ReleasePatchKind::Unknown) return &entry;
  }
  return nullptr;
}

bool FindChangedSource(HANDLE root, const std::wstring& installDir, const ReleaseRecord& record,
                       std::wstring& changed) {
  CWindowsFileSystem fs;
  CFolders folders(fs);
  // A root that cannot be adopted does not end the check: the first patch entry is then reported
  // as changed, while a record without patches still gives false.
  const bool rootOpen = folders.AdoptRoot(root, installDir) == ERROR_SUCCESS;
  std::vector<BYTE> buffer(kCompareBufferSize);
  for (const ReleaseEntry& entry : record.entries) {
    if (entry.kind != ReleaseEntryKind::Patch) continue;
    HANDLE folder = nullptr;
    std::wstring failedLevel;
    ContentDigest source;
    source.size = entry.sourceSize;
    source.sha256 = entry.sourceSha256;
    FILE_BASIC_INFO found;
    // Whatever keeps the source from being compared, such as a folder that does not open, counts
    // as a change.
    if (!rootOpen || folders.Open(FolderOf(entry.name), folder, failedLevel) != ERROR_SUCCESS ||
        CompareContent(fs, folder, NameOf(entry.name), source, buffer.data(), static_cast<DWORD>(buffer.size()),
                       found) != TargetCheck::Holds) {
      changed = entry.name;
      return true;
    }
  }
  return false;
}

bool FileVersionOf(HMODULE module, ReleaseVersion& version) {
  // The fixed part of the version record, found by its signature: read
  // straight from the resource, with no call outside kernel32.
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));  // RT_VERSION
  HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
  const BYTE* data = loaded ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
  const DWORD size = found ? ::SizeofResource(module, found) : 0;
  // Steps of 4 because the structure lies on a 32-bit boundary in the resource. It takes 52 bytes,
  // so in a resource of 60 the offsets 0, 4 and 8 are tried and nothing past the end is read.
  for (DWORD at = 0; data != nullptr && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    VS_FIXEDFILEINFO info;
    memcpy(&info, data + at, sizeof(info));
    if (info.dwSignature != 0xFEEF04BD) continue;
    // Each 32-bit half holds two parts, the higher first: 0x00020004 and 0x00000001 give 2.4.0.1.
    version.parts[0] = HIWORD(info.dwFileVersionMS);
    version.parts[1] = LOWORD(info.dwFileVersionMS);
    version.parts[2] = HIWORD(info.dwFileVersionLS);
    version.parts[3] = LOWORD(info.dwFileVersionLS);
    return true;
  }
  return false;
}

InstalledRelease ReadInstalledRelease(HANDLE root, const std::wstring& installDir, const std::wstring& mainName,
                                      const InUseWait& wait, DWORD& error) {
  InstalledRelease installed;
  CWindowsFileSystem fs;
  UniqueHandle record;
  // Held by another program for a moment (a virus scanner, a backup) is
  // waited for; a record that is there and stays unreadable is not "none".
  error = RetryWhileInUse(wait, [&] { return fs.OpenFile(root, kReleaseRecordName, Access::Read, record); });
  if (error == ERROR_SUCCESS) {
    FILE_BASIC_INFO info;
    LARGE_INTEGER size;
    error = fs.QueryBasicInfo(record.Get(), info);
    // Asked of the open handle, not of the name, so that the answer is about the very file read
    // below.
    if (error == ERROR_SUCCESS && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) error = kErrorLinkOnTheWay;
    if (error == ERROR_SUCCESS && !::GetFileSizeEx(record.Get(), &size)) error = ::GetLastError();
    if (error == ERROR_SUCCESS && size.QuadPart > static_cast<LONGLONG>(kLargestReleaseRecord))
      error = ERROR_FILE_TOO_LARGE;
    if (error == ERROR_SUCCESS) {
      installed.recordBytes.assign(static_cast<size_t>(size.QuadPart), '\0');
      DWORD read = 0;
      // An empty file skips the read and goes to the parser, which refuses it, so it counts as no
      // record. A read that ends short is an error even when ReadFile succeeds.
      if (!installed.recordBytes.empty() &&
          (!::ReadFile(record.Get(), &installed.recordBytes[0], static_cast<DWORD>(installed.recordBytes.size()), &read,
                       nullptr) ||
           read != installed.recordBytes.size()))
        error = ERROR_READ_FAULT;
    }
    if (error != ERROR_SUCCESS) return installed;
    if (ParseReleaseRecord(installed.recordBytes, installed.record)) {
      installed.known = installed.hasRecord = true;
      installed.version = installed.record.version;
      return installed;
    }
    // Read whole and not a record: counts as none, as a record the user
    // removed would.
  } else if (error != ERROR_FILE_NOT_FOUND) {
    return installed;
  }
  // A missing record is no error. From here on, a program that cannot be loaded or has no version
  // leaves known false with ERROR_SUCCESS.
  error = ERROR_SUCCESS;
  installed.recordBytes.clear();
  // Only its resources are read: nothing of it runs.
  const std::wstring path = installDir + mainName;
  // installDir and mainName are joined with nothing between them, so installDir has to end with
  // its separator.
  HMODULE program = ::LoadLibraryExW(ForCall(path).c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (program != nullptr) {
    installed.known = FileVersionOf(program, installed.version);
    ::FreeLibrary(program);
  }
  return installed;
}
