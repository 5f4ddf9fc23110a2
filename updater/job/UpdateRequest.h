// The update request: what the main program asks the updater to do, as the
// command line gave it (program/CommandLine.h reads and checks it).
#pragma once

#include <windows.h>

#include <string>

struct UpdateRequest {
  std::wstring packagePath;  // first argument, exactly as read
  std::wstring mainExePath;  // second argument, separators normalised (the program's: installDir and its name)
  std::wstring installDir;   // mainExePath up to and including its last backslash (the program's: a final path)
  HWND notifyWnd = nullptr;  // third argument, decimal
  // The install folder, held open by the program for the whole run: the
  // command line's spelling serves only to find it. installDir is then its
  // final path, the one spelling written down, shown or left to Windows.
  HANDLE installFolder = nullptr;
  // False when "--no-restart" follows the handle: the main program is not
  // started again after the update.
  bool restartMainProgram = true;
};
