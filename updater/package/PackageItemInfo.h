#pragma once

#include <windows.h>

// Plain conversions from what a zip entry stores to what the reader reports:
// the cleaned name, Windows attributes and file times. No file access here.

// Strips drive prefixes, leading separators and ".." steps from an item name,
// in place, until none is left. The name only ever gets shorter.
void CleanItemName(LPWSTR name);

// Windows attributes (read-only, hidden, system, directory, archive) from the
// central entry's "version made by" and external attributes. The high byte of
// the version names the host that made the entry.
DWORD AttributesFromZip(DWORD versionMadeBy, DWORD externalAttributes);

// The attributes an item is described with: those of AttributesFromZip, and
// the directory bit for every item whose cleaned name ends in a separator.
// Some zip writers leave a folder entry's attributes at 0; going by them
// alone, such a folder would be a file that can never be created.
DWORD ItemAttributes(DWORD versionMadeBy, DWORD externalAttributes, LPCWSTR cleanedName);

// A DOS date and time (date in the high word), taken as local time, as a UTC
// file time. A stamp that is no calendar time gives a zero FILETIME, which
// SetFileTime takes as "leave this time alone".
FILETIME DosStampToFileTime(DWORD dosStamp);

// Seconds since 1970-01-01 00:00 UTC as a file time.
FILETIME UnixTimeToFileTime(LONG seconds);

// The times an extended-timestamp ("UT") block supplied: the bits of its
// flags byte, as the zip format's extra field 0x5455 defines them.
constexpr DWORD kUtModification = 0x01;
constexpr DWORD kUtAccess = 0x02;
constexpr DWORD kUtCreation = 0x04;

// Walks a local extra field for the first "UT" block and overwrites the times
// it carries. A time is taken only when its four bytes lie wholly inside both
// the block's data and the field; the others keep their values. Returns the
// kUt* bits of the times taken.
DWORD ApplyExtendedTimestamp(const BYTE* field, UINT fieldSize, FILETIME& modification, FILETIME& access,
                             FILETIME& creation);
