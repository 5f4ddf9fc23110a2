/*
 * Carries out one chosen act at one chosen step. Choose stores both, Attach hooks the stepped file
 * system, and when the hook reports that step, Do runs the act on the step's paths. Watch must
 * follow Choose, because it acts at once when the stored step is 0, and must come before the run,
 * because the swap, link and journal acts build paths from the install folder it stores. An act
 * that fails is not reported.
 */
#include "tests/support/UserActs.h"

#include <thread>

#include "base/Handles.h"
#include "base/PathText.h"
#include "tests/support/Files.h"
#include "transaction/OwnNames.h"

namespace {

// Without a backslash both helpers return the whole path: npos takes the first to the end and,
// plus one, wraps to 0 for the second.
std::wstring FolderOfPath(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }
std::wstring NameOfPath(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

}  // namespace

std::wstring OutsideOf(const std::wstring& installDir) {
  std::wstring folder = installDir;
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return FolderOfPath(folder) + L"\\outside\\";
}

bool CUserActs::Choose(const std::wstring& act, int step) {
  m_step = step;
  // An unknown name thus leaves no act set, not the previous one.
  m_act = Act::None;
  if (act == L"hold") {
    m_act = Act::Hold;
  } else if (act == L"swap") {
    m_act = Act::Swap;
  } else if (act == L"link") {
    m_act = Act::Link;
  } else if (act == L"journal") {
    m_act = Act::Journal;
  } else {
    return false;
  }
  return true;
}

void CUserActs::Watch(const std::wstring& installDir) {
  m_installDir = installDir;
  // With swap, this path makes the install folder itself the one renamed.
  if (m_step == 0) Do(CSteppedFileSystem::StepPaths{installDir + L"TavroUpdate.journal", L""});
}

void CUserActs::Attach(CSteppedFileSystem& fs) {
  // The hook keeps the this pointer, so the object must outlive the steps that fs runs.
  fs.BeforeStep(
      [this](int step, CSteppedFileSystem::Kind, const std::wstring&, const CSteppedFileSystem::StepPaths& paths) {
        if (step == m_step) Do(paths);
      });
}

void CUserActs::HoldForAMoment(const std::wstring& path, DWORD share) {
  // Backup semantics let a folder be opened, and the reparse flag opens a link itself, not its
  // target.
  HANDLE held = ::CreateFileW(ForCall(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (held == INVALID_HANDLE_VALUE) return;
  // Closing on another thread lets this call return at once, so the step meets the open handle.
  std::thread([held] {
    ::Sleep(kMomentMs);
    ::CloseHandle(held);
  }).detach();
}

void CUserActs::Swap(const std::wstring& path) {
  // The folder the step works in, or the install folder itself.
  const std::wstring folder = FolderOfPath(path);
  const std::wstring moved = folder + L".moved";
  if (!::MoveFileExW(ForCall(folder).c_str(), ForCall(moved).c_str(), 0)) return;
  MakeFolderLink(OutsideOf(m_installDir) + L"elsewhere", folder);
}

void CUserActs::PlantLinks(const CSteppedFileSystem::StepPaths& paths) {
  const std::wstring theirs = OutsideOf(m_installDir) + L"theirs.txt";
  for (const std::wstring& path : {paths.path, paths.to}) {
    if (path.empty()) continue;
    DWORD number = 0;
    WorkFileKind kind = WorkFileKind::NewFile;
    std::wstring folder = FolderOfPath(path) + L"\\";
    if (!ParseWorkFileName(NameOfPath(path), number, kind)) {
      // The target itself: its work names use the number the step's other
      // name has, when it has one.
      continue;
    }
    for (WorkFileKind each :
         {WorkFileKind::NewFile, WorkFileKind::OldLink, WorkFileKind::OldAway, WorkFileKind::Program}) {
      // When both folders are the same, the second pass finds the name taken and leaves it.
      for (const std::wstring& where : {folder, m_installDir}) {
        const std::wstring name = where + WorkFileName(number, each);
        if (::GetFileAttributesW(ForCall(name).c_str()) == INVALID_FILE_ATTRIBUTES)
          ::CreateHardLinkW(ForCall(name).c_str(), ForCall(theirs).c_str(), nullptr);
      }
    }
  }
  // And a leftover that an earlier run might have left for Windows.
  ::CreateHardLinkW(ForCall(m_installDir + WorkFileName(0x7E57AC75, WorkFileKind::OldAway)).c_str(),
                    ForCall(theirs).c_str(), nullptr);
}

void CUserActs::Do(const CSteppedFileSystem::StepPaths& paths) {
  switch (m_act) {
    case Act::None:
      return;
    case Act::Hold:
      HoldForAMoment(paths.path, 0);
      return;
    case Act::Swap:
      Swap(paths.to.empty() ? paths.path : paths.to);
      return;
    case Act::Link:
      PlantLinks(paths);
      return;
    case Act::Journal:
      HoldForAMoment(m_installDir + kJournalFileName, FILE_SHARE_READ);
      return;
  }
}
