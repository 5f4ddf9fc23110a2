// The commands the registration job runs, and what the window shows of them.
#pragma once

#include <functional>
#include <string>

// The command run first: the given one when it has 2 or more characters, else
// the main program in double quotes followed by " --register".
std::wstring CommandOrDefault(const std::wstring& command, const std::wstring& mainExePath);

// What the component line shows of a command: the text between a leading
// double quote and the next one, else the whole command.
std::wstring DisplayNameFromCommand(const std::wstring& command);

// The program a command names, read as Windows reads the first token of a
// command line: one that starts with a double quote runs to the next one
// (without the quotes; without a closing quote, to the end), any other to the
// first blank or tab. Nothing is added or taken away: no extension, no search.
std::wstring ProgramOfCommand(const std::wstring& command);

// Whether two paths name one and the same file (IsSameFileOnDisk).
using SameFileTest = std::function<bool(const std::wstring& a, const std::wstring& b)>;

// What runs a command: the main program beside the registrar, or nothing.
struct CommandApplication {
  std::wstring program;      // the program the command names, as it names it
  std::wstring application;  // the main program's path to start the command with; empty: refused
};

// The registrar runs elevated on a command whoever starts it may write: it
// runs the command only when its program is the main program beside the
// registrar, the same file whatever the text says, and then starts it by that
// path, never by the command's own text. Any other program, or none, or no
// main program path, is refused.
CommandApplication ApplicationForCommand(const std::wstring& command, const std::wstring& mainExePath,
                                         const SameFileTest& isSameFile);

// regsvr32 as the registrar starts it: from the system directory (never
// searched for, so nothing planted in the current directory runs in its
// place), silently, on the proxy library's full path.
struct RegsvrCommand {
  std::wstring application;  // <system directory>\regsvr32.exe
  std::wstring commandLine;  // "<application>" "<proxy library>" /s
};

// False when the system directory is empty.
bool FormRegsvrCommand(const std::wstring& systemDirectory, const std::wstring& proxyPath, RegsvrCommand& command);
