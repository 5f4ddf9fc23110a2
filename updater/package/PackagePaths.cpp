/*
 * Classifies and splits target paths by their text alone.
 */
#include "package/PackagePaths.h"

#include <wchar.h>

bool IsAbsoluteTarget(LPCWSTR target) {
  if (IsPathSeparator(target[0])) return true;
  // An empty target stops before target[1] is read.
  return target[0] != L'\0' && target[1] == L':';
}

size_t DirectoryPartLength(LPCWSTR target) {
  size_t directoryLength = 0;
  for (size_t i = 0; target[i] != L'\0'; ++i) {
    // Later separators overwrite earlier ones: "a\b\c" gives 4.
    if (IsPathSeparator(target[i])) directoryLength = i + 1;
  }
  return directoryLength;
}
