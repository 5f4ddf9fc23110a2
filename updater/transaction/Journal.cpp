/*
 * Builds the journal's records as lines of text and reads them back after a run has ended early. A
 * journal holds the header, the staged folders and files, a commit block that ends in "forward",
 * and then at most one "back" or "done". The builders only return text; writing it in that order
 * is up to the caller. ParseJournal first has SplitRecords check each line's CRC-32 and find where
 * the whole lines end, then reads the records strictly in that order and refuses the text at the
 * first one out of place.
 */
#include "transaction/Journal.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/PathText.h"

namespace {

// The first record is compared with this as a whole, so a journal with any other header text is
// refused.
constexpr char kHeader[] = "TavroUpdate journal 3";

DWORD Crc32Of(const std::string& bytes) {
  return static_cast<DWORD>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The width is fixed because the parsers find the fields of a record by position, and ParseHex8
// takes exactly eight upper case digits.
std::string Hex8(DWORD value) {
  char text[16];
  snprintf(text, sizeof(text), "%08lX", static_cast<unsigned long>(value));
  return text;
}

// A record as a line: the record, a tab, its CRC-32, CR LF.
std::string Line(const std::string& record) { return record + "\t" + Hex8(Crc32Of(record)) + "\r\n"; }

bool ParseHex8(const std::string& text, DWORD& value) {
  // The characters are checked first because strtoul alone would also take leading blanks, a sign
  // or "0x".
  if (text.size() != 8 || text.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
  value = static_cast<DWORD>(strtoul(text.c_str(), nullptr, 16));
  return true;
}

bool ParseCount(const std::string& text, size_t& count) {
  // Nine digits at most: 999999999 still fits 32 bits, so strtoul cannot overflow.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  count = static_cast<size_t>(strtoul(text.c_str(), nullptr, 10));
  return true;
}

// Written in two halves because unsigned long has 32 bits on Windows: 0x100000002 becomes
// "0000000100000002".
std::string Hex16(ULONGLONG value) {
  char text[24];
  snprintf(text, sizeof(text), "%08lX%08lX", static_cast<unsigned long>(value >> 32),
           static_cast<unsigned long>(value & 0xFFFFFFFFu));
  return text;
}

bool ParseHex16(const std::string& text, ULONGLONG& value) {
  DWORD high = 0, low = 0;
  if (text.size() != 16 || !ParseHex8(text.substr(0, 8), high) || !ParseHex8(text.substr(8), low)) return false;
  value = (static_cast<ULONGLONG>(high) << 32) | low;
  return true;
}

// "<number> <relative>": a staged file or a dropped one.
bool ParseNumbered(const std::string& rest, DWORD& number, std::wstring& relative) {
  // The shortest record is eight digits, a blank and one character, which makes 10. In "0000001F
  // lib\a.dll" the blank is at 8 and the path starts at 9.
  if (rest.size() < 10 || rest[8] != ' ' || !ParseHex8(rest.substr(0, 8), number)) return false;
  relative = Utf8ToWide(rest.substr(9));
  return IsSafeRelativeTarget(relative);
}

// "<number> <id>... <relative>": a file of the plan, with the numbers of the
// files it has on the volume (count of them).
bool ParseNumberedWithIds(const std::string& rest, DWORD& number, ULONGLONG* ids, size_t count,
                          std::wstring& relative) {
  // The number and its blank take 9 characters and each id with its blank 17, so the path starts
  // at 26 after one id and at 43 after two. It comes last and runs to the end, so it may contain
  // blanks itself.
  const size_t at = 9 + 17 * count;
  if (rest.size() <= at || rest[8] != ' ' || !ParseHex8(rest.substr(0, 8), number)) return false;
  for (size_t i = 0; i < count; ++i) {
    if (rest[9 + 17 * i + 16] != ' ' || !ParseHex16(rest.substr(9 + 17 * i, 16), ids[i])) return false;
  }
  relative = Utf8ToWide(rest.substr(at));
  return IsSafeRelativeTarget(relative);
}

// Splits the text into its records, and says where its last whole line
// ends. The text ends at its first zero byte:
// a hole where lines that were never flushed were lost with the power. A
// line that is not whole, or whose CRC-32 disagrees, ends the journal when
// nothing follows it (it was being written when the run ended); anywhere
// else it makes the text not ours.
bool SplitRecords(const std::string& whole, std::vector<std::string>& records, JournalEnd& end, size_t& wholeBytes) {
  const size_t hole = whole.find('\0');
  const std::string text = whole.substr(0, hole);
  end = hole == std::string::npos ? JournalEnd::Whole : JournalEnd::Hole;
  size_t at = 0;
  while (at < text.size()) {
    const size_t stop = text.find("\r\n", at);
    const bool last = stop == std::string::npos || stop + 2 == text.size();
    const std::string line = text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
    // The CRC-32 follows the last tab, so a tab inside the record does no harm.
    const size_t tab = line.rfind('\t');
    DWORD crc = 0;
    const bool good = stop != std::string::npos && tab != std::string::npos && ParseHex8(line.substr(tab + 1), crc) &&
                      crc == Crc32Of(line.substr(0, tab));
    if (!good) {
      // Cut short where the hole begins is as cut short by a kill.
      if (last && end == JournalEnd::Whole) end = JournalEnd::TornLine;
      // The records before this line are kept and wholeBytes stays at the end of the last good
      // one: after 30 good bytes and 12 torn ones it is 30.
      return last;
    }
    records.push_back(line.substr(0, tab));
    at = stop + 2;
    wholeBytes = at;
  }
  return true;
}

}  // namespace

std::string JournalHeader() { return Line(kHeader); }

std::string FolderRecord(const std::wstring& relative) { return Line("folder " + WideToUtf8(relative)); }

std::string StagedFileRecord(DWORD number, const std::wstring& relative) {
  return Line("file " + Hex8(number) + " " + WideToUtf8(relative));
}

std::string CommitRecords(const std::vector<PlanEntry>& plan, const std::vector<std::wstring>& emptiedFolders,
                          bool hasProgram, DWORD programNumber) {
  std::string lines;
  if (hasProgram) lines += Line("program " + Hex8(programNumber));
  for (const PlanEntry& entry : plan) {
    switch (entry.kind) {
      case PlanKind::Add:
        lines += Line("add " + Hex8(entry.number) + " " + Hex16(entry.id) + " " + WideToUtf8(entry.relative));
        break;
      case PlanKind::Replace:
        lines += Line("replace " + Hex8(entry.number) + " " + Hex16(entry.id) + " " + Hex16(entry.oldId) + " " +
                      WideToUtf8(entry.relative));
        break;
      case PlanKind::Drop:
        // A drop has no new file, so its two id fields hold oldId and written; ParsePlanLine reads
        // them back in this same order.
        lines += Line("drop " + Hex8(entry.number) + " " + Hex16(entry.oldId) + " " + Hex16(entry.written) + " " +
                      WideToUtf8(entry.relative));
        break;
    }
  }
  for (const std::wstring& folder : emptiedFolders) lines += Line("emptied " + WideToUtf8(folder));
  // The "commit" and "forward" lines are not counted: a program, two plan entries and one emptied
  // folder give "commit 4".
  const size_t count = plan.size() + emptiedFolders.size() + (hasProgram ? 1 : 0);
  return Line("commit " + std::to_string(count)) + lines + Line("forward");
}

// Only Back and Done belong here; "forward" is written by CommitRecords, as the end of its block.
std::string DirectionRecord(Direction direction) { return Line(direction == Direction::Back ? "back" : "done"); }

namespace {

// The words passed in end with their blank, so "file " does not match a longer word that begins
// the same way. rest is set only on a match.
bool StartsWith(const std::string& text, const char* word, std::string& rest) {
  const size_t n = strlen(word);
  if (text.compare(0, n, word) != 0) return false;
  rest = text.substr(n);
  return true;
}

// One line of the plan, into read; false when it is no such line.
bool ParsePlanLine(const std::string& r, JournalContent& read) {
  std::string rest;
  PlanEntry entry;
  if (StartsWith(r, "add ", rest)) {
    entry.kind = PlanKind::Add;
    if (!ParseNumberedWithIds(rest, entry.number, &entry.id, 1, entry.relative)) return false;
  } else if (StartsWith(r, "replace ", rest)) {
    entry.kind = PlanKind::Replace;
    ULONGLONG ids[2] = {};
    if (!ParseNumberedWithIds(rest, entry.number, ids, 2, entry.relative)) return false;
    entry.id = ids[0];
    entry.oldId = ids[1];
  } else if (StartsWith(r, "drop ", rest)) {
    entry.kind = PlanKind::Drop;
    ULONGLONG ids[2] = {};
    if (!ParseNumberedWithIds(rest, entry.number, ids, 2, entry.relative)) return false;
    entry.oldId = ids[0];
    entry.written = ids[1];
  } else if (StartsWith(r, "emptied ", rest)) {
    const std::wstring relative = Utf8ToWide(rest);
    if (!IsSafeRelativeTarget(relative)) return false;
    read.emptiedFolders.push_back(relative);
    return true;
  } else if (StartsWith(r, "program ", rest)) {
    // A second "program" line would overwrite the first number, so it makes the plan unreadable.
    if (read.hasProgram || !ParseHex8(rest, read.programNumber)) return false;
    read.hasProgram = true;
    return true;
  } else {
    return false;
  }
  // Only add, replace and drop get here; the other two kinds have returned after filling their own
  // fields.
  read.plan.push_back(entry);
  return true;
}

}  // namespace

bool ParseJournal(const std::string& text, JournalContent& content) {
  content = JournalContent();
  std::vector<std::string> records;
  JournalEnd end = JournalEnd::Whole;
  size_t wholeBytes = 0;
  if (!SplitRecords(text, records, end, wholeBytes)) return false;
  content.end = end;
  content.wholeBytes = wholeBytes;
  // An empty journal, or one whose header line was cut short, is valid and says that nothing was
  // staged.
  if (records.empty()) return true;
  if (records[0] != kHeader) return false;
  // Records are gathered here and moved to content only at the end, so a refusal further down
  // leaves no half-read lists with the caller, just end and wholeBytes.
  JournalContent read;
  read.end = end;
  read.wholeBytes = wholeBytes;
  size_t i = 1;
  // What was staged.
  for (; i < records.size(); ++i) {
    const std::string& r = records[i];
    std::string rest;
    if (StartsWith(r, "folder ", rest)) {
      const std::wstring relative = Utf8ToWide(rest);
      if (!IsSafeRelativeTarget(relative)) return false;
      read.folders.push_back(relative);
    } else if (StartsWith(r, "file ", rest)) {
      DWORD number = 0;
      std::wstring relative;
      if (!ParseNumbered(rest, number, relative)) return false;
      read.stagedFiles.emplace_back(number, relative);
    } else {
      // Folder and file records may come in any mix; the first record of another kind has to open
      // the commit block.
      break;
    }
  }
  // The plan, whole with its "forward", or not begun. A plan cut short is
  // one whose writing was cut short: no file had moved yet.
  if (i < records.size()) {
    size_t count = 0;
    std::string rest;
    if (!StartsWith(records[i], "commit ", rest) || !ParseCount(rest, count)) return false;
    ++i;
    // The plan is read apart from the staged lists so that a block cut short can be dropped whole.
    JournalContent plan;
    size_t lines = 0;
    for (; i < records.size() && lines < count; ++i, ++lines) {
      if (!ParsePlanLine(records[i], plan)) return false;
    }
    // Running out of records here means the block has no "forward". After "commit 3" and two plan
    // lines, the result holds the staged folders and files but no plan.
    if (i < records.size()) {
      if (lines != count || records[i] != "forward") return false;
      ++i;
      read.plan.swap(plan.plan);
      read.emptiedFolders.swap(plan.emptiedFolders);
      read.hasProgram = plan.hasProgram;
      read.programNumber = plan.programNumber;
      read.direction = Direction::Forward;
      if (i < records.size()) {
        if (records[i] == "back") {
          read.direction = Direction::Back;
        } else if (records[i] == "done") {
          read.direction = Direction::Done;
        } else {
          return false;
        }
        ++i;
      }
    }
  }
  // Nothing may follow the direction: "back" and then "done" is refused.
  if (i != records.size()) return false;
  content = std::move(read);
  return true;
}

// The paths read from a journal pass through here, so that none can name a place outside the
// install folder. A leading separator or a colon is refused, which rules out "C:\a" and also a
// named stream such as "a.txt:b".
bool IsSafeRelativeTarget(const std::wstring& relative) {
  if (relative.empty() || IsPathSeparator(relative[0]) || relative.find(L':') != std::wstring::npos) return false;
  size_t start = 0;
  // The loop goes one past the end so that the last component is checked too. "lib\..\a" fails on
  // its middle part, and "lib\" on the empty one after the separator.
  for (size_t i = 0; i <= relative.size(); ++i) {
    if (i < relative.size() && !IsPathSeparator(relative[i])) continue;
    const std::wstring component = relative.substr(start, i - start);
    if (component.empty() || component == L"." || component == L"..") return false;
    start = i + 1;
  }
  return IsPathWindowsCanHold(relative.c_str(), relative.size());
}
