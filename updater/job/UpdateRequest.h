// The update request: what the main program asks the updater to do, as the
// command line gave it (program/CommandLine.h reads and checks it).
#pragma once

#include <windows.h>

#include <string>

struct UpdateRequest {
  std::wstring packagePath;  // first argument, exactly as read
  std::wstring mainExePath;  // second argument, separators normalised
  std::wstring installDir;   // mainExePath up to and including its last backslash
  HWND notifyWnd = nullptr;  // third argument, decimal
  // False when "--no-restart" follows the handle: the main program is not
  // started again after the update.
  bool restartMainProgram = true;
};
