#include "package/PackageFile.h"

#include <utility>

namespace {

HANDLE OpenShared(const std::wstring& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool CPackageFile::Open(const std::wstring& path, DWORD& error) {
  Close();
  m_deleteError = ERROR_SUCCESS;
  UniqueHandle file(OpenShared(path, GENERIC_READ | DELETE));
  if (!file && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    // Another program reads the package and does not share its deletion (a
    // scanner, say). Held for reading it still cannot be changed by anyone;
    // it is only kept at the end.
    m_deleteError = ERROR_SHARING_VIOLATION;
    file.Reset(OpenShared(path, GENERIC_READ));
  }
  if (!file) {
    error = ::GetLastError();
    return false;
  }
  // A pipe's bytes are gone once read, and a device need not give the same
  // bytes twice: the check and the reading would not see one package.
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK) {
    error = ERROR_BAD_FILE_TYPE;
    return false;
  }
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.Get(), &size)) {
    error = ::GetLastError();
    return false;
  }
  m_file = std::move(file);
  m_size = static_cast<ULONGLONG>(size.QuadPart);
  return true;
}

bool CPackageFile::Delete(DWORD& error) {
  if (!m_file) {
    error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (m_deleteError != ERROR_SUCCESS) {
    error = m_deleteError;
    return false;
  }
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(m_file.Get(), FileDispositionInfo, &disposition, sizeof(disposition))) {
    error = ::GetLastError();
    return false;
  }
  m_file.Reset();
  return true;
}

bool ReadPackageAt(HANDLE file, ULONGLONG offset, void* buffer, DWORD size, DWORD& bytesRead, DWORD& error) {
  // The position is set first rather than given in an OVERLAPPED: Windows
  // then has no completion to post, where Wine asks its server for one on
  // every read.
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  bytesRead = 0;
  if (::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ::ReadFile(file, buffer, size, &bytesRead, nullptr))
    return true;
  error = ::GetLastError();
  return false;
}
