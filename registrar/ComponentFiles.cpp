#include "ComponentFiles.h"

ComponentPaths ComponentPathsFromDirectory(const wchar_t* buffer, DWORD nResult) {
  ComponentPaths paths;
  paths.directoryRead = nResult > 0 && nResult < MAX_PATH;
  std::wstring directory = paths.directoryRead ? std::wstring(buffer, nResult) : std::wstring();
  // A drive's root is the one directory that ends with its backslash.
  if (directory.empty() || directory.back() != L'\\') directory += L'\\';
  paths.mainExe = directory + L"Tavro.exe";
  paths.proxy = directory + L"TavrointfProxy.dll";
  if (paths.directoryRead) paths.log = directory + L"TavroRegister.log";
  return paths;
}

ComponentPaths CurrentComponentPaths() {
  wchar_t buffer[MAX_PATH] = {};
  DWORD nResult = ::GetCurrentDirectoryW(MAX_PATH, buffer);
  return ComponentPathsFromDirectory(buffer, nResult);
}

const std::wstring* FirstMissingFile(const ComponentPaths& paths, ComponentFileTest isFile) {
  if (!paths.directoryRead || !isFile(paths.mainExe)) return &paths.mainExe;
  if (!isFile(paths.proxy)) return &paths.proxy;
  return nullptr;
}
