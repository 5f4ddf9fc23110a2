// TavroUpdate.log in the install folder: what each run did, one line for each
// thing that happened, for the people who support Tavro. Per-item progress is
// left out; failures, waits, the commit and its undo, recovery and the
// outcome are in.
#pragma once

#include <windows.h>

#include <string>

#include "job/UpdateEvents.h"
#include "transaction/TransactionEvents.h"

// The line for an event; empty for the events that are not written down.
std::wstring FormatUpdateEvent(const UpdateEvent& event);
std::wstring FormatTransactionEvent(const TransactionEvent& event);

// The first line of a run: the updater's version and its command line as given.
std::wstring FormatUpdateStart(const std::wstring& version, const std::wstring& commandLine);
// The last line of a run: its exit code and how long it took.
std::wstring FormatUpdateEnd(int exitCode, ULONGLONG milliseconds);

// The version of the running program, from its version record ("1.0.0.1"),
// or "?" when it has none.
std::wstring OwnVersion();
