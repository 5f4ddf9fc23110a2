/*
 * Builds and recognises the names of the updater's own files. WorkFileName and ParseWorkFileName
 * are inverses over one table of extensions, so a name written for a number and kind reads back as
 * the same pair. IsUpdaterOwnName uses the parser for work files and compares the fixed names as
 * whole paths.
 */
#include "transaction/OwnNames.h"

#include <atomic>
#include <cwchar>

#include "base/PathText.h"

const wchar_t kJournalFileName[] = L"TavroUpdate.journal";
const wchar_t kUpdateLogFileName[] = L"TavroUpdate.log";
const wchar_t kReleaseRecordName[] = L"TavroUpdate.release";
const wchar_t kBackupFileName[] = L"bak_tavro.exe";

namespace {

constexpr wchar_t kWorkPrefix[] = L"~tav";
constexpr size_t kWorkPrefixLength = 4;
constexpr size_t kWorkDigits = 8;
constexpr size_t kWorkNameLength = kWorkPrefixLength + kWorkDigits + 4;  // "~tav" + 8 hex + ".xxx"
// Both directions read this table. Each extension must be four characters with its dot, or
// kWorkNameLength no longer fits.
const struct {
  WorkFileKind kind;
  const wchar_t* extension;
} kWorkExtensions[] = {
    {WorkFileKind::NewFile, L".tmp"},
    {WorkFileKind::OldLink, L".old"},
    {WorkFileKind::OldAway, L".del"},
    {WorkFileKind::Program, L".exe"},
};

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

}  // namespace

std::wstring WorkFileName(DWORD number, WorkFileKind kind) {
  wchar_t name[kWorkNameLength + 1];
  const wchar_t* extension = L".tmp";
  for (const auto& e : kWorkExtensions) {
    if (e.kind == kind) extension = e.extension;
  }
  // A DWORD never needs more than eight hex digits, so the name fills the buffer exactly: 16
  // characters and the terminator.
  swprintf(name, kWorkNameLength + 1, L"%ls%08lX%ls", kWorkPrefix, static_cast<unsigned long>(number), extension);
  return name;
}

// The length is checked first, which keeps the indexing below in range. number and kind are
// written only on success.
bool ParseWorkFileName(const std::wstring& name, DWORD& number, WorkFileKind& kind) {
  if (name.size() != kWorkNameLength || !IsSamePathNoCase(name.substr(0, kWorkPrefixLength), kWorkPrefix)) return false;
  DWORD value = 0;
  for (size_t i = kWorkPrefixLength; i < kWorkPrefixLength + kWorkDigits; ++i) {
    const int digit = HexValue(name[i]);
    if (digit < 0) return false;
    // Eight digits of four bits fill the DWORD without overflow: "1A2B3C4D" gives 0x1A2B3C4D.
    value = (value << 4) | static_cast<DWORD>(digit);
  }
  const std::wstring extension = name.substr(kWorkPrefixLength + kWorkDigits);
  for (const auto& e : kWorkExtensions) {
    if (IsSamePathNoCase(extension, e.extension)) {
      number = value;
      kind = e.kind;
      return true;
    }
  }
  return false;
}

DWORD NextWorkFileNumber() {
  // Numbers of two runs seldom meet: the first comes from the clock and the
  // process id. A name that is taken all the same fails its creation.
  static std::atomic<DWORD> next{(::GetTickCount() << 8) ^ (::GetCurrentProcessId() << 20) ^ ::GetCurrentProcessId()};
  // Atomic, so threads never draw the same number until the counter wraps.
  return next.fetch_add(1);
}

bool IsUpdaterOwnName(const std::wstring& relative) {
  DWORD number = 0;
  WorkFileKind kind = WorkFileKind::NewFile;
  // Without a backslash find_last_of gives npos, and npos + 1 is 0: the whole name is parsed.
  if (ParseWorkFileName(relative.substr(relative.find_last_of(L'\\') + 1), number, kind)) return true;
  // The staging notes of the versions before the journal.
  for (const std::wstring& own :
       {std::wstring(kJournalFileName), std::wstring(L"TavroUpdate.staging"), std::wstring(kUpdateLogFileName),
        std::wstring(kUpdateLogFileName) + L".1", std::wstring(kReleaseRecordName), std::wstring(kBackupFileName)}) {
    if (IsSamePathNoCase(relative, own)) return true;
  }
  return false;
}
