/*
 * Gives tests their file system work: scratch folders, whole-file reads and writes, creation and
 * removal of trees, held folders, links, and snapshots to compare. Attribute queries by path go
 * through FileAttributes, and the functions that look into folders call themselves for what lies
 * below. SnapshotTree builds the maps that TreeDifference compares, with PrintTo wording the
 * entries. Failures come back as false, empty or zero results, so callers have to check them.
 * PackagePath relies on kStartDirectory, which is set during static initialization, before a test
 * can change the current directory.
 */
#include "tests/support/Files.h"

#include <sstream>

#include <algorithm>
#include <vector>

#include "base/FileIdentity.h"
#include "base/Handles.h"
#include "base/PathText.h"

// On failure m_path stays empty, which makes IsValid() false and leaves the destructor nothing to
// remove.
TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return;
  std::wstring root(base, n);
  // GetTempPathW ends its result in a backslash; dropping it avoids a doubled separator in the
  // candidate.
  if (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  static LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id separates test programs running side by side, the counter separates objects
    // and threads within one, and the tick count helps avoid a folder left by an earlier process
    // with the same id.
    std::wstring candidate = root + L"\\tavro-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(::InterlockedIncrement(&counter)) + L"-" +
                             std::to_wstring(::GetTickCount());
    // CreateDirectoryW fails when the name is taken, so success means the folder is new and
    // belongs to this object alone. That matters because the destructor deletes everything in it.
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      m_path = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  if (IsValid()) RemoveTree(m_path);
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  // The count is compared with the full size, so a short write is a failure. So is a string too
  // long for a DWORD: 4 GiB + 5 bytes would be cast to 5, and 5 written does not equal the size.
  return ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  // Sharing for writing lets a test read a file that another process still has open for writing,
  // if that process shares reading. An empty file gives an empty string, not nullopt.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[16384];
  // At the end of a file ReadFile succeeds with zero bytes, so it is the test of got that ends the
  // loop.
  DWORD got = 0;
  while (::ReadFile(file.Get(), chunk, sizeof(chunk), &got, nullptr) && got > 0) bytes.append(chunk, got);
  return bytes;
}

bool ReadWholeFile(const std::wstring& path, std::string& bytes) {
  std::optional<std::string> content = ReadWholeFile(path);
  if (!content) return false;
  // Reached only after a successful read: on failure the caller's string keeps what it held.
  bytes.swap(*content);
  return true;
}

// With end "\n", "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a". The end must not be
// empty, because the search would then match at start each time and never advance.
std::vector<std::string> LinesOf(const std::string& bytes, const std::string& end) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = bytes.find(end, start)) != std::string::npos; start = at + end.size()) {
    lines.push_back(bytes.substr(start, at - start));
  }
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

DWORD FileAttributes(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

bool PathExists(const std::wstring& path) { return FileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

bool FileExists(const std::wstring& path) {
  DWORD a = FileAttributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::wstring& path) {
  DWORD a = FileAttributes(path);
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so without the first test a
  // missing path would pass as a directory.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDirectories(const std::wstring& path) {
  if (path.empty() || DirectoryExists(path)) return true;
  size_t cut = path.find_last_of(L"\\/");
  // Parents are made first, and the recursion stops below a drive: for C:\a\b it makes C:\a, where
  // the character before the cut is the colon, and then C:\a\b.
  if (cut != std::wstring::npos && cut > 0 && path[cut - 1] != L':') {
    if (!CreateDirectories(path.substr(0, cut))) return false;
  }
  // A path with a trailing separator was already made by the call for its parent, so "already
  // exists" counts as success here.
  return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

bool RemoveTree(const std::wstring& path) {
  DWORD a = FileAttributes(path);
  // A path that is already gone counts as removed.
  if (a == INVALID_FILE_ATTRIBUTES) return true;
  // Windows refuses to delete a read-only file, so the bit has to go first.
  if (a & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return ::DeleteFileW(path.c_str()) != 0;

  WIN32_FIND_DATAW data;
  UniqueFindHandle find(::FindFirstFileW((path + L"\\*").c_str(), &data));
  bool ok = true;
  if (find) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      // The recursive call stands before "&& ok" so that one failure does not short-circuit the
      // removal of the remaining entries.
      ok = RemoveTree(path + L"\\" + name) && ok;
    } while (::FindNextFileW(find.Get(), &data));
  }
  // The search handle keeps the directory open, so it is closed before the directory itself is
  // removed.
  find.Reset();
  return ::RemoveDirectoryW(path.c_str()) && ok;
}

std::vector<std::wstring> EntriesOf(const std::wstring& directory) {
  std::vector<std::wstring> entries;
  std::wstring pattern = directory;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  WIN32_FIND_DATAW data;
  UniqueFindHandle find(::FindFirstFileW((pattern + L"*").c_str(), &data));
  if (!find) return entries;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") entries.push_back(name);
  } while (::FindNextFileW(find.Get(), &data));
  // The order in which a search returns names depends on the file system; sorting makes results
  // comparable between runs.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::wstring CurrentDirectory() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buffer);
  std::wstring directory(buffer, n < MAX_PATH ? n : 0);
  if (directory.empty() || directory.back() != L'\\') directory += L'\\';
  return directory;
}

namespace {

// The path Linux knows a Windows path by: Wine's own conversion.
std::string UnixPathOf(const std::wstring& path) {
  using Convert = char*(CDECL*)(const wchar_t*);
  const auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // Only Wine exports this function. On Windows itself the result is empty, and MakeFolderLink
  // then returns false.
  if (convert == nullptr) return std::string();
  char* unix = convert(path.c_str());
  if (unix == nullptr) return std::string();
  // The returned text lives on the process heap and is the caller's to free, so it is copied
  // before the release.
  const std::string text = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return text;
}

// The folder the test program started in, where CTest starts it: its own build
// folder, whatever a test makes current later.
const std::wstring kStartDirectory = CurrentDirectory();

}  // namespace

HeldFolder HoldFolder(const std::wstring& path) {
  HeldFolder folder;
  // Leaving out FILE_SHARE_DELETE is what blocks deleting or renaming the folder while the handle
  // lives. FILE_FLAG_BACKUP_SEMANTICS is required to open a directory at all.
  folder.handle.Reset(
      ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (folder.handle) folder.path = FinalPathOf(folder.handle.Get()) + L"\\";
  return folder;
}

bool MakeFolderLink(const std::wstring& target, const std::wstring& path) {
  // Wine converts only paths that exist: the link's folder, then its name.
  const size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return false;
  const std::string from = UnixPathOf(target), folder = UnixPathOf(path.substr(0, slash));
  if (from.empty() || folder.empty()) return false;
  const std::string at = folder + "/" + WideToUtf8(path.substr(slash + 1));
  // With -f an existing link is replaced, and with -n it is treated as a link; without -n, ln
  // would follow it and put the new link inside the old target.
  std::wstring command = L"Z:\\bin\\ln -sfn \"" + Utf8ToWide(from) + L"\" \"" + Utf8ToWide(at) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write to its command line, so it gets the string's own buffer and not a
  // constant.
  if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  UniqueHandle owned(process.hProcess), thread(process.hThread);
  // Wine gives no handle to wait on for a Linux program: the link is there
  // once the path leads to the target.
  auto finalOf = [](const std::wstring& folder) {
    UniqueHandle held(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return held ? FinalPathOf(held.Get()) : std::wstring();
  };
  const std::wstring wanted = finalOf(target);
  // Waits up to 200 times 50 ms, about 10 seconds. If the target cannot be opened, wanted is empty
  // and the full wait passes before false is returned.
  for (int tries = 0; tries < 200; ++tries) {
    // A missing path has every attribute bit set, so the reparse test alone would accept it.
    // Comparing final paths also tells a link that was pointed at the new target from one still
    // leading to the old.
    if (!wanted.empty() && (FileAttributes(path) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        FileAttributes(path) != INVALID_FILE_ATTRIBUTES && finalOf(path) == wanted)
      return true;
    ::Sleep(50);
  }
  return false;
}

std::wstring PendingDeletes() {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                      &opened) != ERROR_SUCCESS)
    return std::wstring();
  UniqueRegKey key(opened);
  DWORD bytes = 0;
  // The first query only asks for the size; the second fetches the data.
  if (::RegQueryValueExW(key.Get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return std::wstring();
  // The extra element covers an odd byte count, such as 7 bytes needing 4 characters, and keeps
  // the buffer from being empty.
  std::vector<wchar_t> value(bytes / sizeof(wchar_t) + 1);
  if (::RegQueryValueExW(key.Get(), L"PendingFileRenameOperations", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(value.data()), &bytes) != ERROR_SUCCESS)
    return std::wstring();
  // The value holds several strings with nulls between them, so the length is passed explicitly;
  // stopping at the first null would lose all but the first path.
  return std::wstring(value.data(), bytes / sizeof(wchar_t));
}

std::wstring PackagePath(const std::wstring& name) { return kStartDirectory + L"packages\\" + name; }

std::wstring SmallDrive() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"TAVRO_SMALL_DRIVE", buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  // The variable is expected to hold a Linux path, which Wine reaches through Z:, so /mnt/x
  // becomes Z:\mnt\x.
  return WithBackslashes(L"Z:" + std::wstring(buffer, n));
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301.
ULONGLONG ToUInt64(const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

ULONGLONG UnixTime(LONGLONG seconds) {
  // 1601-01-01 to 1970-01-01: 369 years, 89 of them leap years, in seconds.
  constexpr LONGLONG kSecondsFrom1601To1970 = (369LL * 365 + 89) * 86400;
  constexpr LONGLONG kUnitsPerSecond = 10000000;  // FILETIME counts 100 ns
  // The offset comes to 11644473600 seconds, so 0 gives 116444736000000000 and 1 gives
  // 116444736010000000.
  return static_cast<ULONGLONG>((seconds + kSecondsFrom1601To1970) * kUnitsPerSecond);
}

FileTimes TimesOf(const std::wstring& path) {
  FileTimes times;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    times.creation = ToUInt64(data.ftCreationTime);
    times.access = ToUInt64(data.ftLastAccessTime);
    times.write = ToUInt64(data.ftLastWriteTime);
  }
  return times;
}

namespace {

// root ends in a backslash, and relative is empty or ends in one, so plain concatenation gives
// valid paths. A folder "a" is stored as "a\" and its file as "a\b.txt".
void SnapshotInto(const std::wstring& root, const std::wstring& relative, TreeSnapshot& tree) {
  for (const std::wstring& name : EntriesOf(root + relative)) {
    const std::wstring path = relative + name;
    const DWORD attributes = FileAttributes(root + path);
    TreeEntry entry;
    // Other bits, such as archive, can change through ordinary writing and would make equal trees
    // differ.
    entry.attributes = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      tree[path + L"\\"] = entry;
      SnapshotInto(root, path + L"\\", tree);
    } else {
      // A file that cannot be opened still gets an entry, so it is not reported as missing.
      entry.content = ReadWholeFile(root + path).value_or("<unreadable>");
      tree[path] = entry;
    }
  }
}

}  // namespace

TreeSnapshot SnapshotTree(const std::wstring& folder) {
  TreeSnapshot tree;
  std::wstring root = folder;
  if (!root.empty() && root.back() != L'\\') root += L'\\';
  SnapshotInto(root, L"", tree);
  return tree;
}

// GoogleTest finds this function by its name and signature when it prints a TreeEntry.
void PrintTo(const TreeEntry& entry, std::ostream* os) {
  std::string start;
  // Bytes outside printable ASCII become dots, whether char is signed or not: a zip header's "PK"
  // followed by bytes 3 and 4 shows as "PK..".
  for (char c : entry.content.substr(0, 24)) start += (c >= 0x20 && c < 0x7F) ? c : '.';
  *os << entry.content.size() << " bytes \"" << start << (entry.content.size() > 24 ? "...\"" : "\"")
      << (entry.attributes ? ", attributes " + std::to_string(entry.attributes) : std::string());
}

std::string TreeDifference(const TreeSnapshot& expected, const TreeSnapshot& actual) {
  auto show = [](const TreeEntry& entry) {
    std::ostringstream text;
    PrintTo(entry, &text);
    return text.str();
  };
  std::string text;
  // This pass finds missing and differing names, the next one those only in actual. A renamed file
  // therefore appears twice, as missing and as more.
  for (const auto& e : expected) {
    const auto found = actual.find(e.first);
    if (found == actual.end()) {
      text += "missing: " + WideToUtf8(e.first) + " (" + show(e.second) + ")\n";
    } else if (!(found->second == e.second)) {
      text +=
          "differs: " + WideToUtf8(e.first) + " (expected " + show(e.second) + ", found " + show(found->second) + ")\n";
    }
  }
  for (const auto& a : actual) {
    if (expected.count(a.first) == 0) text += "more: " + WideToUtf8(a.first) + " (" + show(a.second) + ")\n";
  }
  return text;
}
