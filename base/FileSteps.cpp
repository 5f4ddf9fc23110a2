#include "base/FileSteps.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <vector>

#include "base/PathText.h"

namespace {

constexpr wchar_t kWorkPrefix[] = L"~tav";
constexpr size_t kWorkPrefixLength = 4;
constexpr size_t kWorkDigits = 8;
constexpr size_t kWorkNameLength = kWorkPrefixLength + kWorkDigits + 4;  // "~tav" + 8 hex + ".xxx"
const struct {
  WorkFileKind kind;
  const wchar_t* extension;
} kWorkExtensions[] = {
    {WorkFileKind::Staged, L".tmp"},
    {WorkFileKind::Linked, L".old"},
    {WorkFileKind::Away, L".del"},
};

// Names tried for one new file before giving up: only another process of ours
// could hold them all.
constexpr int kCreateAttempts = 64;
// The longest path Windows takes in the "\\?\" form, terminator included.
constexpr DWORD kLongPathUnits = 32768;

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

}  // namespace

std::wstring ForCall(const std::wstring& path, size_t limit) {
  if (path.size() < limit) return path;
  if (path.compare(0, 4, L"\\\\?\\") == 0) return path;
  std::wstring full(kLongPathUnits, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), kLongPathUnits, &full[0], nullptr);
  if (length == 0 || length >= kLongPathUnits) return std::wstring();
  full.resize(length);
  // A path on another machine is never one of ours: the updater refuses them
  // at start-up.
  if (full.compare(0, 2, L"\\\\") == 0) return std::wstring();
  return L"\\\\?\\" + full;
}

std::wstring NtPath(const std::wstring& path) {
  std::wstring full(kLongPathUnits, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), kLongPathUnits, &full[0], nullptr);
  if (length == 0 || length >= kLongPathUnits) return std::wstring();
  full.resize(length);
  if (full.compare(0, 4, L"\\\\?\\") == 0) return L"\\??\\" + full.substr(4);
  if (full.compare(0, 2, L"\\\\") == 0) return std::wstring();
  return L"\\??\\" + full;
}

bool RenameFile(const std::wstring& path, const std::wstring& newPath, bool replace, DWORD& error) {
  const std::wstring to = NtPath(newPath);
  if (to.empty()) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  UniqueHandle file(
      ::CreateFileW(ForCall(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    error = ::GetLastError();
    return false;
  }
  // The new name goes in the native form: with no folder handle given, a
  // bare name would be taken relative to the current directory by some
  // systems, and a Win32 path by none.
  std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  memcpy(info->FileName, to.data(), info->FileNameLength);
  if (::SetFileInformationByHandle(file.Get(), FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) return true;
  error = ::GetLastError();
  return false;
}

std::wstring WorkFileName(DWORD number, WorkFileKind kind) {
  wchar_t name[kWorkNameLength + 1];
  const wchar_t* extension = L".tmp";
  for (const auto& e : kWorkExtensions) {
    if (e.kind == kind) extension = e.extension;
  }
  swprintf(name, kWorkNameLength + 1, L"%ls%08lX%ls", kWorkPrefix, static_cast<unsigned long>(number), extension);
  return name;
}

bool ParseWorkFileName(const std::wstring& name, DWORD& number, WorkFileKind& kind) {
  if (name.size() != kWorkNameLength || !IsSamePathNoCase(name.substr(0, kWorkPrefixLength), kWorkPrefix)) return false;
  DWORD value = 0;
  for (size_t i = kWorkPrefixLength; i < kWorkPrefixLength + kWorkDigits; ++i) {
    const int digit = HexValue(name[i]);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<DWORD>(digit);
  }
  const std::wstring extension = name.substr(kWorkPrefixLength + kWorkDigits);
  for (const auto& e : kWorkExtensions) {
    if (IsSamePathNoCase(extension, e.extension)) {
      number = value;
      kind = e.kind;
      return true;
    }
  }
  return false;
}

DWORD NextWorkFileNumber() {
  // Numbers of two runs seldom meet: the first comes from the clock and the
  // process id. A name that is taken all the same is passed over.
  static std::atomic<DWORD> next{(::GetTickCount() << 8) ^ (::GetCurrentProcessId() << 20) ^ ::GetCurrentProcessId()};
  return next.fetch_add(1);
}

bool CStagedFile::Create(const std::wstring& folder, DWORD attributes, DWORD& error) {
  Discard();
  error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const DWORD number = NextWorkFileNumber();
    std::wstring path = folder + WorkFileName(number, WorkFileKind::Staged);
    const std::wstring forCall = ForCall(path);
    if (forCall.empty()) {
      error = ERROR_FILENAME_EXCED_RANGE;
      return false;
    }
    HANDLE file = ::CreateFileW(forCall.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                attributes ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      m_file.Reset(file);
      m_path.swap(path);
      m_number = number;
      return true;
    }
    error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

void CStagedFile::Keep() {
  m_file.Reset();
  m_path.clear();
}

void CStagedFile::Discard() {
  m_file.Reset();
  if (m_path.empty()) return;
  const std::wstring forCall = ForCall(m_path);
  // It may already carry the item's read-only bit.
  ::SetFileAttributesW(forCall.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(forCall.c_str());
  m_path.clear();
}

bool ApplyAttributes(const std::wstring& path, DWORD attributes) {
  if (!(attributes & kGuardedAttributes)) return true;
  const std::wstring forCall = ForCall(path);
  const DWORD writableAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
  if ((writableAttributes & kGuardedAttributes) && (attributes & FILE_ATTRIBUTE_READONLY) &&
      !::SetFileAttributesW(forCall.c_str(), writableAttributes))
    return false;
  return ::SetFileAttributesW(forCall.c_str(), attributes) != FALSE;
}

bool ReplaceWithFinished(const std::wstring& finished, const std::wstring& target) {
  const std::wstring from = ForCall(finished), to = ForCall(target);
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD oldAttributes = ::GetFileAttributesW(to.c_str());
  if (oldAttributes == INVALID_FILE_ATTRIBUTES || (oldAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !(oldAttributes & kGuardedAttributes))
    return false;
  const DWORD clearedAttributes = oldAttributes & ~kGuardedAttributes;
  if (!::SetFileAttributesW(to.c_str(), clearedAttributes ? clearedAttributes : FILE_ATTRIBUTE_NORMAL)) return false;
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  ::SetFileAttributesW(to.c_str(), oldAttributes);
  return false;
}

DeleteResult DeleteOrSchedule(const std::wstring& path, DWORD& error) {
  error = ERROR_SUCCESS;
  const std::wstring forCall = ForCall(path);
  const DWORD attributes = ::GetFileAttributesW(forCall.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return DeleteResult::Gone;
  // A folder here is a junction or a link that stood at a file's name: only
  // the link goes, never what it points to.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (::RemoveDirectoryW(forCall.c_str())) return DeleteResult::Deleted;
    error = ::GetLastError();
    return DeleteResult::Failed;
  }
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) ::SetFileAttributesW(forCall.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (::DeleteFileW(forCall.c_str())) return DeleteResult::Deleted;
  error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) return DeleteResult::Gone;
  // In use: a program that runs, a DLL that is loaded, a file held open.
  if (::MoveFileExW(forCall.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return DeleteResult::Scheduled;
  error = ::GetLastError();
  if (readOnly) ::SetFileAttributesW(forCall.c_str(), attributes);
  return DeleteResult::Failed;
}

namespace {

void CreateIfMissing(LPCWSTR path) {
  if (::GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) ::CreateDirectoryW(path, nullptr);
}

}  // namespace

void EnsureDirectory(LPCWSTR directory, LPCWSTR base) {
  WCHAR path[MAX_PATH];
  if (!JoinPath(path, base ? base : L"", directory)) return;
  // Mostly the directory is there already: one look settles it.
  if (directory[0] != L'\0' && ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return;

  if (base) CreateIfMissing(base);
  if (directory[0] == L'\0') return;
  // Every prefix that ends before a separator, outermost first; a separator
  // in front names no directory of its own.
  const size_t baseLength = base ? wcslen(base) : 0;
  for (size_t i = 1; directory[i] != L'\0'; ++i) {
    if (!IsPathSeparator(directory[i])) continue;
    path[baseLength + i] = L'\0';
    CreateIfMissing(path);
    path[baseLength + i] = directory[i];
  }
  CreateIfMissing(path);
}
