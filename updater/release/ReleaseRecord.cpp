/*
 * Turns the text of a release record into a ReleaseRecord, and a record back into text.
 * ParseReleaseRecord cuts the text into lines, takes the head lines in their fixed order and gives
 * the entry lines to ParseEntry, filling entries and index together; the caller's record is filled
 * only once the end line agrees. Find looks names up by the same ReleaseKey the parser stored them
 * under. FormatInstalledRecord leaves out what only a delta has.
 */
#include "release/ReleaseRecord.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "transaction/OwnNames.h"
#include "base/PathText.h"
#include "transaction/Journal.h"

namespace {

// Compared whole when read: with another text here, records already installed no longer parse, and
// ReadInstalledRelease falls back to the main program's version.
constexpr char kHeader[] = "TavroRelease 1";

bool IsDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A decimal number without leading zeros, at most max.
bool ParseNumber(const std::string& text, ULONGLONG max, ULONGLONG& value) {
  // Nineteen digits at most stay below 2^64, so the sum cannot overflow before it is held against
  // max. "0" passes, "007" does not.
  if (!IsDigits(text) || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) value = value * 10 + static_cast<ULONGLONG>(c - '0');
  return value <= max;
}

bool IsSha256(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool IsProductId(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A patch's kind as the record may name it: 1 to 32 of a-z 0-9 "-", a
// letter first, so that it never reads as a SHA-256.
bool IsPatchKind(const std::string& text) {
  return !text.empty() && text.size() <= 32 && text[0] >= 'a' && text[0] <= 'z' &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

ReleasePatchKind PatchKindNamed(const std::string& name) {
  return name.empty() || name == "zstd" ? ReleasePatchKind::Zstd
         : name == "bsdiff-zstd"        ? ReleasePatchKind::BsdiffZstd
                                        : ReleasePatchKind::Unknown;
}

// Splits "word rest": false when there is no blank.
bool SplitWord(const std::string& line, std::string& word, std::string& rest) {
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return false;
  // word is set before rest because ParseEntry passes one string as both line and rest; the other
  // way round, word would be cut from the shortened text.
  word = line.substr(0, blank);
  rest = line.substr(blank + 1);
  return true;
}

// "<sha256> <size> <name>" and, for a patch, "[<kind>] <sha256> <size>
// <source sha256> <source size> <name>".
bool ParseEntry(ReleaseEntryKind kind, const std::string& rest, ReleaseEntry& entry) {
  entry.kind = kind;
  std::string field, tail = rest;
  std::string after;
  // The remainder goes to after, not tail: a first word that is no kind has to be read again below
  // as the SHA-256, whose 64 characters are over a kind's 32.
  if (kind == ReleaseEntryKind::Patch && SplitWord(tail, field, after) && IsPatchKind(field)) {
    entry.patchKindName = field;
    entry.patchKind = PatchKindNamed(field);
    tail = after;
  }
  if (!SplitWord(tail, entry.sha256, tail) || !IsSha256(entry.sha256)) return false;
  if (!SplitWord(tail, field, tail) || !ParseNumber(field, 0x7FFFFFFFFFFFFFFFULL, entry.size)) return false;
  if (kind == ReleaseEntryKind::Patch &&
      (!SplitWord(tail, entry.sourceSha256, tail) || !IsSha256(entry.sourceSha256) || !SplitWord(tail, field, tail) ||
       !ParseNumber(field, 0x7FFFFFFFFFFFFFFFULL, entry.sourceSize)))
    return false;
  // The name is the rest of the line, as UTF-8 that reads back the same.
  const std::wstring name = Utf8ToWide(tail);
  if (tail.empty() || WideToUtf8(name) != tail) return false;
  entry.name = WithBackslashes(name);
  // The updater's own files are no release's: a record that names one
  // would have an update take them away.
  return IsSafeRelativeTarget(entry.name) && !IsUpdaterOwnName(entry.name);
}

}  // namespace

bool ReleaseVersion::operator<(const ReleaseVersion& other) const {
  for (int i = 0; i < 4; ++i) {
    if (parts[i] != other.parts[i]) return parts[i] < other.parts[i];
  }
  return false;
}

bool ReleaseVersion::operator==(const ReleaseVersion& other) const {
  for (int i = 0; i < 4; ++i) {
    if (parts[i] != other.parts[i]) return false;
  }
  return true;
}

std::wstring ReleaseVersion::Text() const {
  // The longest text, 65535.65535.65535.65535, takes 23 characters and its terminator.
  wchar_t text[32];
  swprintf(text, 32, L"%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
  return text;
}

bool ParseReleaseVersion(const std::string& text, ReleaseVersion& version) {
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.', start);
    // A dot has to follow each of the first three parts and none the fourth: "2.4.0" fails at i =
    // 2, "2.4.0.1.5" at i = 3.
    if ((dot == std::string::npos) != (i == 3)) return false;
    ULONGLONG part = 0;
    if (!ParseNumber(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start), 0xFFFF, part))
      return false;
    version.parts[i] = static_cast<WORD>(part);
    start = dot + 1;
  }
  return true;
}

std::wstring ReleaseKey(const std::wstring& relative) {
  std::wstring key = WithBackslashes(relative);
  if (!key.empty()) ::CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
  return key;
}

const ReleaseEntry* ReleaseRecord::Find(const std::wstring& relative) const {
  // A record that ParseReleaseRecord did not fill has an empty index and finds nothing here,
  // whatever its entries.
  const auto it = index.find(ReleaseKey(relative));
  return it == index.end() ? nullptr : &entries[it->second];
}

bool ParseReleaseRecord(const std::string& text, ReleaseRecord& record) {
  // Cleared first, so a refused text leaves an empty record and not an earlier one.
  record = ReleaseRecord();
  if (text.size() > kLargestReleaseRecord || text.empty() || text.back() != '\n') return false;
  if (text.find('\r') != std::string::npos || text.find('\0') != std::string::npos) return false;
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    // The text is known to end in LF, so this search finds an end for every line.
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ReleaseRecord read;
  size_t i = 0;
  std::string word, rest;
  if (lines.size() < 4 || lines[i++] != kHeader) return false;
  if (!SplitWord(lines[i++], word, rest) || word != "product" || !IsProductId(rest)) return false;
  read.product = rest;
  if (!SplitWord(lines[i++], word, rest) || word != "version" || !ParseReleaseVersion(rest, read.version)) return false;
  // A line that is not "from" is not consumed: i stays, and the loop below reads it as an entry or
  // leaves it as the last line.
  if (SplitWord(lines[i], word, rest) && word == "from") {
    if (!ParseReleaseVersion(rest, read.from)) return false;
    read.delta = true;
    ++i;
  }
  for (; i + 1 < lines.size(); ++i) {
    if (!SplitWord(lines[i], word, rest)) return false;
    ReleaseEntry entry;
    if (word == "file") {
      if (!ParseEntry(ReleaseEntryKind::File, rest, entry)) return false;
    } else if (word == "patch" && read.delta) {
      if (!ParseEntry(ReleaseEntryKind::Patch, rest, entry)) return false;
    } else if (word == "keep" && read.delta) {
      if (!ParseEntry(ReleaseEntryKind::Keep, rest, entry)) return false;
    } else {
      return false;
    }
    // One file for each name: two names in different case are one file.
    if (!read.index.emplace(ReleaseKey(entry.name), read.entries.size()).second) return false;
    read.entries.push_back(std::move(entry));
  }
  ULONGLONG count = 0;
  // The count is of entries alone, without the head lines, and must match what was read. When
  // "from" was the last of four lines, i is 4 and the first test refuses the text before lines[4]
  // is touched.
  if (i + 1 != lines.size() || !SplitWord(lines[i], word, rest) || word != "end" ||
      !ParseNumber(rest, 0xFFFFFFFF, count) || count != read.entries.size())
    return false;
  record = std::move(read);
  return true;
}

std::string FormatInstalledRecord(const ReleaseRecord& record) {
  std::string text = std::string(kHeader) + "\n";
  text += "product " + record.product + "\n";
  text += "version " + WideToUtf8(record.version.Text()) + "\n";
  // In the order of the names' bytes: a release installed by a delta is
  // recorded as the same release installed whole.
  std::vector<std::pair<std::string, const ReleaseEntry*>> named;
  for (const ReleaseEntry& entry : record.entries) {
    std::wstring name = entry.name;
    for (wchar_t& c : name) {
      if (c == L'\\') c = L'/';
    }
    named.emplace_back(WideToUtf8(name), &entry);
  }
  // Bytes compare as unsigned and case counts: "Z.dll" (0x5A) goes before "a.dll" (0x61).
  std::sort(named.begin(), named.end());
  // A patch entry's sha256 and size are those of its result, so they describe the file once
  // installed; its source fields are dropped.
  for (const auto& [name, entry] : named)
    text += "file " + entry->sha256 + " " + std::to_string(entry->size) + " " + name + "\n";
  return text + "end " + std::to_string(record.entries.size()) + "\n";
}
