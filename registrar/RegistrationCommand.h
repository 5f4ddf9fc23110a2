// The commands the registration job runs, and what the window shows of them.
#pragma once

#include <string>

// The command run first: the given one when it has 2 or more characters, else
// the main program in double quotes followed by " --register".
std::wstring CommandOrDefault(const std::wstring& command, const std::wstring& mainExePath);

// What the component line shows of a command: the text between a leading
// double quote and the next one, else the whole command.
std::wstring DisplayNameFromCommand(const std::wstring& command);

// regsvr32 as the registrar starts it: from the system directory (never
// searched for, so nothing planted in the current directory runs in its
// place), silently, on the proxy library's full path.
struct RegsvrCommand {
  std::wstring application;  // <system directory>\regsvr32.exe
  std::wstring commandLine;  // "<application>" "<proxy library>" /s
};

// False when the system directory is empty.
bool FormRegsvrCommand(const std::wstring& systemDirectory, const std::wstring& proxyPath, RegsvrCommand& command);
