// The package file itself, held from the signature check to the delete: one
// handle through which the package is checked, read and finally deleted, so
// that what is applied and what is deleted is the file that was checked.
#pragma once

#include <windows.h>

#include <string>

#include "base/Handles.h"

class CPackageFile {
 public:
  CPackageFile() = default;
  CPackageFile(const CPackageFile&) = delete;
  CPackageFile& operator=(const CPackageFile&) = delete;

  // Opens the package for reading and deleting, shared with readers only:
  // while it is open nobody else can write, rename, replace or delete it. A
  // package another program reads without sharing its deletion is opened for
  // reading only, held all the same; Delete then fails. A pipe or a device
  // is refused (ERROR_BAD_FILE_TYPE): it could give other bytes to each read.
  // False with the Windows error in error.
  bool Open(const std::wstring& path, DWORD& error);

  bool IsOpen() const { return m_file.IsValid(); }
  // Null while not open. Reads through it use explicit offsets: the file
  // pointer of the handle is nobody's to rely on.
  HANDLE Handle() const { return m_file.Get(); }
  // The size at Open; nobody can change it while the file is held.
  ULONGLONG Size() const { return m_size; }

  // Deletes the package through the handle and closes it. A reader over the
  // handle must have been closed first. Windows removes the name once the
  // last handle to the file is closed; a reader that shares deletion may
  // still hold one. False with the Windows error in error (the file is then
  // kept and the handle stays open): not open (ERROR_INVALID_HANDLE), held
  // by another program when it was opened (ERROR_SHARING_VIOLATION), or the
  // file refuses to go, read-only for instance.
  bool Delete(DWORD& error);

  // Lets go of the package without deleting it.
  void Close() { m_file.Reset(); }

 private:
  UniqueHandle m_file;
  ULONGLONG m_size = 0;
  DWORD m_deleteError = ERROR_SUCCESS;  // why the handle cannot delete, when it cannot
};

// Reads size bytes at offset of a file opened for synchronous reading; it
// sets the file pointer, which nobody else relies on. bytesRead is short only
// at the end of the file. False with the Windows error in error.
bool ReadPackageAt(HANDLE file, ULONGLONG offset, void* buffer, DWORD size, DWORD& bytesRead, DWORD& error);
