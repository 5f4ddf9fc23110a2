#include "transaction/FileSystem.h"

#include <winternl.h>

#include <cstring>
#include <vector>

#include "base/PathText.h"

namespace {

// What a held folder is opened for: listing and passing through it, and its
// attributes. Shared for reading and writing, not for deleting: while it is
// held nobody can rename, move or delete it.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What mingw's headers lack: FileInternalInformation's class, and the
// extended disposition (its class and flags).
constexpr FILE_INFORMATION_CLASS kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;

DWORD ErrorOf(NTSTATUS status) { return status >= 0 ? ERROR_SUCCESS : ::RtlNtStatusToDosError(status); }

DWORD LastErrorOr(BOOL succeeded) { return succeeded ? ERROR_SUCCESS : ::GetLastError(); }

// NtCreateFile for one name inside a folder handle.
DWORD OpenRelative(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, UniqueHandle& opened) {
  opened.Reset();
  if (name.empty() || name.size() * sizeof(wchar_t) > 0xFFF0) return ERROR_INVALID_NAME;
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  // Names compare as Windows compares them everywhere else: without case.
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE handle = nullptr;
  const NTSTATUS result =
      ::NtCreateFile(&handle, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                     options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (result < 0) return ErrorOf(result);
  opened.Reset(handle);
  return ERROR_SUCCESS;
}

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION share one layout: the
// new name, relative to a folder handle.
DWORD SetName(HANDLE file, HANDLE folder, const std::wstring& name, bool replace, FILE_INFORMATION_CLASS kind) {
  std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t));
  FILE_RENAME_INFORMATION* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  memcpy(info->FileName, name.data(), info->FileNameLength);
  IO_STATUS_BLOCK status;
  return ErrorOf(::NtSetInformationFile(file, &status, info, static_cast<ULONG>(buffer.size()), kind));
}

// A folder that is a link or a junction is refused wherever it is found.
// Windows opens the link itself (the handle says what it is); Wine opens
// the folder it points to, and only the name's attributes tell.
DWORD RefuseLink(HANDLE folder, const std::wstring& path) {
  FILE_BASIC_INFO info;
  if (::GetFileInformationByHandleEx(folder, FileBasicInfo, &info, sizeof(info)) &&
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return kErrorLinkOnTheWay;
  const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(ForCall(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return kErrorLinkOnTheWay;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD CWindowsFileSystem::OpenFolder(HANDLE parent, const std::wstring& parentPath, const std::wstring& name,
                                     Access access, UniqueHandle& folder) {
  // A file where a folder should be is refused with ERROR_DIRECTORY.
  const ACCESS_MASK rights = access == Access::Change ? DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE : kFolderAccess;
  DWORD error = OpenRelative(parent, name, rights, kFolderShare, FILE_OPEN, FILE_DIRECTORY_FILE, folder);
  if (error == ERROR_SUCCESS) error = RefuseLink(folder.Get(), parentPath.empty() ? L"" : parentPath + name);
  if (error != ERROR_SUCCESS) folder.Reset();
  return error;
}

DWORD CWindowsFileSystem::OpenFile(HANDLE folder, const std::wstring& name, Access access, UniqueHandle& file) {
  ACCESS_MASK rights = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  ULONG options = FILE_NON_DIRECTORY_FILE, share = kShareAll;
  switch (access) {
    case Access::Look:
      break;
    case Access::Read:
      // With the right to keep its access time as it was.
      rights |= GENERIC_READ | FILE_WRITE_ATTRIBUTES;
      options |= FILE_SEQUENTIAL_ONLY;
      break;
    case Access::Write:
      rights |= GENERIC_WRITE;
      break;
    case Access::Change:
      rights |= DELETE | FILE_WRITE_ATTRIBUTES;
      break;
    case Access::Own:
      rights |= GENERIC_READ | FILE_APPEND_DATA | DELETE;
      share = FILE_SHARE_READ;
      break;
  }
  DWORD error = OpenRelative(folder, name, rights, share, FILE_OPEN, options, file);
  // Wine refuses the right to write attributes on a read-only file, which
  // Windows grants; it then lets the attributes be set without it.
  if (error == ERROR_ACCESS_DENIED && (rights & FILE_WRITE_ATTRIBUTES) && access != Access::Write)
    error = OpenRelative(folder, name, rights & ~FILE_WRITE_ATTRIBUTES, share, FILE_OPEN, options, file);
  // A folder at the name is refused as "access denied", which a file in use
  // may give too: the two are told apart here.
  if (error == ERROR_ACCESS_DENIED) {
    UniqueHandle other;
    if (OpenRelative(folder, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE,
                     other) == ERROR_SUCCESS)
      error = ERROR_DIRECTORY;
  }
  return error;
}

DWORD CWindowsFileSystem::QueryBasicInfo(HANDLE file, FILE_BASIC_INFO& info) {
  return LastErrorOr(::GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof(info)));
}

DWORD CWindowsFileSystem::QueryLinks(HANDLE file, DWORD& links) {
  FILE_STANDARD_INFO info;
  if (!::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof(info))) return ::GetLastError();
  links = info.NumberOfLinks;
  return ERROR_SUCCESS;
}

DWORD CWindowsFileSystem::QueryId(HANDLE file, ULONGLONG& id) {
  // FileInternalInformation: the number alone, without the volume's serial,
  // which would cost Wine a call to its mount manager for every file.
  struct {
    LARGE_INTEGER IndexNumber;
  } info;
  IO_STATUS_BLOCK status;
  const NTSTATUS result = ::NtQueryInformationFile(file, &status, &info, sizeof(info), kFileInternalInformation);
  if (result < 0) return ErrorOf(result);
  id = static_cast<ULONGLONG>(info.IndexNumber.QuadPart);
  return ERROR_SUCCESS;
}

DWORD CWindowsFileSystem::ListFolder(HANDLE folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  // Read from the folder's handle, from its start, a buffer at a time.
  std::vector<BYTE> buffer(64 * 1024);
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(folder, kind, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      const DWORD error = ::GetLastError();
      return error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error;
    }
    for (size_t at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
      std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") entries.push_back({std::move(name), info->FileAttributes});
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
}

DWORD CWindowsFileSystem::FlushFile(HANDLE file) { return LastErrorOr(::FlushFileBuffers(file)); }

DWORD CWindowsFileSystem::OpenVolume(const std::wstring& folder, UniqueHandle& volume) {
  wchar_t path[MAX_PATH];
  if (!::GetVolumePathNameW(folder.c_str(), path, MAX_PATH)) return ::GetLastError();
  std::wstring root = path;
  if (root.compare(0, 4, L"\\\\?\\") == 0) root = root.substr(4);
  // "C:\" becomes "\\.\C:"; a folder mounted as a volume has no such name.
  if (root.size() != 3 || root[1] != L':') return ERROR_NOT_SUPPORTED;
  const std::wstring device = L"\\\\.\\" + root.substr(0, 2);
  volume.Reset(::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  return volume ? ERROR_SUCCESS : ::GetLastError();
}

DWORD CWindowsFileSystem::MakeFolder(HANDLE parent, const std::wstring& name, UniqueHandle& folder) {
  return OpenRelative(parent, name, kFolderAccess, kFolderShare, FILE_CREATE, FILE_DIRECTORY_FILE, folder);
}

DWORD CWindowsFileSystem::CreateFile(HANDLE folder, const std::wstring& name, UniqueHandle& file) {
  // Readers may look while it is written (a virus scanner, support reading
  // the journal); nobody else may write, rename or delete it.
  return OpenRelative(folder, name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                      FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
}

DWORD CWindowsFileSystem::Link(HANDLE file, HANDLE folder, const std::wstring& name) {
  return SetName(file, folder, name, false, FileLinkInformation);
}

DWORD CWindowsFileSystem::Rename(HANDLE file, HANDLE folder, const std::wstring& name, bool replace) {
  return SetName(file, folder, name, replace, FileRenameInformation);
}

DWORD CWindowsFileSystem::Delete(HANDLE file, bool evenReadOnly) {
  if (evenReadOnly) {
    // FileDispositionInfoEx with FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE
    // (Windows 10, version 1809): the name goes, the attribute stays.
    struct {
      ULONG Flags;
    } disposition = {kDispositionDelete | kDispositionIgnoreReadOnly};
    return LastErrorOr(::SetFileInformationByHandle(file, kFileDispositionInfoEx, &disposition, sizeof(disposition)));
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return LastErrorOr(::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)));
}

DWORD CWindowsFileSystem::SetBasicInfo(HANDLE file, const FILE_BASIC_INFO& info) {
  FILE_BASIC_INFO copy = info;
  return LastErrorOr(::SetFileInformationByHandle(file, FileBasicInfo, &copy, sizeof(copy)));
}

DWORD CWindowsFileSystem::Append(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return ::GetLastError();
  return written == bytes.size() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

DWORD CWindowsFileSystem::CutBack(HANDLE file, ULONGLONG size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // The file pointer stays at the new end, where the next Append writes.
  if (!::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) return ::GetLastError();
  return ERROR_SUCCESS;
}

DWORD CWindowsFileSystem::DeleteAtRestart(const std::wstring& path) {
  const std::wstring forCall = ForCall(path);
  if (forCall.empty()) return ERROR_FILENAME_EXCED_RANGE;
  return LastErrorOr(::MoveFileExW(forCall.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
}

DWORD OpenInstallFolder(const std::wstring& path, UniqueHandle& folder) {
  const std::wstring forCall = ForCall(path);
  folder.Reset(::CreateFileW(forCall.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder) return ::GetLastError();
  FILE_BASIC_INFO info;
  if (!::GetFileInformationByHandleEx(folder.Get(), FileBasicInfo, &info, sizeof(info))) return ::GetLastError();
  if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    folder.Reset();
    return ERROR_DIRECTORY;
  }
  return ERROR_SUCCESS;
}

bool StableFileIds(HANDLE onVolume) {
  wchar_t system[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationByHandleW(onVolume, nullptr, 0, nullptr, nullptr, nullptr, system, MAX_PATH + 1))
    return false;
  return IsSamePathNoCase(system, L"NTFS");
}
