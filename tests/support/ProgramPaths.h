// Paths that CMake hands to a test (see tavro_test_paths in CMakeLists.txt):
// "Z:" followed by the build tree's own path, which Wine maps to drive Z:.
#pragma once

#include <windows.h>

#include <string>

#include "base/PathText.h"

// The program a test drives: the x86_64 build's, or the shipped i686 build's
// when the environment says TAVRO_PROGRAMS=i686 (the 32-bit test stage).
inline std::wstring ProgramPath(const wchar_t* x86_64Path, const wchar_t* i686Path) {
  wchar_t which[16] = {};
  DWORD n = GetEnvironmentVariableW(L"TAVRO_PROGRAMS", which, 16);
  bool i686 = n > 0 && n < 16 && lstrcmpW(which, L"i686") == 0;
  return WithBackslashes(i686 ? i686Path : x86_64Path);
}

#define TAVRO_PROGRAM(NAME) ProgramPath(TAVRO_PROGRAM_##NAME, TAVRO_PROGRAM_I686_##NAME)
