#include "transaction/Journal.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "base/PathText.h"

namespace {

constexpr char kHeader[] = "TavroUpdate journal 2";

DWORD Crc32Of(const std::string& bytes) {
  return static_cast<DWORD>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string Hex8(DWORD value) {
  char text[16];
  snprintf(text, sizeof(text), "%08lX", static_cast<unsigned long>(value));
  return text;
}

// A record as a line: the record, a tab, its CRC-32, CR LF.
std::string Line(const std::string& record) { return record + "\t" + Hex8(Crc32Of(record)) + "\r\n"; }

bool ParseHex8(const std::string& text, DWORD& value) {
  if (text.size() != 8 || text.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
  value = static_cast<DWORD>(strtoul(text.c_str(), nullptr, 16));
  return true;
}

bool ParseCount(const std::string& text, size_t& count) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  count = static_cast<size_t>(strtoul(text.c_str(), nullptr, 10));
  return true;
}

// "<word> <number> <relative>": a staged file or a line of the plan.
bool ParseNumbered(const std::string& rest, DWORD& number, std::wstring& relative) {
  if (rest.size() < 10 || rest[8] != ' ' || !ParseHex8(rest.substr(0, 8), number)) return false;
  relative = Utf8ToWide(rest.substr(9));
  return IsSafeRelativeTarget(relative);
}

// Splits the text into its records. A line that is not whole, or whose
// CRC-32 disagrees, ends the journal when nothing follows it (it was being
// written when the run ended); anywhere else it makes the text not ours.
bool SplitRecords(const std::string& text, std::vector<std::string>& records) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    const bool last = end == std::string::npos || end + 2 == text.size();
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t tab = line.rfind('\t');
    DWORD crc = 0;
    const bool whole = end != std::string::npos && tab != std::string::npos && ParseHex8(line.substr(tab + 1), crc) &&
                       crc == Crc32Of(line.substr(0, tab));
    if (!whole) return last;
    records.push_back(line.substr(0, tab));
    at = end + 2;
  }
  return true;
}

}  // namespace

std::string JournalHeader() { return Line(kHeader); }

std::string FolderRecord(const std::wstring& relative) { return Line("folder " + WideToUtf8(relative)); }

std::string StagedFileRecord(DWORD number, const std::wstring& relative) {
  return Line("file " + Hex8(number) + " " + WideToUtf8(relative));
}

std::string CommitRecords(const std::vector<PlanEntry>& plan, const std::vector<std::wstring>& emptiedFolders) {
  std::string text = Line("commit " + std::to_string(plan.size()));
  for (const PlanEntry& entry : plan) {
    const char* word = entry.kind == PlanKind::NewFile   ? "new "
                       : entry.kind == PlanKind::Replace ? "replace "
                                                         : "aside ";
    text += Line(word + Hex8(entry.number) + " " + WideToUtf8(entry.relative));
  }
  for (const std::wstring& folder : emptiedFolders) text += Line("emptied " + WideToUtf8(folder));
  return text + Line("forward");
}

std::string DirectionRecord(Direction direction) { return Line(direction == Direction::Back ? "back" : "done"); }

bool ParseJournal(const std::string& text, JournalContent& content) {
  content = JournalContent();
  std::vector<std::string> records;
  if (!SplitRecords(text, records)) return false;
  if (records.empty()) return true;
  if (records[0] != kHeader) return false;
  JournalContent read;
  size_t i = 1;
  // What was staged.
  for (; i < records.size(); ++i) {
    const std::string& r = records[i];
    if (r.compare(0, 7, "folder ") == 0) {
      const std::wstring relative = Utf8ToWide(r.substr(7));
      if (!IsSafeRelativeTarget(relative)) return false;
      read.folders.push_back(relative);
    } else if (r.compare(0, 5, "file ") == 0) {
      DWORD number = 0;
      std::wstring relative;
      if (!ParseNumbered(r.substr(5), number, relative)) return false;
      read.stagedFiles.emplace_back(number, relative);
    } else {
      break;
    }
  }
  // The plan, whole with its "forward", or not begun. A plan cut short is
  // one whose writing was cut short: no file had moved yet.
  if (i < records.size()) {
    size_t count = 0;
    if (records[i].compare(0, 7, "commit ") != 0 || !ParseCount(records[i].substr(7), count)) return false;
    ++i;
    std::vector<PlanEntry> plan;
    std::vector<std::wstring> emptied;
    for (; i < records.size() && plan.size() < count; ++i) {
      const std::string& r = records[i];
      PlanEntry entry;
      std::string rest;
      if (r.compare(0, 4, "new ") == 0) {
        entry.kind = PlanKind::NewFile;
        rest = r.substr(4);
      } else if (r.compare(0, 8, "replace ") == 0) {
        entry.kind = PlanKind::Replace;
        rest = r.substr(8);
      } else if (r.compare(0, 6, "aside ") == 0) {
        entry.kind = PlanKind::Aside;
        rest = r.substr(6);
      } else {
        return false;
      }
      if (!ParseNumbered(rest, entry.number, entry.relative)) return false;
      plan.push_back(entry);
    }
    for (; i < records.size() && plan.size() == count && records[i].compare(0, 8, "emptied ") == 0; ++i) {
      const std::wstring relative = Utf8ToWide(records[i].substr(8));
      if (!IsSafeRelativeTarget(relative)) return false;
      emptied.push_back(relative);
    }
    if (i < records.size()) {
      if (plan.size() != count || records[i] != "forward") return false;
      ++i;
      read.plan.swap(plan);
      read.emptiedFolders.swap(emptied);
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
  if (i != records.size()) return false;
  content = std::move(read);
  return true;
}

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
