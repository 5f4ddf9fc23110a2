#pragma once

#include <windows.h>

// Owns a file handle from CreateFileW and closes it when it goes out of scope.
class CFileHandle
{
  public:
    explicit CFileHandle(HANDLE hFile = INVALID_HANDLE_VALUE) : m_hFile(hFile) {}
    ~CFileHandle() { Reset(); }

    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;

    HANDLE Get() const { return m_hFile; }
    bool IsValid() const { return m_hFile != INVALID_HANDLE_VALUE && m_hFile != nullptr; }

    // Gives up ownership without closing.
    void Release() { m_hFile = INVALID_HANDLE_VALUE; }

    void Reset(HANDLE hFile = INVALID_HANDLE_VALUE)
    {
        if (IsValid())
            CloseHandle(m_hFile);
        m_hFile = hFile;
    }

  private:
    HANDLE m_hFile;
};
