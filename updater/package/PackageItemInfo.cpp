#include "package/PackageItemInfo.h"

#include "base/PathText.h"

#include <string.h>
#include <wchar.h>

namespace {

// Drops the first cch characters of the name, terminator included in the move.
void DropFront(LPWSTR pszName, size_t cch) {
  memmove(pszName, pszName + cch, (wcslen(pszName + cch) + 1) * sizeof(WCHAR));
}

// One cleaning step: the first rule that fits is applied. Returns false when
// none fits.
bool CleanOnce(LPWSTR pszName) {
  if (pszName[0] != L'\0' && pszName[1] == L':') {
    DropFront(pszName, 2);
    return true;
  }
  if (pszName[0] == L'\\' || pszName[0] == L'/') {
    DropFront(pszName, 1);
    return true;
  }
  if (pszName[0] == L'.' && pszName[1] == L'.' && IsPathSeparator(pszName[2])) {
    DropFront(pszName, 3);
    return true;
  }
  static const wchar_t* const s_apszSteps[] = {L"\\..\\", L"\\../", L"/../", L"/..\\"};
  for (const wchar_t* pszStep : s_apszSteps) {
    if (const wchar_t* pszHit = wcsstr(pszName, pszStep)) {
      DropFront(pszName, static_cast<size_t>(pszHit - pszName) + 4);
      return true;
    }
  }
  return false;
}

DWORD ReadLittleEndian16(const BYTE* pb) { return static_cast<DWORD>(pb[0]) | (static_cast<DWORD>(pb[1]) << 8); }

LONG ReadLittleEndian32(const BYTE* pb) {
  const DWORD dw = static_cast<DWORD>(pb[0]) | (static_cast<DWORD>(pb[1]) << 8) | (static_cast<DWORD>(pb[2]) << 16) |
                   (static_cast<DWORD>(pb[3]) << 24);
  return static_cast<LONG>(dw);
}

}  // namespace

void CleanItemName(LPWSTR pszName) {
  while (CleanOnce(pszName)) {
  }
}

DWORD AttributesFromZip(DWORD dwVersionMadeBy, DWORD dwExternalAttributes) {
  const DWORD dwHost = (dwVersionMadeBy >> 8) & 0xFF;
  if (dwHost == 0 || dwHost == 7 || dwHost == 11 || dwHost == 14) {
    // DOS-style hosts keep the Windows bits in the low byte.
    return dwExternalAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
  }
  // Elsewhere the high word is a Unix mode: bit 23 is the owner's write
  // permission, bit 30 the directory type.
  DWORD dwAttributes = FILE_ATTRIBUTE_ARCHIVE;
  if (dwExternalAttributes & 0x40000000) dwAttributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(dwExternalAttributes & 0x00800000)) dwAttributes |= FILE_ATTRIBUTE_READONLY;
  return dwAttributes;
}

DWORD ItemAttributes(DWORD dwVersionMadeBy, DWORD dwExternalAttributes, LPCWSTR pszCleanedName) {
  DWORD dwAttributes = AttributesFromZip(dwVersionMadeBy, dwExternalAttributes);
  const size_t cchName = wcslen(pszCleanedName);
  if (cchName > 0 && IsPathSeparator(pszCleanedName[cchName - 1])) dwAttributes |= FILE_ATTRIBUTE_DIRECTORY;
  return dwAttributes;
}

FILETIME DosStampToFileTime(DWORD dwDosStamp) {
  const DWORD dwDate = dwDosStamp >> 16;
  const DWORD dwTime = dwDosStamp & 0xFFFF;
  SYSTEMTIME st = {};
  st.wYear = static_cast<WORD>(1980 + (dwDate >> 9));
  st.wMonth = static_cast<WORD>((dwDate >> 5) & 15);
  st.wDay = static_cast<WORD>(dwDate & 31);
  st.wHour = static_cast<WORD>(dwTime >> 11);
  st.wMinute = static_cast<WORD>((dwTime >> 5) & 63);
  st.wSecond = static_cast<WORD>(2 * (dwTime & 31));

  FILETIME ftNone = {};
  // A field out of range is no calendar time; a day past the month's end is
  // refused by SystemTimeToFileTime itself.
  if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wHour >= 24 || st.wMinute >= 60 || st.wSecond >= 60)
    return ftNone;
  FILETIME ftLocal;
  FILETIME ftUtc;
  if (!SystemTimeToFileTime(&st, &ftLocal) || !LocalFileTimeToFileTime(&ftLocal, &ftUtc)) return ftNone;
  return ftUtc;
}

FILETIME UnixTimeToFileTime(LONG lSeconds) {
  const ULONGLONG ullTime = static_cast<ULONGLONG>(static_cast<LONGLONG>(lSeconds) * 10000000LL + 116444736000000000LL);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ullTime);
  ft.dwHighDateTime = static_cast<DWORD>(ullTime >> 32);
  return ft;
}

DWORD ApplyExtendedTimestamp(const BYTE* pbField, UINT cbField, FILETIME& ftModification, FILETIME& ftAccess,
                             FILETIME& ftCreation) {
  UINT uPos = 0;
  // A block is looked at only while its header and at least one byte fit.
  while (cbField - uPos >= 5) {
    const DWORD cbData = ReadLittleEndian16(pbField + uPos + 2);
    if (pbField[uPos] != 'U' || pbField[uPos + 1] != 'T') {
      if (cbData + 4 > cbField - uPos) break;
      uPos += 4 + cbData;
      continue;
    }

    // Times are taken only where they lie inside the block and the field.
    const UINT uEnd = (cbData + 4 < cbField - uPos) ? uPos + 4 + cbData : cbField;
    const BYTE bFlags = pbField[uPos + 4];
    FILETIME* const apftTimes[] = {&ftModification, &ftAccess, &ftCreation};
    DWORD dwTaken = 0;
    UINT uTime = uPos + 5;
    for (DWORD i = 0; i < 3; ++i) {
      if (!(bFlags & (1u << i))) continue;
      if (uEnd < 4 || uTime > uEnd - 4) break;
      *apftTimes[i] = UnixTimeToFileTime(ReadLittleEndian32(pbField + uTime));
      dwTaken |= 1u << i;
      uTime += 4;
    }
    return dwTaken;
  }
  return 0;
}
