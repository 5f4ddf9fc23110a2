// A program planted where an elevated tool must never pick it up (for
// example regsvr32.exe in the current directory). If it runs at all, it
// leaves "<its name>.ran" beside itself.
#include <windows.h>

#include "base/Handles.h"

int wmain() {
  wchar_t path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  lstrcatW(path, L".ran");
  UniqueHandle(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return 0;
}
