// The updater's command line: the update request the main program gives, or
// one of the switches a run of its own starts with.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "job/UpdateRequest.h"

// The start-up messages, in the order the checks run.
extern const wchar_t kMsgBadArguments[];  // an empty argument, or a handle of 0
extern const wchar_t kMsgBadRunDir[];     // no usable backslash in the main program path
extern const wchar_t kMsgBadPackage[];    // package missing, or a directory
// After the command line: a build with the vendor's key refuses a package
// that carries no valid signature of the vendor's.
extern const wchar_t kMsgPackageNotSigned[];

// What the checks of a command line ask of the system.
struct RequestTests {
  // Whether a path names an existing file that is not a directory.
  std::function<bool(const std::wstring& path)> isPackageFile;
  // Whether a folder is the one the updater runs from: an elevated updater
  // works on its own installation only.
  std::function<bool(const std::wstring& folder)> isOwnFolder;
};

// The system's answers: IsExistingFile, and the folder compared by identity
// with ownFolder, the running program's, held open by the caller.
RequestTests SystemRequestTests(HANDLE ownFolder);

// Reads the whole command line (the updater's own path first) into a request
// and checks it. Returns nullptr on success, else the first failure's message;
// the request is filled only on success.
const wchar_t* ParseUpdateRequest(const std::wstring& commandLine, const RequestTests& tests, UpdateRequest& request);

// After the window handle, the one argument read: the main program asks not
// to be started again. Anything else there is ignored, as it always was.
extern const wchar_t kNoRestartSwitch[];  // "--no-restart"

// The recovery start: the updater's own path and "--recover", nothing else.
extern const wchar_t kRecoverSwitch[];  // "--recover"
bool IsRecoveryStart(const std::wstring& commandLine);
// The same for "--verify".
extern const wchar_t kVerifySwitch[];  // "--verify"
bool IsVerifyStart(const std::wstring& commandLine);

// The main program path with every slash made a backslash and runs of
// backslashes folded by two left-to-right passes of "\\" -> "\".
std::wstring NormaliseMainExePath(std::wstring path);

// The decimal window-handle text read as wcstoul does with base 10, after
// trimming white space: no digits gives 0, an overflow 4294967295, and a
// minus sign negates modulo 2^32.
unsigned long ParseWindowHandleText(const std::wstring& text);
