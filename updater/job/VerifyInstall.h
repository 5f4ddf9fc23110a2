// Whether an install folder holds the release its record says: every file
// the installed record names, with the content it names. It only reads, so
// that support can tell a damaged installation from a healthy one; repair is
// the same version's full package, which an update takes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "release/ReleaseRecord.h"

// The exit codes of "TavroUpdate.exe --verify".
constexpr int kExitVerified = 0;   // every recorded file is there with its recorded content
constexpr int kExitDamaged = 10;   // a recorded file is missing or changed
constexpr int kExitNoRecord = 11;  // the install folder keeps no release record: nothing to compare with

struct VerifyReport {
  bool hasRecord = false;
  DWORD recordError = ERROR_SUCCESS;  // a record that is there and cannot be read
  ReleaseRecord record;
  std::vector<std::wstring> missing;     // recorded, not there (nor its folder, as itself)
  std::vector<std::wstring> changed;     // there, with other content, or not a file (a folder, a link)
  std::vector<std::wstring> unexpected;  // there, and in no record: the user's own files, as often as not

  int ExitCode() const;
};

// Compares the install folder root (held by the caller; installDir its final
// path, ending in a backslash) with its installed record. Nothing is
// followed through a link: a link is reported as unexpected and never
// entered. The updater's own files (its log, journal, record, work files
// and the backup of the main program) are none of these.
VerifyReport VerifyInstall(HANDLE root, const std::wstring& installDir);

// The report as lines, for the console and the log: what was compared, each
// name that is missing, changed or unexpected, and the verdict.
std::vector<std::wstring> DescribeVerifyReport(const VerifyReport& report);
