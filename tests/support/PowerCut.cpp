/*
 * Takes the install folder back, from the record a stepped run left in "<record>.power", to the
 * state a power cut would have left. ApplyPowerCut sorts the lines into name changes, numbers of
 * the files the run made, and the length of each that was last flushed. It passes the name changes
 * that are lost to Undo, last one first, and then LoseData cuts or zeroes the made files that
 * FilesBelow finds. Names go first because the data step works on files where they are by then.
 * ForgetPowerRecord has to come before another run with the same record path, since the recorder
 * only appends.
 */
#include "tests/support/PowerCut.h"

#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "base/Handles.h"
#include "base/PathText.h"
#include "tests/support/Files.h"
#include "transaction/FileSystem.h"

namespace {

// One name change of the record, with kind and step split off. The other fields depend on the
// kind: a path for mkdir and link; file number and path for create; old name, new name and stash
// for rename; path, stash and folder flag for delete; path, attributes and three times for
// setinfo.
struct Change {
  std::string kind;
  int step = 0;
  std::vector<std::wstring> fields;  // as written after the step
};

// Windows allows no tab in a file name, so paths need no quoting. The result has at least one
// field, even for an empty line.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

// Reads back what Hex in SteppedFileSystem.cpp writes: "1F" gives 31. File numbers, attributes and
// times are in hex; steps and lengths are decimal and must not come here.
ULONGLONG HexValue(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 16); }

// DeleteFileW refuses a read-only file, so the attribute is cleared first. A path that is not
// there counts as writable, and the delete after it fails instead.
bool Writable(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ||
         ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != FALSE;
}

// Puts one change back; false with why. Names that cannot be deleted (a
// second name of a DLL this process keeps loaded) go to aside instead.
bool Undo(const Change& c, const std::wstring& aside, std::string& why) {
  // Adds one line to why and returns false, so that "call || fail(name)" is the result of a whole
  // case.
  auto fail = [&](const std::wstring& what) {
    why += c.kind + " " + std::to_string(c.step) + ": " + WideToUtf8(what) + " (error " +
           std::to_string(::GetLastError()) + ")\n";
    return false;
  };
  const std::vector<std::wstring>& f = c.fields;
  // RemoveDirectoryW takes only an empty folder. What the run made inside has a higher step, so it
  // has been undone before this.
  if (c.kind == "mkdir") return ::RemoveDirectoryW(f[0].c_str()) || fail(f[0]);
  if (c.kind == "create" || c.kind == "link") {
    // A create has the file number before its path and a link has the path alone; the path is the
    // last field of both.
    const std::wstring& path = f.back();
    if (Writable(path) && ::DeleteFileW(path.c_str())) return true;
    ::CreateDirectoryW(aside.c_str(), nullptr);
    // Step 12 on app.dll becomes "12-app.dll"; the step keeps files of the same name from
    // different folders apart.
    const std::wstring away =
        aside + L"\\" + std::to_wstring(c.step) + L"-" + path.substr(path.find_last_of(L'\\') + 1);
    return ::MoveFileExW(path.c_str(), away.c_str(), 0) || fail(path);
  }
  if (c.kind == "rename") {
    // The renamed file goes back first, which frees its new name for the file it had replaced.
    // With no flags MoveFileExW does not overwrite, so the other order would fail.
    if (!::MoveFileExW(f[1].c_str(), f[0].c_str(), 0)) return fail(f[1] + L" > " + f[0]);
    return f[2] == L"-" || ::MoveFileExW(f[2].c_str(), f[1].c_str(), 0) || fail(f[2] + L" > " + f[1]);
  }
  if (c.kind == "delete") {
    // The folder comes back empty. Deletes inside it had lower steps, so they are undone later and
    // find it there.
    if (f[2] == L"1") return ::CreateDirectoryW(f[0].c_str(), nullptr) || fail(f[0]);
    if (f[1] == L"-") return fail(L"no copy of " + f[0]);
    // Gone when its last handle closed, or still there when another
    // program held it: either way, its name back as it was.
    if (::GetFileAttributesW(f[0].c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    return ::MoveFileExW(f[1].c_str(), f[0].c_str(), 0) || fail(f[1] + L" > " + f[0]);
  }
  if (c.kind == "setinfo") {
    // ChangeTime stays 0, which tells Windows to leave it as it is.
    FILE_BASIC_INFO info = {};
    info.FileAttributes = static_cast<DWORD>(HexValue(WideToUtf8(f[1])));
    info.CreationTime.QuadPart = static_cast<LONGLONG>(HexValue(WideToUtf8(f[2])));
    info.LastAccessTime.QuadPart = static_cast<LONGLONG>(HexValue(WideToUtf8(f[3])));
    info.LastWriteTime.QuadPart = static_cast<LONGLONG>(HexValue(WideToUtf8(f[4])));
    // Wine refuses the right to write attributes on a read-only file, and
    // lets them be set without it.
    UniqueHandle file(::CreateFileW(f[0].c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file)
      file.Reset(::CreateFileW(f[0].c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return (file && ::SetFileInformationByHandle(file.Get(), FileBasicInfo, &info, sizeof(info))) || fail(f[0]);
  }
  return true;
}

// The data a power cut loses of one file the run made: past durable bytes.
bool LoseData(const std::wstring& path, ULONGLONG durable, PowerCut::LostData data, std::string& why) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
  // A read-only file cannot be opened for writing, so the attribute is lifted here and put back
  // once the handle is closed.
  if (readOnly) ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  bool done = false;
  {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size;
    if (file && ::GetFileSizeEx(file.Get(), &size)) {
      // With 40 bytes durable, a file of 40 or fewer is left alone. One of 100 is cut to 40, or
      // stays at 100 with its last 60 bytes zero.
      if (static_cast<ULONGLONG>(size.QuadPart) <= durable) {
        done = true;
      } else if (data == PowerCut::LostData::CutBack) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(durable);
        done = ::SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN) && ::SetEndOfFile(file.Get());
      } else {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(durable);
        const std::string zeros(static_cast<size_t>(static_cast<ULONGLONG>(size.QuadPart) - durable), '\0');
        DWORD written = 0;
        done = ::SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN) &&
               ::WriteFile(file.Get(), zeros.data(), static_cast<DWORD>(zeros.size()), &written, nullptr) &&
               written == zeros.size();
      }
    }
  }
  if (readOnly) ::SetFileAttributesW(path.c_str(), attributes);
  if (!done) why += "data of " + WideToUtf8(path) + " (error " + std::to_string(::GetLastError()) + ")\n";
  return done;
}

// Every file below folder, with its number on the volume.
void FilesBelow(const std::wstring& folder, std::map<ULONGLONG, std::vector<std::wstring>>& files) {
  WIN32_FIND_DATAW data;
  UniqueFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &data));
  if (!find) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    // Links and junctions are not followed, as they can lead out of the folder or round in a
    // circle.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      FilesBelow(path, files);
      continue;
    }
    UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
    CWindowsFileSystem fs;
    ULONGLONG id = 0;
    // Hard links share one number, so all names of a file land in one list and its data can be
    // handled once.
    if (file && fs.QueryId(file.Get(), id) == ERROR_SUCCESS) files[id].push_back(path);
  } while (::FindNextFileW(find.Get(), &data));
}

}  // namespace

bool ApplyPowerCut(const std::wstring& record, const std::wstring& folder, const PowerCut& cut, std::string& why,
                   int& lastKept) {
  // A record that is not there reads as empty: nothing is undone, lastKept is 0 and the result is
  // true.
  const std::string text = ReadWholeFile(record + L".power").value_or("");
  std::vector<Change> changes;
  std::map<ULONGLONG, ULONGLONG> durable;
  std::set<ULONGLONG> made;
  int flushedAt = 0;
  for (const std::string& line : LinesOf(text, "\n")) {
    if (line.empty()) continue;
    const std::vector<std::string> fields = Split(line);
    if (fields[0] == "volume") {
      flushedAt = std::atoi(fields[1].c_str());
    } else if (fields[0] == "durable") {
      // A later line for the same file replaces the earlier one, so the last flush counts.
      durable[HexValue(fields[1])] = std::strtoull(fields[2].c_str(), nullptr, 10);
    } else {
      Change change;
      change.kind = fields[0];
      change.step = std::atoi(fields[1].c_str());
      for (size_t i = 2; i < fields.size(); ++i) change.fields.push_back(Utf8ToWide(fields[i]));
      if (change.kind == "create") made.insert(HexValue(fields[2]));
      changes.push_back(change);
    }
  }
  // The names changed after the volume's last flush, of which the last are
  // lost.
  std::vector<const Change*> unflushed;
  for (const Change& change : changes) {
    // With the last flush at step 7, a change of step 7 is on the disk and one of step 8 can still
    // be lost.
    if (change.step > flushedAt) unflushed.push_back(&change);
  }
  const int count = static_cast<int>(unflushed.size());
  // Of 5 unflushed changes, 2 keeps the first two, 9 keeps all five, -1 keeps four and -7 keeps
  // none.
  const int kept = cut.keptNames >= 0 ? std::min(cut.keptNames, count) : std::max(0, count + cut.keptNames);
  bool whole = true;
  const std::wstring aside = record + L".lost";
  // Goes from the last change to the first, as each undo expects the names its own step left. Undo
  // stands before the && so that one failure does not stop the rest.
  for (int i = count; i-- > kept;) whole = Undo(*unflushed[static_cast<size_t>(i)], aside, why) && whole;
  lastKept = kept > 0 ? unflushed[static_cast<size_t>(kept - 1)]->step : flushedAt;
  if (kept == count && !changes.empty()) lastKept = std::max(lastKept, changes.back().step);
  // What is there now of the files the run made keeps only what was flushed.
  std::map<ULONGLONG, std::vector<std::wstring>> files;
  FilesBelow(folder, files);
  for (const auto& file : files) {
    // Files that were there before the run keep their data, whatever was done to their names.
    if (made.count(file.first) == 0) continue;
    const auto found = durable.find(file.first);
    // A made file with no durable line was not flushed at all and loses everything from byte 0.
    // One name is enough, since hard links share the data.
    whole = LoseData(file.second.front(), found == durable.end() ? 0 : found->second, cut.data, why) && whole;
  }
  return whole;
}

void ForgetPowerRecord(const std::wstring& record) {
  ::DeleteFileW((record + L".power").c_str());
  // What cannot be deleted (a second name of a DLL that stays loaded) goes
  // with its folder under another name, so that the next run starts with
  // none.
  static int forgotten = 0;
  // The first call in process 1234 moves the folders to ".stash.1234.1" and ".lost.1234.2". The
  // count goes up even when there is no folder to move, so no name is used twice in a process.
  for (const wchar_t* kind : {L".stash", L".lost"}) {
    const std::wstring folder = record + kind;
    const std::wstring away =
        folder + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(++forgotten);
    if (::MoveFileW(folder.c_str(), away.c_str())) RemoveTree(away);
  }
}
