/*
 * Forms the expected paths from a folder as plain text, then leaves it to the caller's test to say
 * which file is missing.
 */
#include "ComponentFiles.h"

#include "base/FileIdentity.h"
#include "base/PathText.h"

ComponentPaths ComponentPathsInFolder(const std::wstring& folder) {
  ComponentPaths paths;
  paths.folderRead = !folder.empty();
  std::wstring prefix = folder;
  if (prefix.empty() || !IsPathSeparator(prefix.back())) prefix += L'\\';
  paths.mainExe = prefix + L"Tavro.exe";
  paths.proxy = prefix + L"TavrointfProxy.dll";
  if (paths.folderRead) paths.log = prefix + L"TavroRegister.log";
  return paths;
}

ComponentPaths OwnComponentPaths() { return ComponentPathsInFolder(OwnFolder()); }

const std::wstring* FirstMissingFile(const ComponentPaths& paths, ComponentFileTest isFile) {
  // An unread folder reports the main program without calling isFile.
  if (!paths.folderRead || !isFile(paths.mainExe)) return &paths.mainExe;
  if (!isFile(paths.proxy)) return &paths.proxy;
  return nullptr;
}
