#include "tests/support/SteppedFileSystem.h"

#include <vector>

#include "base/PathText.h"

namespace {

// The last part of the path an open handle has, for the record: the name a
// step works on.
std::wstring NameOf(HANDLE handle) {
  std::vector<BYTE> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  FILE_NAME_INFO* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, info, static_cast<DWORD>(buffer.size()))) return L"";
  const std::wstring path(info->FileName, info->FileNameLength / sizeof(wchar_t));
  return path.substr(path.find_last_of(L"\\/") + 1);
}

}  // namespace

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
  }
  return L"?";
}

DWORD CSteppedFileSystem::Run(Kind kind, const std::wstring& name, const std::function<DWORD()>& call) {
  m_seen.resize(m_faults.size());
  for (size_t i = 0; i < m_faults.size(); ++i) {
    const Fault& fault = m_faults[i];
    if (fault.kind != kind || name.find(fault.nameHas) == std::wstring::npos) continue;
    if (++m_seen[i] == fault.n || fault.n == 0) return fault.error;
  }
  const int step = m_steps + 1;
  if (m_hook) m_hook(step, kind, name);
  const DWORD error = call();
  if (error != ERROR_SUCCESS) return error;
  m_steps = step;
  if (!m_record.empty()) {
    const std::string line =
        std::to_string(step) + " " + WideToUtf8(StepKindName(kind)) + " " + WideToUtf8(name) + "\n";
    UniqueHandle file(::CreateFileW(m_record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file) ::WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  if (m_stopAfter != 0 && step == m_stopAfter) ::TerminateProcess(::GetCurrentProcess(), kStoppedExitCode);
  return ERROR_SUCCESS;
}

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

DWORD CSteppedFileSystem::ListFolder(HANDLE folder, std::vector<FolderEntry>& entries) {
  return m_windows.ListFolder(folder, entries);
}

DWORD CSteppedFileSystem::FlushFile(HANDLE file) {
  if (m_volume != nullptr && file == m_volume) {
    // The first flush tells whether it can be flushed at all.
    if (++m_volumeFlushes == 1) return ERROR_SUCCESS;
    ++m_volumeFlushesFailed;
    return m_volumeFlushError;
  }
  return m_windows.FlushFile(file);
}

DWORD CSteppedFileSystem::OpenVolume(const std::wstring& folder, UniqueHandle& volume) {
  if (m_volumeFlushError == ERROR_SUCCESS) return m_windows.OpenVolume(folder, volume);
  // A handle that stands for the volume: an event of this process's own.
  volume.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_volume = volume.Get();
  return ERROR_SUCCESS;
}

DWORD CSteppedFileSystem::MakeFolder(HANDLE parent, const std::wstring& name, UniqueHandle& folder) {
  return Run(Kind::MakeFolder, name, [&] { return m_windows.MakeFolder(parent, name, folder); });
}

DWORD CSteppedFileSystem::CreateFile(HANDLE folder, const std::wstring& name, UniqueHandle& file) {
  return Run(Kind::CreateFile, name, [&] { return m_windows.CreateFile(folder, name, file); });
}

DWORD CSteppedFileSystem::Link(HANDLE file, HANDLE folder, const std::wstring& name) {
  return Run(Kind::Link, NameOf(file) + L" > " + name, [&] { return m_windows.Link(file, folder, name); });
}

DWORD CSteppedFileSystem::Rename(HANDLE file, HANDLE folder, const std::wstring& name, bool replace) {
  return Run(Kind::Rename, NameOf(file) + L" > " + name, [&] { return m_windows.Rename(file, folder, name, replace); });
}

DWORD CSteppedFileSystem::Delete(HANDLE file) {
  return Run(Kind::Delete, NameOf(file), [&] { return m_windows.Delete(file); });
}

DWORD CSteppedFileSystem::SetBasicInfo(HANDLE file, const FILE_BASIC_INFO& info) {
  return Run(Kind::SetBasicInfo, NameOf(file), [&] { return m_windows.SetBasicInfo(file, info); });
}

DWORD CSteppedFileSystem::Append(HANDLE file, const std::string& bytes) {
  return Run(Kind::Append, NameOf(file), [&] { return m_windows.Append(file, bytes); });
}

DWORD CSteppedFileSystem::DeleteAtRestart(const std::wstring& path) {
  // Not a step: it changes nothing in the folder until Windows next starts,
  // and a recovery may ask for it again each time it runs.
  return m_windows.DeleteAtRestart(path);
}
