// Stand-in for the proxy/stub library: regsvr32 calls DllRegisterServer,
// which leaves a marker file "TavrointfProxy.registered" beside the library
// holding the library's own full path.
#include <windows.h>

#include "base/Handles.h"

namespace {
HMODULE g_self = nullptr;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT __stdcall DllRegisterServer() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(g_self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return E_FAIL;
  wchar_t marker[MAX_PATH + 32];
  lstrcpyW(marker, path);
  wchar_t* slash = marker;
  for (wchar_t* p = marker; *p; ++p)
    if (*p == L'\\' || *p == L'/') slash = p + 1;
  lstrcpyW(slash, L"TavrointfProxy.registered");
  UniqueHandle file(CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return E_FAIL;
  DWORD written = 0;
  WriteFile(file.Get(), path, n * sizeof(wchar_t), &written, nullptr);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT __stdcall DllUnregisterServer() { return S_OK; }
