#include "UpdatePaths.h"

#include <cwchar>

#include "ReleaseRecord.h"
#include "UpdateLog.h"
#include "transaction/FileChange.h"
#include "transaction/Journal.h"

const wchar_t kBackupFileName[] = L"bak_tavro.exe";

bool IsUpdaterOwnName(const std::wstring& relative) {
  DWORD number = 0;
  WorkFileKind kind = WorkFileKind::Staged;
  if (ParseWorkFileName(relative.substr(relative.find_last_of(L'\\') + 1), number, kind)) return true;
  // The staging notes of the versions before the journal.
  for (const std::wstring& own :
       {std::wstring(kJournalFileName), std::wstring(L"TavroUpdate.staging"), std::wstring(kUpdateLogFileName),
        std::wstring(kUpdateLogFileName) + L".1", std::wstring(kReleaseRecordName), std::wstring(kBackupFileName)}) {
    if (IsSamePathNoCase(relative, own)) return true;
  }
  return false;
}

void FoldBackslashPairs(std::wstring& s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == L'\\' && i + 1 < s.size() && s[i + 1] == L'\\') ++i;
  }
  s.swap(out);
}

std::wstring BuildBackupPath(const std::wstring& installDir) {
  std::wstring path = installDir + L"\\" + kBackupFileName;
  FoldBackslashPairs(path);
  FoldBackslashPairs(path);
  return WithBackslashes(path);
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
  return (n > 0 && n < MAX_PATH) ? std::wstring(buffer, n) : path;
}

bool NamesTheSameFile(const std::wstring& a, const std::wstring& b) {
  return IsSamePathNoCase(FullPath(a), FullPath(b));
}

bool HasTopFolderPrefix(const wchar_t* name, size_t length, const wchar_t* top, size_t topLength) {
  if (length < topLength) return false;
  return IsSamePathNoCase(WithBackslashes(std::wstring(name, topLength)),
                          WithBackslashes(std::wstring(top, topLength)));
}

bool HasDotDotComponent(const wchar_t* name, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && !IsPathSeparator(name[i])) continue;
    if (i - start == 2 && name[start] == L'.' && name[start + 1] == L'.') return true;
    start = i + 1;
  }
  return false;
}

bool BuildTargetPath(const std::wstring& installDir, const wchar_t* relativeName, size_t length,
                     wchar_t (&target)[MAX_PATH]) {
  wmemset(target, 0, MAX_PATH);
  if (installDir.size() + length >= MAX_PATH) return false;
  wmemcpy(target, installDir.data(), installDir.size());
  wmemcpy(target + installDir.size(), relativeName, length);
  return true;
}
