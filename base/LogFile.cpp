#include "base/LogFile.h"

#include <cstdio>
#include <cstring>
#include <vector>
#include <utility>

#include "base/Handles.h"
#include "base/PathText.h"

CLogFile::CLogFile(std::wstring path) : m_path(std::move(path)) {}

CLogFile::CLogFile(CLogFile&& other) noexcept : m_path(std::move(other.m_path)), m_bGaveUp(other.m_bGaveUp) {}

CLogFile& CLogFile::operator=(CLogFile&& other) noexcept {
  if (this != &other) {
    m_path = std::move(other.m_path);
    m_bGaveUp = other.m_bGaveUp;
  }
  return *this;
}

const std::wstring& CLogFile::Path() const { return m_path; }

// The file is opened for each line and closed again, never held: a run writes
// a few dozen lines, so the cost is small, and in return the log is whole on
// disk after every line (a run that is killed loses nothing), support can
// read, copy or delete it while the program runs, and rotation renames a file
// nobody holds open.
//
// After the first failure (the log cannot be opened, rotated or written) the
// log gives up for the rest of the run: whatever stood in the way then will
// most likely stand in the way of every later line too, and a log must never
// cost the program more than one failed attempt.
bool CLogFile::Write(const std::wstring& text) {
  if (m_path.empty()) return false;
  const std::string line = FormLine(text);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bGaveUp) return false;
  if (!RotateIfFull() || !Append(line)) {
    m_bGaveUp = true;
    return false;
  }
  return true;
}

std::string CLogFile::FormLine(const std::wstring& text) {
  SYSTEMTIME now;
  ::GetSystemTime(&now);
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%04u-%02u-%02u %02u:%02u:%02u.%03uZ ", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  std::wstring flat = text;
  for (wchar_t& c : flat) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  return stamp + WideToUtf8(flat) + "\r\n";
}

bool CLogFile::RotateIfFull() const {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // No file yet (or nothing readable about it): nothing to rotate, and the
  // open that follows tells whether the log can be written.
  if (!::GetFileAttributesExW(m_path.c_str(), GetFileExInfoStandard, &data)) return true;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  if (data.nFileSizeHigh == 0 && data.nFileSizeLow <= kLogRotateBytes) return true;
  // A log that cannot be rotated (its ".1" is read-only or a folder) is not
  // written to any more either: it keeps its bound.
  return ::MoveFileExW(m_path.c_str(), (m_path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool CLogFile::Append(const std::string& line) const {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file, wherever another writer has left it. Shared for reading, so that
  // support can read the log while the program runs, and for writing and
  // deleting, so that another run of the program, or someone removing the log,
  // is never refused for the moment of one line.
  // A link at the log's name is not followed: the updater writes with an
  // administrator's rights, and a link planted there would steer its writes
  // into any file of the machine. For the same reason nothing is written
  // into a file that has another name too, which may be any file on the
  // volume: the log found so is set aside, by its handle, as a full log
  // would be, and a new log begins.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueHandle file(::CreateFileW(m_path.c_str(), FILE_APPEND_DATA | DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file.Get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return false;
    if (info.nNumberOfLinks != 1) {
      if (attempt != 0 || !SetAside(file.Get())) return false;
      continue;
    }
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(line.size());
    return ::WriteFile(file.Get(), line.data(), size, &written, nullptr) && written == size;
  }
  return false;
}

bool CLogFile::SetAside(HANDLE file) const {
  const std::wstring aside = m_path + L".1";
  std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + aside.size() * sizeof(wchar_t));
  FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(aside.size() * sizeof(wchar_t));
  memcpy(rename->FileName, aside.data(), rename->FileNameLength);
  return ::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) != FALSE;
}
