// Whether a package may be applied to what is installed: its release record
// against the installed one. A package never takes the install folder back
// to an older version; a build with the vendor's key applies only packages
// that say which release they make.
#pragma once

#include <windows.h>

#include <string>

#include "release/ReleaseRecord.h"
#include "package/PackageArchive.h"
#include "transaction/Item.h"

// What is installed, as far as it can be told.
struct InstalledRelease {
  bool known = false;       // a version was found
  bool hasRecord = false;   // it comes from the installed record (else from Tavro.exe's version resource)
  ReleaseRecord record;     // the installed record, when there is one
  ReleaseVersion version;   // the installed version, when known
  std::string recordBytes;  // the installed record as it is on the disk
};

enum class ReleaseVerdict {
  Accept,
  Older,         // the package's version is lower than the installed one
  NoRecord,      // a build with a key, and a package without a release record
  OtherProduct,  // the record names another product than the installed one
  // A delta package over another version than the one it was made from, or
  // over a file changed since it was installed: the full package is needed.
  NotItsSource,
  SourceChanged,
};

// The verdict's name, as the log writes it: "Older"...
const wchar_t* ReleaseVerdictName(ReleaseVerdict verdict);

// The verdict on a package (its record, or null when it carries none) over
// what is installed, for a build with a key or without one.
ReleaseVerdict JudgeRelease(bool keyed, const ReleaseRecord* package, const InstalledRelease& installed);

// The first file a delta patches whose installed content is not the one the
// patch was made from (each read as itself from the install folder root,
// held by the caller, never through a link); false when every source is as
// recorded.
bool FindChangedSource(HANDLE root, const std::wstring& installDir, const ReleaseRecord& record, std::wstring& changed);

// The first file a delta patches with a kind of patch this updater does not
// apply; null when it applies every one.
const ReleaseEntry* FindUnknownPatchKind(const ReleaseRecord& record);

// Reads the package's release record. ERROR_SUCCESS with present false when
// the package has none; ERROR_INVALID_DATA for one that is not a record, or
// larger than a record can be.
DWORD ReadPackageRelease(CPackageArchive& archive, ReleaseRecord& record, bool& present);

// What the install folder holds (root, held by the caller; installDir its
// final path): its record (kReleaseRecordName), or where there is none the
// file version of the main program's (mainName, in the folder) version
// resource. A record that is there but cannot be read (held for the whole
// wait, refused, a link at its name) gives error, and nothing is known: it
// is not taken for none. A text that is not a record counts as none.
InstalledRelease ReadInstalledRelease(HANDLE root, const std::wstring& installDir, const std::wstring& mainName,
                                      const InUseWait& wait, DWORD& error);

// The file version in a program's version resource (a module loaded as
// data, or this program with null); false when it has none.
bool FileVersionOf(HMODULE module, ReleaseVersion& version);
