/*
 * Passes the update's file calls on to the Windows file system and puts every call that counts as
 * a step through Run. Run applies the faults, calls the hook, makes the change, numbers it, writes
 * it down and may end the process. When a power cut is to be recorded, the steps that change names
 * or attributes also write a line to "<record>.power" with what undoes them, and flushes write how
 * much data is durable; ApplyPowerCut in PowerCut.cpp reads those lines, so both sides have to
 * agree on the fields. RecordTo has to have set the path by then, because the power record and the
 * stash are named after it.
 */
#include "tests/support/SteppedFileSystem.h"

#include <cstdio>
#include <vector>

#include "base/FileIdentity.h"
#include "base/PathText.h"

namespace {

// The last part of the path an open handle has, for the record: the name a
// step works on.
std::wstring NameOf(HANDLE handle) {
  // Room for a path of 32768 characters, the longest Windows handles, after the fixed part of the
  // structure.
  std::vector<BYTE> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  FILE_NAME_INFO* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, info, static_cast<DWORD>(buffer.size()))) return L"";
  // FileNameLength counts bytes and the name has no terminating null, so the length is divided and
  // passed explicitly.
  const std::wstring path(info->FileName, info->FileNameLength / sizeof(wchar_t));
  // "\app\core.dll" gives "core.dll". With no separator find_last_of returns npos, and npos + 1 is
  // 0, which keeps the whole string.
  return path.substr(path.find_last_of(L"\\/") + 1);
}

}  // namespace

// These words go into the step record. The power record has its own, such as "mkdir" and
// "setinfo", which Undo compares literally.
const wchar_t* StepKindName(CSteppedFileSystem::Kind kind) {
  switch (kind) {
    case CSteppedFileSystem::Kind::MakeFolder:
      return L"make-folder";
    case CSteppedFileSystem::Kind::CreateFile:
      return L"create";
    case CSteppedFileSystem::Kind::Link:
      return L"link";
    case CSteppedFileSystem::Kind::Rename:
      return L"rename";
    case CSteppedFileSystem::Kind::Delete:
      return L"delete";
    case CSteppedFileSystem::Kind::SetBasicInfo:
      return L"set-info";
    case CSteppedFileSystem::Kind::Append:
      return L"append";
    case CSteppedFileSystem::Kind::CutBack:
      return L"cut-back";
  }
  return L"?";
}

namespace {

// A full path and a name in it.
std::wstring PathIn(HANDLE folder, const std::wstring& name) { return FinalPathOf(folder) + L"\\" + name; }

// Sixteen digits and the null are the most a 64-bit value needs.
std::string Hex(ULONGLONG value) {
  char text[24];
  snprintf(text, sizeof(text), "%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Number(LONGLONG value) { return std::to_string(value); }

// Appends text to the file at path, made when it is not there.
void AppendTo(const std::wstring& path, const std::string& text) {
  // The file is opened and closed for each text, so nothing waits in a buffer of this process when
  // Run terminates it.
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file) ::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

// The order matters: a fault comes before the hook and the call, so a step it fails changes
// nothing and is neither numbered nor written down. The records are written before the stop, so
// they include the step after which the process ends.
DWORD CSteppedFileSystem::Run(Kind kind, const std::wstring& name, const StepPaths& paths,
                              const std::function<DWORD()>& call, const std::function<void(int step)>& after) {
  // Faults may be added between steps; the new counters start at 0 and the old ones keep their
  // counts.
  m_seen.resize(m_faults.size());
  for (size_t i = 0; i < m_faults.size(); ++i) {
    const Fault& fault = m_faults[i];
    if (fault.kind != kind || name.find(fault.nameHas) == std::wstring::npos) continue;
    // With n = 2 the first matching step runs, the second fails and the third runs again. With n =
    // 0 each match fails. The first fault that fires ends the loop, so faults after it do not
    // count this step.
    if (++m_seen[i] == fault.n || fault.n == 0) return fault.error;
  }
  // The number is taken only once the call succeeds. After a failed call the next step gets the
  // same number, so the hook can see a number twice.
  const int step = m_steps + 1;
  if (m_hook) m_hook(step, kind, name, paths);
  const DWORD error = call();
  if (error != ERROR_SUCCESS) return error;
  m_steps = step;
  if (after && m_power) after(step);
  if (!m_record.empty())
    AppendTo(m_record, std::to_string(step) + " " + WideToUtf8(StepKindName(kind)) + " " + WideToUtf8(name) + "\n");
  // TerminateProcess runs no destructors and no cleanup in this process, as with a kill from
  // outside.
  if (m_stopAfter != 0 && step == m_stopAfter) ::TerminateProcess(::GetCurrentProcess(), kStoppedExitCode);
  return ERROR_SUCCESS;
}

void CSteppedFileSystem::Power(const std::string& line) { AppendTo(m_record + L".power", line + "\n"); }

std::wstring CSteppedFileSystem::Stash(const std::wstring& path) {
  // A second name keeps the file itself, its number included, as a change
  // that a power cut takes back leaves it on NTFS. A read-only file gets a
  // copy instead: whether it has another name decides what the update does
  // with it.
  const std::wstring folder = m_record + L".stash";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  // The counter names the copies "1", "2" and so on, so two files of the same name do not collide.
  const std::wstring kept = folder + L"\\" + std::to_wstring(++m_stashed);
  const DWORD attributes = ::GetFileAttributesW(ForCall(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_READONLY) &&
      ::CreateHardLinkW(ForCall(kept).c_str(), ForCall(path).c_str(), nullptr))
    return kept;
  // Also reached when the hard link cannot be made. "-" means that nothing was kept, and Undo then
  // reports a deleted file as one without a copy.
  return ::CopyFileW(ForCall(path).c_str(), ForCall(kept).c_str(), FALSE) ? kept : L"-";
}

// Asks by path, since the file may have no open handle when the volume is flushed. If the path
// cannot be read, no line is written and the file's earlier durable length stands.
void CSteppedFileSystem::NoteDurable(ULONGLONG id, const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(ForCall(path).c_str(), GetFileExInfoStandard, &data)) return;
  // The size comes in two halves: high 1 and low 0 make 4294967296 bytes.
  const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  Power("durable\t" + Hex(id) + "\t" + Number(static_cast<LONGLONG>(size)));
}

// Opening and querying change nothing on the disk. These calls go straight through, without a step
// number, and no fault or hook can reach them.
DWORD CSteppedFileSystem::OpenFolder(HANDLE parent, const std::wstring& parentPath, const std::wstring& name,
                                     Access access, UniqueHandle& folder) {
  return m_windows.OpenFolder(parent, parentPath, name, access, folder);
}

DWORD CSteppedFileSystem::OpenFile(HANDLE folder, const std::wstring& name, Access access, UniqueHandle& file) {
  return m_windows.OpenFile(folder, name, access, file);
}

DWORD CSteppedFileSystem::QueryBasicInfo(HANDLE file, FILE_BASIC_INFO& info) {
  return m_windows.QueryBasicInfo(file, info);
}

DWORD CSteppedFileSystem::QueryLinks(HANDLE file, DWORD& links) { return m_windows.QueryLinks(file, links); }

DWORD CSteppedFileSystem::QueryId(HANDLE file, ULONGLONG& id) { return m_windows.QueryId(file, id); }

DWORD CSteppedFileSystem::ListFolder(HANDLE folder, std::vector<FolderEntry>& entries) {
  return m_windows.ListFolder(folder, entries);
}

DWORD CSteppedFileSystem::FlushFile(HANDLE file) {
  if (m_volume != nullptr && file == m_volume) {
    if (m_power) {
      // Everything so far is on the disk: every name, and all the data of
      // every file the run made.
      Power("volume\t" + Number(m_steps));
      // A volume flush covers all made files, so each gets a new durable line with its present
      // length.
      for (const auto& made : m_made) NoteDurable(made.first, made.second);
      return ERROR_SUCCESS;
    }
    // The first flush tells whether it can be flushed at all.
    if (++m_volumeFlushes == 1) return ERROR_SUCCESS;
    // Reached from the second flush on when a volume error was asked for: the first succeeds, and
    // each later one is counted and fails.
    ++m_volumeFlushesFailed;
    return m_volumeFlushError;
  }
  const DWORD error = m_windows.FlushFile(file);
  ULONGLONG id = 0;
  if (error == ERROR_SUCCESS && m_power && m_windows.QueryId(file, id) == ERROR_SUCCESS) {
    // Only files the run made get a line, because a power cut takes no data from others.
    const auto made = m_made.find(id);
    LARGE_INTEGER size;
    if (made != m_made.end() && ::GetFileSizeEx(file, &size))
      Power("durable\t" + Hex(id) + "\t" + Number(size.QuadPart));
  }
  return error;
}

DWORD CSteppedFileSystem::OpenVolume(const std::wstring& folder, UniqueHandle& volume) {
  if (m_volumeFlushError == ERROR_SUCCESS && !m_power) return m_windows.OpenVolume(folder, volume);
  // A handle that stands for the volume: an event of this process's own.
  volume.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Only the value is kept, for FlushFile to compare; the caller's UniqueHandle owns the event and
  // closes it.
  m_volume = volume.Get();
  return ERROR_SUCCESS;
}

DWORD CSteppedFileSystem::MakeFolder(HANDLE parent, const std::wstring& name, UniqueHandle& folder) {
  // The lambdas hold this by reference, which is sound because Run calls them before it returns.
  const StepPaths paths{PathIn(parent, name), L""};
  return Run(
      Kind::MakeFolder, name, paths, [&] { return m_windows.MakeFolder(parent, name, folder); },
      [&](int step) { Power("mkdir\t" + Number(step) + "\t" + WideToUtf8(paths.path)); });
}

DWORD CSteppedFileSystem::CreateFile(HANDLE folder, const std::wstring& name, UniqueHandle& file) {
  const StepPaths paths{PathIn(folder, name), L""};
  return Run(
      Kind::CreateFile, name, paths, [&] { return m_windows.CreateFile(folder, name, file); },
      [&](int step) {
        // The file is still open here, so its number can be read. The number follows the file
        // through renames and tells ApplyPowerCut whose data can be lost.
        ULONGLONG id = 0;
        m_windows.QueryId(file.Get(), id);
        m_made[id] = paths.path;
        Power("create\t" + Number(step) + "\t" + Hex(id) + "\t" + WideToUtf8(paths.path));
      });
}

DWORD CSteppedFileSystem::Link(HANDLE file, HANDLE folder, const std::wstring& name) {
  // Both full paths go to the hook, but the power line needs only the new name: undoing a link
  // means deleting that name.
  const StepPaths paths{FinalPathOf(file), PathIn(folder, name)};
  return Run(
      Kind::Link, NameOf(file) + L" > " + name, paths, [&] { return m_windows.Link(file, folder, name); },
      [&](int step) { Power("link\t" + Number(step) + "\t" + WideToUtf8(paths.to)); });
}

DWORD CSteppedFileSystem::Rename(HANDLE file, HANDLE folder, const std::wstring& name, bool replace) {
  // Taken before the call, since after the rename the handle would give the new path and the old
  // one would be lost for the undo.
  const StepPaths paths{FinalPathOf(file), PathIn(folder, name)};
  std::wstring stash = L"-";
  return Run(
      Kind::Rename, NameOf(file) + L" > " + name, paths,
      [&] {
        // Stashed inside the call, after the faults and the hook: a step that a fault fails
        // stashes nothing, and a file the hook put in the way is kept too.
        if (m_power && replace && ::GetFileAttributesW(ForCall(paths.to).c_str()) != INVALID_FILE_ATTRIBUTES)
          stash = Stash(paths.to);
        return m_windows.Rename(file, folder, name, replace);
      },
      [&](int step) {
        ULONGLONG id = 0;
        // The made file is now at its new name, where NoteDurable has to look for it at the next
        // volume flush.
        if (m_windows.QueryId(file, id) == ERROR_SUCCESS && m_made.count(id) != 0) m_made[id] = paths.to;
        Power("rename\t" + Number(step) + "\t" + WideToUtf8(paths.path) + "\t" + WideToUtf8(paths.to) + "\t" +
              WideToUtf8(stash));
      });
}

DWORD CSteppedFileSystem::Delete(HANDLE file, bool evenReadOnly) {
  const StepPaths paths{FinalPathOf(file), L""};
  std::wstring stash = L"-";
  bool folder = false;
  return Run(
      Kind::Delete, NameOf(file), paths,
      [&] {
        FILE_BASIC_INFO info;
        // Asked before the delete, while the handle can still tell. A folder needs no stash, since
        // Undo makes it again from its path.
        folder = m_windows.QueryBasicInfo(file, info) == ERROR_SUCCESS &&
                 (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (m_power && !folder) stash = Stash(paths.path);
        return m_windows.Delete(file, evenReadOnly);
      },
      [&](int step) {
        ULONGLONG id = 0;
        // A deleted file no longer needs a durable line when the volume is flushed.
        if (m_windows.QueryId(file, id) == ERROR_SUCCESS) m_made.erase(id);
        Power("delete\t" + Number(step) + "\t" + WideToUtf8(paths.path) + "\t" + WideToUtf8(stash) + "\t" +
              (folder ? "1" : "0"));
      });
}

DWORD CSteppedFileSystem::SetBasicInfo(HANDLE file, const FILE_BASIC_INFO& info) {
  const StepPaths paths{FinalPathOf(file), L""};
  FILE_BASIC_INFO before = {};
  return Run(
      Kind::SetBasicInfo, NameOf(file), paths,
      [&] {
        // Read just before the change, so it includes what the hook may have done. Afterwards the
        // old values would be gone.
        m_windows.QueryBasicInfo(file, before);
        return m_windows.SetBasicInfo(file, info);
      },
      [&](int step) {
        // Attributes, creation, last access and last write, in the order in which Undo reads them
        // back.
        Power("setinfo\t" + Number(step) + "\t" + WideToUtf8(paths.path) + "\t" + Hex(before.FileAttributes) + "\t" +
              Hex(static_cast<ULONGLONG>(before.CreationTime.QuadPart)) + "\t" +
              Hex(static_cast<ULONGLONG>(before.LastAccessTime.QuadPart)) + "\t" +
              Hex(static_cast<ULONGLONG>(before.LastWriteTime.QuadPart)));
      });
}

// Counts as a step but writes no power line, as no name changes. The durable lines decide what is
// lost: after 100 bytes flushed and 50 more appended, a power cut that cuts back leaves 100.
DWORD CSteppedFileSystem::Append(HANDLE file, const std::string& bytes) {
  return Run(Kind::Append, NameOf(file), StepPaths{FinalPathOf(file), L""},
             [&] { return m_windows.Append(file, bytes); });
}

DWORD CSteppedFileSystem::CutBack(HANDLE file, ULONGLONG size) {
  // Only the journal is cut back, and flushed at once: a power cut keeps
  // both or neither, as it keeps the flush.
  return Run(Kind::CutBack, NameOf(file), StepPaths{FinalPathOf(file), L""},
             [&] { return m_windows.CutBack(file, size); });
}

DWORD CSteppedFileSystem::DeleteAtRestart(const std::wstring& path) {
  // Not a step: it changes nothing in the folder until Windows next starts,
  // and a recovery may ask for it again each time it runs.
  const DWORD error = m_windows.DeleteAtRestart(path);
  // Only a request that Windows accepted is listed. As it does not go through Run, no fault, hook
  // or stop applies to it.
  if (error == ERROR_SUCCESS && !m_record.empty()) AppendTo(m_record + L".restart", WideToUtf8(path) + "\n");
  return error;
}
