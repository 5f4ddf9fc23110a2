#include "UpdateJob.h"

#include <cwchar>
#include <memory>

#include "UpdatePaths.h"
#include "package/PackageArchive.h"

const wchar_t kMsgPackageInvalid[] = L"Tavro升级包无效,解压失败!";
const wchar_t kMsgUpdateDone[] = L"更新完成!";

int ExitCodeOf(const UpdateResult& result) {
  if (result.mainExeMissing) return kExitMainExeMissing;
  switch (result.outcome) {
    case UpdateOutcome::Updated:
      return kExitUpdated;
    case UpdateOutcome::PackageUnreadable:
      return kExitPackageUnreadable;
    case UpdateOutcome::ItemsFailed:
      break;
  }
  return kExitItemsFailed;
}

bool MoveMainExeAside(const UpdateRequest& request, UINT timeoutMs) {
  if (!IsExistingFile(request.mainExePath)) return false;

  bool notified = false;
  if (request.notifyWnd != nullptr) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(request.notifyWnd, WM_UPDATER_NOTIFY, 0, 0, SMTO_NORMAL, timeoutMs, &answer);
    notified = true;
  }

  // The main program may have taken its executable away while it handled
  // the message.
  const std::wstring mainExe = request.mainExePath;
  if (notified && !IsExistingFile(mainExe)) return false;

  // Compared as full paths: "dir\sub\..\bak_tavro.exe" names the backup too,
  // and deleting the old backup would delete the executable itself.
  const std::wstring backup = BuildBackupPath(request.installDir);
  if (NamesTheSameFile(backup, mainExe)) return false;
  if (IsExistingFile(backup)) DeleteFileW(backup.c_str());
  return MoveFileW(mainExe.c_str(), backup.c_str()) != FALSE;
}

bool PutMainExeBack(const UpdateRequest& request) {
  MoveFileW(BuildBackupPath(request.installDir).c_str(), request.mainExePath.c_str());
  return IsExistingFile(request.mainExePath);
}

namespace {

void ClearItem(PACKAGE_ITEM& item) {
  item = PACKAGE_ITEM();
  item.nIndex = 0;
}

// The number of items; the progress range is 0 to n - 1, in 16 bits.
LONG CountItems(CPackageArchive& archive, IUpdateView& view) {
  PACKAGE_ITEM count;
  ClearItem(count);
  archive.GetItem(-1, count);
  view.SetProgressRange(static_cast<WORD>(count.nIndex - 1));
  return count.nIndex;
}

// Item 0's name: the top folder, whose name stands in front of every other
// item's.
bool ReadTopFolder(CPackageArchive& archive, std::wstring& top) {
  PACKAGE_ITEM item;
  ClearItem(item);
  if (archive.GetItem(0, item) != PKG_OK) return false;
  top.assign(item.szName, wcsnlen(item.szName, MAX_PATH));
  return true;
}

// An item's name after the top folder's. False when it has none: it cannot
// be described, or its name does not begin with the top folder's (a package
// laid out without a top folder would otherwise have every name cut wrong).
bool ReadRelativeName(CPackageArchive& archive, LONG index, const std::wstring& top, std::wstring& relative) {
  PACKAGE_ITEM item;
  ClearItem(item);
  if (archive.GetItem(index, item) != PKG_OK) return false;
  const size_t length = wcsnlen(item.szName, MAX_PATH);
  if (!HasTopFolderPrefix(item.szName, length, top.c_str(), top.size())) return false;
  relative.assign(item.szName + top.size(), length - top.size());
  return true;
}

// Tells whether a written target is the main executable. Only an item with
// the executable's file name can be; only such an item has its full path
// compared.
class MainExeMatcher {
 public:
  explicit MainExeMatcher(const std::wstring& mainExePath)
      : m_full(FullPath(mainExePath)), m_name(m_full.substr(m_full.find_last_of(L"\\/") + 1)) {}

  bool operator()(const std::wstring& relative, const wchar_t* target) const {
    return relative.size() >= m_name.size() &&
           IsSamePathNoCase(relative.substr(relative.size() - m_name.size()), m_name) &&
           IsSamePathNoCase(FullPath(target), m_full);
  }

 private:
  std::wstring m_full;
  std::wstring m_name;
};

struct ItemsResult {
  LONG failed = 0;
  bool mainExeWritten = false;
};

ItemsResult ExtractItems(CPackageArchive& archive, const std::wstring& installDir, const std::wstring& mainExePath,
                         IUpdateView& view) {
  ItemsResult result;
  const LONG n = CountItems(archive, view);
  std::wstring top;
  if (n > 0 && !ReadTopFolder(archive, top)) {
    // Without the top folder's name no item has a place to go.
    result.failed = n - 1;
    return result;
  }

  const MainExeMatcher isMainExe(mainExePath);
  std::wstring relative;
  wchar_t target[MAX_PATH] = {};
  for (LONG i = 1; i < n; ++i) {
    view.SetProgressPos(i);
    if (!ReadRelativeName(archive, i, top, relative)) {
      ++result.failed;
      continue;
    }
    // Nothing may land outside the install directory.
    if (HasDotDotComponent(relative.c_str(), relative.size())) continue;
    if (!BuildTargetPath(installDir, relative.c_str(), relative.size(), target)) {
      ++result.failed;
      continue;
    }
    view.SetStatusText(relative.c_str());
    if (archive.ExtractItem(i, target) != PKG_OK) {
      ++result.failed;
      continue;
    }
    if (!result.mainExeWritten && isMainExe(relative, target)) result.mainExeWritten = true;
  }
  return result;
}

}  // namespace

UpdateResult RunUpdateJob(const UpdateRequest& request, bool mainExeMovedAside, IUpdateView& view) {
  const std::wstring package = request.packagePath;
  const std::wstring mainExe = request.mainExePath;
  const std::wstring backup = BuildBackupPath(request.installDir);
  UpdateResult result;

  std::unique_ptr<CPackageArchive> archive(CPackageArchive::Open(package.c_str()));
  if (!archive) {
    // The main program keeps its executable: put it back unless its name has
    // been taken in the meantime.
    result.outcome = UpdateOutcome::PackageUnreadable;
    result.mainExeMissing = mainExeMovedAside && !PutMainExeBack(request);
    view.ShowFailure(kMsgPackageInvalid);
    return result;
  }

  const std::wstring installDir = request.installDir;
  const ItemsResult items = ExtractItems(*archive, installDir, mainExe, view);
  archive->Close();
  archive.reset();

  if (items.failed > 0) {
    // The package stays for another attempt, and the old executable comes
    // back unless the package's own copy was written whole.
    if (mainExeMovedAside && !items.mainExeWritten)
      MoveFileExW(backup.c_str(), mainExe.c_str(), MOVEFILE_REPLACE_EXISTING);
    result.outcome = UpdateOutcome::ItemsFailed;
    result.mainExeMissing = mainExeMovedAside && !IsExistingFile(mainExe);
    view.ShowFailure(kMsgPackageInvalid);
    return result;
  }

  DeleteFileW(package.c_str());
  // A package without a main executable of its own: the old one goes on
  // being the program, and stays the backup as well.
  if (mainExeMovedAside && !IsExistingFile(mainExe)) CopyFileW(backup.c_str(), mainExe.c_str(), TRUE);
  result.mainExeMissing = mainExeMovedAside && !IsExistingFile(mainExe);
  view.SetStatusText(kMsgUpdateDone);
  return result;
}
