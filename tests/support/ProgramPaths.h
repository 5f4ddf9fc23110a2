// Paths that CMake hands to a test (see tavro_test_paths in CMakeLists.txt):
// "Z:" followed by the build tree's own path, which Wine maps to drive Z:.
#pragma once

#include <string>

// The same path with backslashes, as Windows programs write it.
inline std::wstring WindowsPath(const wchar_t* path) {
  std::wstring p(path != nullptr ? path : L"");
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  return p;
}
