#include "transaction/Journal.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "base/FileSteps.h"
#include "base/Handles.h"
#include "base/PathText.h"

const wchar_t kJournalFileName[] = L"TavroUpdate.journal";
const wchar_t kStagingFileName[] = L"TavroUpdate.staging";

namespace {

constexpr char kJournalHeader[] = "TavroUpdate journal 1";
constexpr char kEndTag[] = "end ";

DWORD Crc32Of(const std::string& bytes) {
  return static_cast<DWORD>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Splits off the next line (ended by CR LF); false when no whole line is left.
bool NextLine(const std::string& text, size_t& at, std::string& line) {
  const size_t end = text.find("\r\n", at);
  if (end == std::string::npos) return false;
  line = text.substr(at, end - at);
  at = end + 2;
  return true;
}

bool ParseHex(const std::string& text, DWORD& value) {
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  const unsigned long parsed = strtoul(text.c_str(), &end, 16);
  if (*end != '\0' || text.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return false;
  value = static_cast<DWORD>(parsed);
  return true;
}

}  // namespace

bool IsSafeRelativeTarget(const std::wstring& relative) {
  if (relative.empty() || IsPathSeparator(relative[0]) || relative.find(L':') != std::wstring::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= relative.size(); ++i) {
    if (i < relative.size() && !IsPathSeparator(relative[i])) continue;
    const std::wstring component = relative.substr(start, i - start);
    if (component.empty() || component == L"." || component == L"..") return false;
    start = i + 1;
  }
  return IsPathWindowsCanHold(relative.c_str(), relative.size());
}

std::string FormatJournal(const std::vector<JournalEntry>& entries) {
  std::string text = std::string(kJournalHeader) + "\r\n";
  char number[16];
  for (const JournalEntry& entry : entries) {
    snprintf(number, sizeof(number), "%08lX ", static_cast<unsigned long>(entry.number));
    text += number + WideToUtf8(entry.relative) + "\r\n";
  }
  char end[48];
  snprintf(end, sizeof(end), "%s%lu %08lX\r\n", kEndTag, static_cast<unsigned long>(entries.size()),
           static_cast<unsigned long>(Crc32Of(text)));
  return text + end;
}

bool ParseJournal(const std::string& text, std::vector<JournalEntry>& entries) {
  entries.clear();
  size_t at = 0;
  std::string line;
  if (!NextLine(text, at, line) || line != kJournalHeader) return false;
  std::vector<JournalEntry> parsed;
  for (;;) {
    const size_t lineStart = at;
    if (!NextLine(text, at, line)) return false;
    if (line.compare(0, sizeof(kEndTag) - 1, kEndTag) == 0) {
      // The end line: the count and the CRC-32 of all that comes before it,
      // and nothing after it.
      const std::string rest = line.substr(sizeof(kEndTag) - 1);
      const size_t blank = rest.find(' ');
      DWORD crc = 0;
      if (blank == std::string::npos || !ParseHex(rest.substr(blank + 1), crc) || at != text.size()) return false;
      if (rest.substr(0, blank) != std::to_string(parsed.size())) return false;
      if (crc != Crc32Of(text.substr(0, lineStart))) return false;
      entries.swap(parsed);
      return true;
    }
    JournalEntry entry;
    if (line.size() < 10 || line[8] != ' ' || !ParseHex(line.substr(0, 8), entry.number)) return false;
    entry.relative = Utf8ToWide(line.substr(9));
    if (!IsSafeRelativeTarget(entry.relative)) return false;
    parsed.push_back(entry);
  }
}

bool WriteFileDurably(const std::wstring& path, const std::string& bytes, DWORD& error) {
  const size_t folderLength = path.find_last_of(L"\\/") + 1;
  CStagedFile staged;
  if (!staged.Create(path.substr(0, folderLength), FILE_ATTRIBUTE_NORMAL, error)) return false;
  DWORD written = 0;
  if (!::WriteFile(staged.Handle(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !::FlushFileBuffers(staged.Handle())) {
    error = ::GetLastError();
    return false;
  }
  staged.CloseHandle();
  if (!::MoveFileExW(ForCall(staged.Path()).c_str(), ForCall(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = ::GetLastError();
    return false;
  }
  staged.Keep();
  return true;
}

bool ReadSmallFile(const std::wstring& path, size_t limit, std::string& bytes) {
  UniqueHandle file(::CreateFileW(ForCall(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size;
  if (!file || !::GetFileSizeEx(file.Get(), &size) || size.QuadPart > static_cast<LONGLONG>(limit)) return false;
  bytes.assign(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  return bytes.empty() ||
         (::ReadFile(file.Get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size());
}
