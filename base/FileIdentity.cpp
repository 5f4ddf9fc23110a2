#include "base/FileIdentity.h"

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
