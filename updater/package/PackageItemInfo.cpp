#include "package/PackageItemInfo.h"

#include "base/PathText.h"

#include <string.h>
#include <wchar.h>

namespace {

// Drops the first count characters of the name, terminator included in the move.
void DropFront(LPWSTR name, size_t count) { memmove(name, name + count, (wcslen(name + count) + 1) * sizeof(WCHAR)); }

// One cleaning step: the first rule that fits is applied. Returns false when
// none fits.
bool CleanOnce(LPWSTR name) {
  if (name[0] != L'\0' && name[1] == L':') {
    DropFront(name, 2);
    return true;
  }
  if (name[0] == L'\\' || name[0] == L'/') {
    DropFront(name, 1);
    return true;
  }
  if (name[0] == L'.' && name[1] == L'.' && IsPathSeparator(name[2])) {
    DropFront(name, 3);
    return true;
  }
  static const wchar_t* const kSteps[] = {L"\\..\\", L"\\../", L"/../", L"/..\\"};
  for (const wchar_t* step : kSteps) {
    if (const wchar_t* hit = wcsstr(name, step)) {
      DropFront(name, static_cast<size_t>(hit - name) + 4);
      return true;
    }
  }
  return false;
}

DWORD ReadLittleEndian16(const BYTE* bytes) {
  return static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8);
}

LONG ReadLittleEndian32(const BYTE* bytes) {
  const DWORD value = static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8) |
                      (static_cast<DWORD>(bytes[2]) << 16) | (static_cast<DWORD>(bytes[3]) << 24);
  return static_cast<LONG>(value);
}

}  // namespace

void CleanItemName(LPWSTR name) {
  while (CleanOnce(name)) {
  }
}

DWORD AttributesFromZip(DWORD versionMadeBy, DWORD externalAttributes) {
  const DWORD host = (versionMadeBy >> 8) & 0xFF;
  if (host == 0 || host == 7 || host == 11 || host == 14) {
    // DOS-style hosts keep the Windows bits in the low byte.
    return externalAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
  }
  // Elsewhere the high word is a Unix mode: bit 23 is the owner's write
  // permission, bit 30 the directory type.
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
  if (externalAttributes & 0x40000000) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(externalAttributes & 0x00800000)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

DWORD ItemAttributes(DWORD versionMadeBy, DWORD externalAttributes, LPCWSTR cleanedName) {
  DWORD attributes = AttributesFromZip(versionMadeBy, externalAttributes);
  const size_t nameLength = wcslen(cleanedName);
  if (nameLength > 0 && IsPathSeparator(cleanedName[nameLength - 1])) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  return attributes;
}

FILETIME DosStampToFileTime(DWORD dosStamp) {
  const DWORD dosDate = dosStamp >> 16;
  const DWORD dosTime = dosStamp & 0xFFFF;
  SYSTEMTIME systemTime = {};
  systemTime.wYear = static_cast<WORD>(1980 + (dosDate >> 9));
  systemTime.wMonth = static_cast<WORD>((dosDate >> 5) & 15);
  systemTime.wDay = static_cast<WORD>(dosDate & 31);
  systemTime.wHour = static_cast<WORD>(dosTime >> 11);
  systemTime.wMinute = static_cast<WORD>((dosTime >> 5) & 63);
  systemTime.wSecond = static_cast<WORD>(2 * (dosTime & 31));

  FILETIME none = {};
  // A field out of range is no calendar time; a day past the month's end is
  // refused by SystemTimeToFileTime itself.
  if (systemTime.wMonth < 1 || systemTime.wMonth > 12 || systemTime.wDay < 1 || systemTime.wHour >= 24 ||
      systemTime.wMinute >= 60 || systemTime.wSecond >= 60)
    return none;
  FILETIME localTime;
  FILETIME utcTime;
  if (!SystemTimeToFileTime(&systemTime, &localTime) || !LocalFileTimeToFileTime(&localTime, &utcTime)) return none;
  return utcTime;
}

FILETIME UnixTimeToFileTime(LONG seconds) {
  const ULONGLONG ticks = static_cast<ULONGLONG>(static_cast<LONGLONG>(seconds) * 10000000LL + 116444736000000000LL);
  FILETIME fileTime;
  fileTime.dwLowDateTime = static_cast<DWORD>(ticks);
  fileTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return fileTime;
}

DWORD ApplyExtendedTimestamp(const BYTE* field, UINT fieldSize, FILETIME& modification, FILETIME& access,
                             FILETIME& creation) {
  UINT position = 0;
  // A block is looked at only while its header and at least one byte fit.
  while (fieldSize - position >= 5) {
    const DWORD dataSize = ReadLittleEndian16(field + position + 2);
    if (field[position] != 'U' || field[position + 1] != 'T') {
      if (dataSize + 4 > fieldSize - position) break;
      position += 4 + dataSize;
      continue;
    }

    // Times are taken only where they lie inside the block and the field.
    const UINT end = (dataSize + 4 < fieldSize - position) ? position + 4 + dataSize : fieldSize;
    const BYTE flags = field[position + 4];
    FILETIME* const times[] = {&modification, &access, &creation};
    DWORD taken = 0;
    UINT timePosition = position + 5;
    for (DWORD i = 0; i < 3; ++i) {
      if (!(flags & (1u << i))) continue;
      if (end < 4 || timePosition > end - 4) break;
      *times[i] = UnixTimeToFileTime(ReadLittleEndian32(field + timePosition));
      taken |= 1u << i;
      timePosition += 4;
    }
    return taken;
  }
  return 0;
}
