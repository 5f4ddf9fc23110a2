#include "UpdateJob.h"

#include <cwchar>
#include <memory>

#include "UpdatePaths.h"
#include "package/PackageArchive.h"

const wchar_t kMsgPackageInvalid[] = L"Tavro升级包无效,解压失败!";
const wchar_t kMsgUpdateDone[] = L"更新完成!";

int ExitCodeOf(UpdateOutcome outcome) {
  switch (outcome) {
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

  const std::wstring backup = BuildBackupPath(request.installDir);
  if (IsSamePathNoCase(backup, mainExe)) return false;
  if (IsExistingFile(backup)) DeleteFileW(backup.c_str());
  return MoveFileW(mainExe.c_str(), backup.c_str()) != FALSE;
}

namespace {

void ClearItem(PACKAGE_ITEM& item) {
  item = PACKAGE_ITEM();
  item.nIndex = 0;
}

bool EndsWithNoCase(const wchar_t* text, size_t length, const std::wstring& suffix) {
  return length >= suffix.size() &&
         IsSamePathNoCase(std::wstring(text + length - suffix.size(), suffix.size()), suffix);
}

struct ItemsResult {
  LONG failed = 0;
  bool mainExeWritten = false;
};

ItemsResult ExtractItems(CPackageArchive& archive, const std::wstring& installDir, const std::wstring& mainExePath,
                         IUpdateView& view) {
  ItemsResult result;
  PACKAGE_ITEM count;
  ClearItem(count);
  archive.GetItem(-1, count);
  const LONG n = count.nIndex;
  view.SetProgressRange(static_cast<WORD>(n - 1));

  PACKAGE_ITEM item;
  size_t prefixLength = 0;
  if (n > 0) {
    ClearItem(item);
    if (archive.GetItem(0, item) != PKG_OK) {
      // Without the top folder's name no item has a place to go.
      result.failed = n - 1;
      return result;
    }
    prefixLength = wcsnlen(item.szName, MAX_PATH);
  }

  // Only an item with the main executable's file name can be the main
  // executable; only such an item needs its full path compared.
  const std::wstring mainExeFull = FullPath(mainExePath);
  const std::wstring mainExeName = mainExeFull.substr(mainExeFull.find_last_of(L"\\/") + 1);
  wchar_t target[MAX_PATH] = {};
  std::wstring status;
  for (LONG i = 1; i < n; ++i) {
    view.SetProgressPos(i);
    ClearItem(item);
    if (archive.GetItem(i, item) != PKG_OK) {
      ++result.failed;
      continue;
    }
    const size_t length = wcsnlen(item.szName, MAX_PATH);
    if (length < prefixLength) {
      ++result.failed;
      continue;
    }
    const wchar_t* relativeName = item.szName + prefixLength;
    const size_t relativeLength = length - prefixLength;
    // Nothing may land outside the install directory.
    if (HasDotDotComponent(relativeName, relativeLength)) continue;
    if (!BuildTargetPath(installDir, relativeName, relativeLength, target)) {
      ++result.failed;
      continue;
    }
    status.assign(relativeName, relativeLength);
    view.SetStatusText(status.c_str());
    if (archive.ExtractItem(i, target) != PKG_OK) {
      ++result.failed;
      continue;
    }
    if (!result.mainExeWritten && EndsWithNoCase(relativeName, relativeLength, mainExeName) &&
        IsSamePathNoCase(FullPath(target), mainExeFull)) {
      result.mainExeWritten = true;
    }
  }
  return result;
}

}  // namespace

UpdateOutcome RunUpdateJob(const UpdateRequest& request, bool mainExeMovedAside, IUpdateView& view) {
  const std::wstring package = request.packagePath;
  const std::wstring mainExe = request.mainExePath;
  const std::wstring backup = BuildBackupPath(request.installDir);

  std::unique_ptr<CPackageArchive> archive(CPackageArchive::Open(package.c_str()));
  if (!archive) {
    // The main program keeps its executable: put it back unless its name has
    // been taken in the meantime.
    if (mainExeMovedAside) MoveFileW(backup.c_str(), mainExe.c_str());
    view.ShowFailure(kMsgPackageInvalid);
    return UpdateOutcome::PackageUnreadable;
  }

  const std::wstring installDir = request.installDir;
  const ItemsResult items = ExtractItems(*archive, installDir, mainExe, view);
  archive->Close();
  archive.reset();

  if (items.failed > 0) {
    // The package stays for another attempt. The old executable comes back
    // unless the package's own copy was written whole; a copy cut short by the
    // failure is replaced.
    if (mainExeMovedAside && !items.mainExeWritten)
      MoveFileExW(backup.c_str(), mainExe.c_str(), MOVEFILE_REPLACE_EXISTING);
    view.ShowFailure(kMsgPackageInvalid);
    return UpdateOutcome::ItemsFailed;
  }

  DeleteFileW(package.c_str());
  view.SetStatusText(kMsgUpdateDone);
  return UpdateOutcome::Updated;
}
