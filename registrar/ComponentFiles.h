// The two component files the registrar expects in its own folder, the main
// program and its proxy/stub library, and the registrar's log beside them.
// Only the folder the registrar runs from counts: the current directory is
// whatever the caller chose, and the registrar runs elevated.
#pragma once

#include <windows.h>

#include <string>

struct ComponentPaths {
  // <folder>\Tavro.exe and <folder>\TavrointfProxy.dll, with one backslash
  // between also when the folder is a drive's root (C:\).
  std::wstring mainExe;
  std::wstring proxy;
  // False when the folder could not be read: the paths are then formed from
  // an empty folder and both count as missing, so nothing is looked up or run
  // relative to the root of the drive.
  bool folderRead = false;
  // <folder>\TavroRegister.log; empty when the folder was not read, so that
  // nothing is written to the root of the drive.
  std::wstring log{};
};

// The paths in a folder, as OwnFolder gives it (a trailing backslash or
// none); an empty folder is one that could not be read.
ComponentPaths ComponentPathsInFolder(const std::wstring& folder);

// The paths in the folder of the registrar's own program.
ComponentPaths OwnComponentPaths();

// Tells whether a path names an existing file that is not a directory.
using ComponentFileTest = bool (*)(const std::wstring& path);

// The path of the first missing file, the main program before the library,
// or nullptr when both are present. The result points into paths.
const std::wstring* FirstMissingFile(const ComponentPaths& paths, ComponentFileTest isFile);
