#include "package/PackagePaths.h"

#include <wchar.h>

bool IsAbsoluteTarget(LPCWSTR pszTarget) {
  if (IsPathSeparator(pszTarget[0])) return true;
  return pszTarget[0] != L'\0' && pszTarget[1] == L':';
}

size_t DirectoryPartLength(LPCWSTR pszTarget) {
  size_t cchDirectory = 0;
  for (size_t i = 0; pszTarget[i] != L'\0'; ++i) {
    if (IsPathSeparator(pszTarget[i])) cchDirectory = i + 1;
  }
  return cchDirectory;
}

namespace {

void CreateIfMissing(LPCWSTR pszPath) {
  if (GetFileAttributesW(pszPath) == INVALID_FILE_ATTRIBUTES) CreateDirectoryW(pszPath, nullptr);
}

}  // namespace

void EnsureDirectory(LPCWSTR pszDirectory, LPCWSTR pszBase) {
  WCHAR szPath[MAX_PATH];
  if (!JoinPath(szPath, pszBase ? pszBase : L"", pszDirectory)) return;
  // Mostly the directory is there already: one look settles it.
  if (pszDirectory[0] != L'\0' && GetFileAttributesW(szPath) != INVALID_FILE_ATTRIBUTES) return;

  if (pszBase) CreateIfMissing(pszBase);
  if (pszDirectory[0] == L'\0') return;
  // Every prefix that ends before a separator, outermost first; a separator
  // in front names no directory of its own.
  const size_t cchBase = pszBase ? wcslen(pszBase) : 0;
  for (size_t i = 1; pszDirectory[i] != L'\0'; ++i) {
    if (!IsPathSeparator(pszDirectory[i])) continue;
    szPath[cchBase + i] = L'\0';
    CreateIfMissing(szPath);
    szPath[cchBase + i] = pszDirectory[i];
  }
  CreateIfMissing(szPath);
}
