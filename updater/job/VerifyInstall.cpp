#include "job/VerifyInstall.h"

#include <algorithm>

#include "release/ReleaseCheck.h"
#include "base/PathText.h"
#include "transaction/OwnNames.h"
#include "transaction/Folders.h"
#include "transaction/UpdateTransaction.h"

namespace {

// Every file that is not the updater's own and that the record does not
// name, and every link.
std::vector<std::wstring> FindUnexpected(IFileSystem& fs, CFolders& folders, const ReleaseRecord& record) {
  std::vector<std::wstring> unexpected;
  WalkFiles(fs, folders, L"", [&](const std::wstring& relative, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (record.Find(relative) == nullptr && !IsUpdaterOwnName(relative)))
      unexpected.push_back(relative);
  });
  std::sort(unexpected.begin(), unexpected.end());
  return unexpected;
}

}  // namespace

int VerifyReport::ExitCode() const {
  if (!hasRecord) return kExitNoRecord;
  return missing.empty() && changed.empty() ? kExitVerified : kExitDamaged;
}

VerifyReport VerifyInstall(HANDLE root, const std::wstring& installDir) {
  VerifyReport report;
  DWORD error = ERROR_SUCCESS;
  const InstalledRelease installed = ReadInstalledRelease(root, installDir, L"Tavro.exe", InUseWait(), error);
  report.recordError = error;
  if (!installed.hasRecord) return report;
  report.hasRecord = true;
  report.record = installed.record;
  // Every file is looked at as itself, from its folder's handle: nothing is
  // read through a link.
  CWindowsFileSystem fs;
  CFolders folders(fs);
  if (folders.AdoptRoot(root, installDir) != ERROR_SUCCESS) {
    for (const ReleaseEntry& entry : report.record.entries) report.missing.push_back(entry.name);
    return report;
  }
  std::vector<BYTE> buffer(kCompareBufferSize);
  for (const ReleaseEntry& entry : report.record.entries) {
    HANDLE folder = nullptr;
    std::wstring failedLevel;
    TargetCheck check = TargetCheck::Missing;
    if (folders.Open(FolderOf(entry.name), folder, failedLevel) == ERROR_SUCCESS) {
      ContentDigest digest;
      digest.size = entry.size;
      digest.sha256 = entry.sha256;
      FILE_BASIC_INFO found;
      check = CompareContent(fs, folder, NameOf(entry.name), digest, buffer.data(), static_cast<DWORD>(buffer.size()),
                             found);
    }
    if (check == TargetCheck::Missing) report.missing.push_back(entry.name);
    if (check == TargetCheck::Differs) report.changed.push_back(entry.name);
  }
  report.unexpected = FindUnexpected(fs, folders, report.record);
  return report;
}

std::vector<std::wstring> DescribeVerifyReport(const VerifyReport& report) {
  std::vector<std::wstring> lines;
  if (!report.hasRecord) {
    lines.push_back(report.recordError != ERROR_SUCCESS
                        ? L"verify: the release record cannot be read (error " + std::to_wstring(report.recordError) +
                              L"); nothing to compare with"
                        : L"verify: no release record installed; nothing to compare with");
    return lines;
  }
  lines.push_back(L"verify: " + Utf8ToWide(report.record.product) + L" " + report.record.version.Text() + L", " +
                  std::to_wstring(report.record.entries.size()) + L" files recorded");
  for (const std::wstring& name : report.missing) lines.push_back(L"missing: " + name);
  for (const std::wstring& name : report.changed) lines.push_back(L"changed: " + name);
  for (const std::wstring& name : report.unexpected) lines.push_back(L"unexpected: " + name);
  lines.push_back(report.ExitCode() == kExitVerified
                      ? L"verify: every recorded file is there with its recorded content (" +
                            std::to_wstring(report.unexpected.size()) + L" unexpected)"
                      : L"verify: damaged, " + std::to_wstring(report.missing.size()) + L" missing, " +
                            std::to_wstring(report.changed.size()) + L" changed, " +
                            std::to_wstring(report.unexpected.size()) + L" unexpected");
  return lines;
}
