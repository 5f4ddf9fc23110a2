// The steps of the registration job that talk to Windows: starting a child
// process hidden and waiting for it, and asking COM for a ProgID.
#pragma once

#include <windows.h>

#include <string>

#include "RegistrationCommand.h"

// Starts commandLine hidden (no window shown, no handles inherited, our own
// environment and current directory) and waits for it at most waitMs. With
// application null, Windows takes the program from the command line's first
// token. When the wait ended with the process and exitCode is given, it
// receives the exit code. False when the process could not be started.
bool RunHidden(LPCWSTR application, const std::wstring& commandLine, DWORD waitMs, DWORD* exitCode);

// True when the command was started, ended and its exit code was 0.
bool RunHiddenToSuccess(const std::wstring& commandLine);

// regsvr32 from this system's own directory, for the library at proxyPath.
// False when the system directory cannot be read.
bool SystemRegsvrCommand(const std::wstring& proxyPath, RegsvrCommand& command);

// Initialises COM on this thread (it must be the first initialisation here)
// and asks it for progId. True when the ProgID resolves to a class.
bool IsProgIdRegistered(LPCWSTR progId);
