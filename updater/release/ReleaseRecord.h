// The release record: what a package installs, and what the install folder
// holds. Inside every package the vendor builds (scripts/make-package), as the
// item "TavroUpdate.release" under its top folder; in the install folder, under
// the same name, written in the same commit as the files it describes.
//
// UTF-8 text, each line ending in LF, nothing else:
//
//   TavroRelease 1
//   product Tavro
//   version 2.4.0.1
//   from 2.3.0.0                                  a delta package only
//   file <sha256> <size> <name>                   a file the package carries whole
//   patch [<kind>] <sha256> <size> <source sha256> <source size> <name>
//                                                 a delta's patch of the installed file
//   keep <sha256> <size> <name>                   a delta's file left as installed
//   end <count of the lines above>
//
// sha256 is 64 lowercase hex digits of the file's content (for a patch: of
// its result, and source sha256 and source size the installed file's it
// applies to), size its bytes in decimal, name its path under the install
// folder with "/" separators, the rest of the line. The installed record
// names every file with a "file" line.
//
// A patch's kind says how its item makes the file: "zstd" (one zstd frame
// with the installed file as its prefix) or "bsdiff-zstd" (PackageDiffPatch.h);
// a line without a kind is a zstd patch, as every record was before kinds
// were named. Any other word of 1 to 32 of a-z 0-9 "-", starting with a
// letter, is a kind this updater does not know: the record still reads, and
// the update needs the full package rather than a guess at the patch.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "transaction/OwnNames.h"

// The record's name (kReleaseRecordName): the package's item under its top
// folder, and the installed record's in the install folder.
// The largest record read: a line for each of hundreds of thousands of files.
constexpr DWORD kLargestReleaseRecord = 64 * 1024 * 1024;

// A four-part version, compared part by part.
struct ReleaseVersion {
  WORD parts[4] = {};

  bool operator<(const ReleaseVersion& other) const;
  bool operator==(const ReleaseVersion& other) const;
  bool operator!=(const ReleaseVersion& other) const { return !(*this == other); }
  std::wstring Text() const;  // "2.4.0.1"
};

// Four decimal parts of 0 to 65535, without leading zeros, joined by dots.
bool ParseReleaseVersion(const std::string& text, ReleaseVersion& version);

enum class ReleaseEntryKind { File, Patch, Keep };
enum class ReleasePatchKind { Zstd, BsdiffZstd, Unknown };

struct ReleaseEntry {
  ReleaseEntryKind kind = ReleaseEntryKind::File;
  std::string sha256;        // the content the file has when installed
  ULONGLONG size = 0;        // and its size
  std::string sourceSha256;  // a patch's: the installed file it applies to
  ULONGLONG sourceSize = 0;
  ReleasePatchKind patchKind = ReleasePatchKind::Zstd;
  std::string patchKindName;  // as the record names it; empty where it names none
  std::wstring name;          // relative to the install folder, backslashes
};

struct ReleaseRecord {
  std::string product;
  ReleaseVersion version;
  bool delta = false;  // whether a "from" line names the one version it applies to
  ReleaseVersion from;
  std::vector<ReleaseEntry> entries;

  // The entry of a relative name (either separator, any case); null when
  // the record names no such file.
  const ReleaseEntry* Find(const std::wstring& relative) const;

  // Filled by ParseReleaseRecord: entries by their names in upper case.
  std::map<std::wstring, size_t> index;
};

// Reads a record strictly: every line as above, names that stay inside the
// install folder and that Windows keeps as given, none of the updater's own
// files, no name twice (in any case), patch and keep lines only with a
// "from" line. False for anything else.
bool ParseReleaseRecord(const std::string& text, ReleaseRecord& record);

// The record an install folder keeps after installing record: every file
// with a "file" line, in the order of their names' UTF-8 bytes, and no
// "from" line.
std::string FormatInstalledRecord(const ReleaseRecord& record);

// A name as the record index keeps it: backslashes, upper case.
std::wstring ReleaseKey(const std::wstring& relative);
