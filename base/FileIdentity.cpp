#include "base/FileIdentity.h"

#include <psapi.h>
#include <winternl.h>

#include <vector>

#include "base/Handles.h"

bool IdentityOfHandle(HANDLE handle, FileIdentity& identity, DWORD& error) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) {
    error = ::GetLastError();
    return false;
  }
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool IdentityOfPath(const std::wstring& path, FileIdentity& identity, DWORD& error) {
  // No access beyond the attributes, shared with everyone: the look changes
  // nothing and stands in nobody's way. A folder opens only with backup
  // semantics.
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    error = ::GetLastError();
    return false;
  }
  return IdentityOfHandle(file.Get(), identity, error);
}

bool IsSameFileOnDisk(const std::wstring& a, const std::wstring& b) {
  FileIdentity first, second;
  DWORD error = ERROR_SUCCESS;
  return IdentityOfPath(a, first, error) && IdentityOfPath(b, second, error) && first == second;
}

std::wstring OwnProgramPath() {
  for (DWORD capacity = MAX_PATH; capacity <= 32768; capacity *= 2) {
    std::vector<wchar_t> buffer(capacity);
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), capacity);
    if (n == 0) return std::wstring();
    if (n < capacity) return std::wstring(buffer.data(), n);
  }
  return std::wstring();
}

std::wstring OwnFolder() {
  const std::wstring path = OwnProgramPath();
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

std::wstring FinalPathOf(HANDLE file) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::wstring();
    if (n < buffer.size()) {
      std::wstring path(buffer.data(), n);
      // "\\?\C:\..." is the form of every path it gives: a drive's path is
      // given plain, as the user knows it (ForCall puts the prefix back
      // where a call needs it).
      if (path.compare(0, 4, L"\\\\?\\") == 0 && path.size() >= 7 && path[5] == L':' && path[6] == L'\\')
        path.erase(0, 4);
      return path;
    }
    buffer.resize(n + 1);
  }
}

namespace {

// The running program's file, opened for its attributes: the file Windows
// mapped as its image, by the name the mapping has (Windows names a mapped
// file by the path it was opened by once every link on the way was
// resolved); by the path it was started by where that cannot be had.
HANDLE OpenOwnImage() {
  std::vector<wchar_t> name(32768);
  const DWORD n = ::GetMappedFileNameW(::GetCurrentProcess(), reinterpret_cast<void*>(::GetModuleHandleW(nullptr)),
                                       name.data(), static_cast<DWORD>(name.size()));
  if (n != 0 && n < name.size()) {
    UNICODE_STRING text;
    text.Buffer = name.data();
    text.Length = text.MaximumLength = static_cast<USHORT>(n * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE image = nullptr;
    if (::NtCreateFile(&image, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &status, nullptr, 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                       FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0) >= 0)
      return image;
  }
  return ::CreateFileW(OwnProgramPath().c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

bool OpenOwnFolder(UniqueHandle& folder, std::wstring& folderPath, std::wstring& programPath, DWORD& error) {
  folder.Reset();
  UniqueHandle image(OpenOwnImage());
  if (!image) {
    error = ::GetLastError();
    return false;
  }
  programPath = FinalPathOf(image.Get());
  const size_t separator = programPath.find_last_of(L'\\');
  if (separator == std::wstring::npos) {
    error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  folderPath = programPath.substr(0, separator + 1);
  // A final path names no link on its way, and while the image is open no
  // folder above it can be renamed: the folder is the image's own, which
  // its identity confirms.
  const std::wstring forCall =
      folderPath.size() < MAX_PATH || folderPath.compare(0, 2, L"\\\\") == 0 ? folderPath : L"\\\\?\\" + folderPath;
  folder.Reset(::CreateFileW(forCall.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr));
  if (!folder) {
    error = ::GetLastError();
    return false;
  }
  const std::wstring name = programPath.substr(separator + 1);
  UniqueHandle inFolder(::CreateFileW((forCall + name).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FileIdentity own, found;
  if (!inFolder || !IdentityOfHandle(image.Get(), own, error) || !IdentityOfHandle(inFolder.Get(), found, error) ||
      own != found) {
    if (error == ERROR_SUCCESS || inFolder) error = ERROR_PATH_NOT_FOUND;
    folder.Reset();
    return false;
  }
  error = ERROR_SUCCESS;
  return true;
}
