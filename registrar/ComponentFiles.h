// The two component files the registrar expects in its current directory,
// the main program and its proxy/stub library, and the registrar's log beside
// them.
#pragma once

#include <windows.h>

#include <string>

struct ComponentPaths {
  // <directory>\Tavro.exe and <directory>\TavrointfProxy.dll, with one
  // backslash between also when the directory is a drive's root (C:\).
  std::wstring mainExe;
  std::wstring proxy;
  // False when the current directory could not be read into its buffer: the
  // paths are then formed from an empty directory and both count as missing,
  // so nothing is looked up or run relative to the root of the drive.
  bool directoryRead = false;
  // <directory>\TavroRegister.log; empty when the directory was not read, so
  // that nothing is written to the root of the drive.
  std::wstring log{};
};

// The paths formed from what GetCurrentDirectoryW did with a buffer of
// MAX_PATH units: nResult is its result, buffer the (zero-filled) buffer. The
// directory was read only when 0 < nResult < MAX_PATH.
ComponentPaths ComponentPathsFromDirectory(const wchar_t* buffer, DWORD nResult);

// The paths for the process's current directory.
ComponentPaths CurrentComponentPaths();

// Tells whether a path names an existing file that is not a directory.
using ComponentFileTest = bool (*)(const std::wstring& path);

// The path of the first missing file, the main program before the library,
// or nullptr when both are present. The result points into paths.
const std::wstring* FirstMissingFile(const ComponentPaths& paths, ComponentFileTest isFile);
