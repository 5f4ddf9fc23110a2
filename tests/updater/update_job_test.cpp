// The notify step and the job, without a window: real packages (made by
// tests/support/zip_fixtures.py) applied to a scratch install folder, with a
// view that records what the window would have shown and what the job
// reported.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "job/UpdateJob.h"
#include "job/UpdateLog.h"
#include "base/PathText.h"
#include "transaction/OwnNames.h"
#include "base/Handles.h"
#include "package/PackageArchive.h"
#include "tests/support/Files.h"
#include "tests/support/PackageFacts.h"
#include "tests/support/ProgramPaths.h"
#include "tests/support/SteppedFileSystem.h"
#include "transaction/FileChange.h"
#include "transaction/Journal.h"

void PrintTo(UpdateOutcome outcome, std::ostream* os) {
  static const char* const kNames[] = {"Updated", "PackageUnreadable", "NotApplied"};
  *os << kNames[static_cast<int>(outcome)];
}

void PrintTo(UpdateFailure failure, std::ostream* os) {
  static const char* const kNames[] = {"None", "PackageInvalid", "DiskFull", "FileInUse", "CannotWrite", "Unfinished"};
  *os << kNames[static_cast<int>(failure)];
}

namespace {

const char kOldMain[] = "old main program";

bool StartsWith(const std::optional<std::string>& s, const std::string& prefix) {
  return s && s->compare(0, prefix.size(), prefix) == 0;
}

// How the packages' Tavro.exe starts.
std::string NewMain() { return facts::Text("main_program.start"); }

// The size of an item of a package, as the fixtures made it.
ULONGLONG ItemSize(const wchar_t* package, const wchar_t* name) {
  const LONG index = facts::ItemIndex(package, name);
  return index < 0 ? 0 : facts::Items(package)[static_cast<size_t>(index)].size;
}

class RecordingView : public IUpdateView {
 public:
  void SetProgressRange(WORD upper) override { ranges.push_back(upper); }
  void SetProgressPos(int position) override { positions.push_back(position); }
  void SetStatusText(const wchar_t* text) override { statuses.push_back(text); }
  void ShowFailure(const wchar_t* text) override { failures.push_back(text); }
  void Note(const UpdateEvent& event) override {
    events.push_back(event);
    log.push_back(FormatUpdateEvent(event));
  }
  void Note(const TransactionEvent& event) override {
    transaction.push_back(event);
    log.push_back(FormatTransactionEvent(event));
  }

  std::vector<const UpdateEvent*> Of(UpdateEventKind kind) const {
    std::vector<const UpdateEvent*> found;
    for (const UpdateEvent& e : events)
      if (e.kind == kind) found.push_back(&e);
    return found;
  }
  std::vector<const TransactionEvent*> Of(TransactionEventKind kind) const {
    std::vector<const TransactionEvent*> found;
    for (const TransactionEvent& e : transaction)
      if (e.kind == kind) found.push_back(&e);
    return found;
  }

  std::vector<WORD> ranges;
  std::vector<int> positions;
  std::vector<std::wstring> statuses;
  std::vector<std::wstring> failures;
  std::vector<UpdateEvent> events;
  std::vector<TransactionEvent> transaction;
  std::vector<std::wstring> log;  // the log's lines, in order: empty for events that are not written down
};

// A scratch install folder with an old main executable, and a download folder
// for a copy of one of the test packages.
class UpdateJobTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.IsValid());
    ASSERT_TRUE(CreateDirectories(root_ / L"download"));
    MakeInstallFolder(root_ / L"install");
    // A file that stays in use is given up soon here.
    options_.wait.budgetMs = 600;
    options_.wait.firstPauseMs = 50;
  }

  // A fresh install folder holding the old main executable.
  void MakeInstallFolder(const std::wstring& folder) {
    install_ = folder;
    held_ = HeldFolder();
    RemoveTree(install_);
    ASSERT_TRUE(CreateDirectories(install_));
    ASSERT_TRUE(WriteWholeFile(Install(L"Tavro.exe"), kOldMain));
    // Held as the program holds its folder, and known by its final path.
    held_ = HoldFolder(install_);
    ASSERT_TRUE(held_.handle.IsValid());
    request_.installFolder = held_.handle.Get();
    request_.installDir = held_.path;
    request_.mainExePath = request_.installDir + L"Tavro.exe";
    request_.notifyWnd = nullptr;
  }

  std::wstring Install(const std::wstring& relative) const { return install_ + L"\\" + relative; }
  std::wstring Backup() const { return Install(L"bak_tavro.exe"); }

  void UsePackage(const wchar_t* name) {
    package_ = root_ / (std::wstring(L"download\\") + name);
    ASSERT_TRUE(::CopyFileW(PackagePath(name).c_str(), package_.c_str(), FALSE));
    request_.packagePath = package_;
  }

  UpdateOutcome Apply(const wchar_t* name) {
    UsePackage(name);
    return Run();
  }

  // The job over the package in request_, opened as the program opens it.
  UpdateOutcome Run() {
    view_ = RecordingView();
    MainProgramNotice notice;
    CPackageFile package;
    DWORD error = ERROR_SUCCESS;
    package.Open(request_.packagePath, error);
    result_ = RunUpdateJob(request_, notice, package, view_, options_);
    return result_.outcome;
  }

  // Nothing of the update's own is left in the install folder: no staged or
  // set-aside file, no journal, no notes.
  void ExpectNoWorkFilesLeft() {
    for (const auto& entry : SnapshotTree(install_)) {
      const std::wstring name = entry.first.substr(entry.first.find_last_of(L'\\', entry.first.size() - 2) + 1);
      EXPECT_NE(name.compare(0, 4, L"~tav"), 0) << WideToUtf8(entry.first);
      EXPECT_NE(name, L"TavroUpdate.journal");
      EXPECT_NE(name, L"TavroUpdate.staging");
    }
  }

  TempDir root_;
  std::wstring install_, package_;
  HeldFolder held_;
  UpdateRequest request_;
  UpdateOptions options_;
  RecordingView view_;
  UpdateResult result_;
};

TEST_F(UpdateJobTest, AppliesEveryItemUnderTheInstallFolder) {
  ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);

  EXPECT_EQ(ReadWholeFile(Backup()), kOldMain) << "the old program is the backup";
  EXPECT_TRUE(StartsWith(ReadWholeFile(Install(L"Tavro.exe")), NewMain()));
  EXPECT_EQ(ReadWholeFile(Install(L"lib\\a.dll")).value_or("").size(), ItemSize(L"basic.zip", L"update/lib/a.dll"));
  EXPECT_EQ(ReadWholeFile(Install(L"lib\\b data.bin")).value_or("").size(),
            ItemSize(L"basic.zip", L"update/lib/b data.bin"));
  EXPECT_EQ(ReadWholeFile(Install(L"\u4e2d\u6587.txt")), "\u4e2d\u6587\n");
  EXPECT_FALSE(PathExists(Install(L"update"))) << "the top folder is never extracted";
  EXPECT_FALSE(PathExists(package_));
  ExpectNoWorkFilesLeft();
  EXPECT_EQ(ExitCodeOf(result_), kExitUpdated);

  const LONG items = facts::Count(L"basic.zip");
  EXPECT_EQ(view_.ranges, std::vector<WORD>{static_cast<WORD>(items - 1)});
  std::vector<int> positions;
  for (int i = 1; i < items; ++i) positions.push_back(i);
  EXPECT_EQ(view_.positions, positions);
  // Relative names exactly as the package has them: slashes stay slashes.
  // Then what happens after the last item, and the verdict.
  const std::vector<std::wstring> statuses = {L"Tavro.exe", L"readme.txt",     L"lib/",
                                              L"lib/a.dll", L"lib/b data.bin", L"\u4e2d\u6587.txt",
                                              kMsgFlushing, kMsgCommitting,    kMsgUpdateDone};
  EXPECT_EQ(view_.statuses, statuses);
  EXPECT_TRUE(view_.failures.empty());

  // The main program is moved into place last of all.
  const auto moved = view_.Of(TransactionEventKind::FileMoved);
  ASSERT_EQ(moved.size(), 6u) << "the package's five files and the backup";
  EXPECT_EQ(moved.back()->name, L"Tavro.exe");
  EXPECT_EQ(view_.Of(TransactionEventKind::Committed).size(), 1u);
  EXPECT_EQ(view_.Of(UpdateEventKind::PackageDeleted).size(), 1u);
  EXPECT_EQ(view_.Of(UpdateEventKind::BackupMade).size(), 1u);
}

TEST_F(UpdateJobTest, AnyNumberOfItemWorkersGivesTheSameResult) {
  // None: the staging thread checks and inflates every item itself.
  std::map<size_t, TreeSnapshot> trees;
  for (size_t workers : {0, 1, 2}) {
    SCOPED_TRACE(workers);
    options_.itemWorkers = workers;
    MakeInstallFolder(root_ / L"install");
    ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);
    trees[workers] = SnapshotTree(install_);
    trees[workers].erase(L"bak_tavro.exe");
    MakeInstallFolder(root_ / L"install");
    ASSERT_EQ(Apply(L"broken_then_bad_name.zip"), UpdateOutcome::NotApplied);
    EXPECT_EQ(result_.failedName, L"lib/CON.dll");
    ExpectNoWorkFilesLeft();
  }
  EXPECT_EQ(TreeDifference(trees[2], trees[0]), "");
  EXPECT_EQ(TreeDifference(trees[2], trees[1]), "");
}

TEST_F(UpdateJobTest, PackagesWithoutItemsToExtract) {
  // No items at all: the range's upper bound is n - 1 in 16 bits.
  ASSERT_EQ(Apply(L"empty.zip"), UpdateOutcome::Updated);
  EXPECT_EQ(view_.ranges, std::vector<WORD>{65535});
  EXPECT_TRUE(view_.positions.empty());
  EXPECT_EQ(view_.statuses.back(), kMsgUpdateDone);
  EXPECT_FALSE(PathExists(package_));

  // Only the top folder. The package carried no main program: the old one is
  // still the program, and no backup is made of it.
  ASSERT_EQ(Apply(L"top_only.zip"), UpdateOutcome::Updated);
  EXPECT_EQ(view_.ranges, std::vector<WORD>{0});
  EXPECT_EQ(view_.statuses.back(), kMsgUpdateDone);
  EXPECT_FALSE(PathExists(package_));
  EXPECT_EQ(EntriesOf(install_), (std::vector<std::wstring>{L"Tavro.exe"}));
  EXPECT_EQ(ReadWholeFile(Install(L"Tavro.exe")), kOldMain);
}

TEST_F(UpdateJobTest, ItemsThatClimbOutAreLeftOut) {
  ASSERT_EQ(Apply(L"dotdot.zip"), UpdateOutcome::Updated);
  EXPECT_FALSE(PathExists(root_ / L"evil.txt"));
  EXPECT_FALSE(PathExists(root_ / L"evil2.txt"));
  EXPECT_FALSE(PathExists(Install(L"sub")));
  EXPECT_EQ(ReadWholeFile(Install(L"kept.txt")), "inside");
  EXPECT_EQ(view_.positions, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(view_.statuses.front(), L"/kept.txt");
  EXPECT_TRUE(view_.failures.empty());
}

// ---------------------------------------------------------------------------
// All or nothing: a package with one item that cannot be written changes
// nothing at all.

struct FailingPackage {
  const wchar_t* package;
  const wchar_t* failing;  // the item the failure names, relative
  UpdateFailure failure;
  DWORD code;       // the reader's result for the item
  bool smallDrive;  // the install folder on a drive too small for the item
};

void PrintTo(const FailingPackage& c, std::ostream* os) { *os << WideToUtf8(c.package); }

class FailingPackageTest : public UpdateJobTest, public testing::WithParamInterface<FailingPackage> {};

TEST_P(FailingPackageTest, ChangesNothing) {
  const FailingPackage& c = GetParam();
  if (c.smallDrive) {
    const std::wstring drive = SmallDrive();
    ASSERT_FALSE(drive.empty()) << "no small drive: run the tests with scripts/test, which mounts one";
    MakeInstallFolder(drive + L"\\UpdateJobTest");
  }
  // What an earlier update left: the files the package would replace.
  for (const wchar_t* name : {L"a.txt", L"z.txt", L"crc.dll", L"inflate.dll", L"big.bin"})
    ASSERT_TRUE(WriteWholeFile(Install(name), "old " + WideToUtf8(name)));
  const TreeSnapshot before = SnapshotTree(install_);

  ASSERT_EQ(Apply(c.package), UpdateOutcome::NotApplied);
  EXPECT_EQ(result_.failure, c.failure);
  EXPECT_EQ(result_.failedName.compare(0, wcslen(c.failing), c.failing), 0) << WideToUtf8(result_.failedName);
  EXPECT_EQ(ExitCodeOf(result_), kExitNotApplied);
  EXPECT_EQ(TreeDifference(before, SnapshotTree(install_)), "") << "not even the backup";
  EXPECT_TRUE(PathExists(package_)) << "kept for another attempt";

  EXPECT_EQ(view_.failures, std::vector<std::wstring>{FailureMessage(result_)});
  const auto failed = view_.Of(UpdateEventKind::ItemFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->name, result_.failedName);
  EXPECT_EQ(failed[0]->code, c.code);
  EXPECT_TRUE(view_.Of(TransactionEventKind::CommitStarted).empty()) << "nothing reaches the commit";
  EXPECT_EQ(std::count(view_.statuses.begin(), view_.statuses.end(), kMsgUpdateDone), 0);
  if (c.smallDrive) RemoveTree(install_);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, FailingPackageTest,
    testing::Values(
        FailingPackage{L"unknown_method.zip", L"#2", UpdateFailure::PackageInvalid, PKG_E_HEADER, false},
        FailingPackage{L"short_name.zip", L"x", UpdateFailure::PackageInvalid, PKG_E_CREATE, false},
        FailingPackage{L"long_name.zip", L"L", UpdateFailure::CannotWrite, PKG_E_CREATE, false},
        FailingPackage{L"bad_main.zip", L"Tavro.exe", UpdateFailure::PackageInvalid, PKG_E_DATA, false},
        FailingPackage{L"broken_data.zip", L"crc.dll", UpdateFailure::PackageInvalid, PKG_E_DATA, false},
        FailingPackage{L"broken_then_bad_name.zip", L"lib/CON.dll", UpdateFailure::PackageInvalid, PKG_E_CREATE, false},
        FailingPackage{L"too_big.zip", L"big.bin", UpdateFailure::DiskFull, PKG_E_WRITE, true},
        FailingPackage{L"device_name.zip", L"lib/CON.dll", UpdateFailure::PackageInvalid, PKG_E_CREATE, false},
        FailingPackage{L"colon.zip", L"a.txt:stream", UpdateFailure::PackageInvalid, PKG_E_CREATE, false},
        FailingPackage{L"trailing_dot.zip", L"name.", UpdateFailure::PackageInvalid, PKG_E_CREATE, false},
        FailingPackage{L"trailing_blank.zip", L"lib /x.dll", UpdateFailure::PackageInvalid, PKG_E_CREATE, false},
        FailingPackage{L"no_top_folder.zip", L"readme.txt", UpdateFailure::PackageInvalid, PKG_E_CREATE, false},
        FailingPackage{L"prefixes.zip", L"other/c.txt", UpdateFailure::PackageInvalid, PKG_E_CREATE, false}));

TEST_F(UpdateJobTest, ATooLongNameIsNamedInFull) {
  // The table above names it by its first letter only.
  ASSERT_EQ(Apply(L"long_name.zip"), UpdateOutcome::NotApplied);
  EXPECT_EQ(result_.failedName, std::wstring(240, L'L') + L".txt");
  EXPECT_EQ(result_.error, static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(UpdateJobTest, AnUnreadablePackageChangesNothing) {
  const TreeSnapshot before = SnapshotTree(install_);
  ASSERT_EQ(Apply(L"not_a_zip.zip"), UpdateOutcome::PackageUnreadable);
  EXPECT_EQ(ExitCodeOf(result_), kExitPackageUnreadable);
  EXPECT_EQ(ReadWholeFile(Install(L"Tavro.exe")), kOldMain);
  EXPECT_TRUE(PathExists(package_));
  EXPECT_EQ(view_.failures, std::vector<std::wstring>{std::wstring(kMsgPackageInvalid) + L"\n" + kMsgNothingChanged +
                                                      L"\n" + kMsgSeeLog});
  EXPECT_TRUE(view_.ranges.empty() && view_.positions.empty() && view_.statuses.empty());
}

TEST_F(UpdateJobTest, ReplacesFilesEarlierUpdatesLeftReadOnlyHiddenOrSystem) {
  const DWORD kBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  const struct {
    const wchar_t* name;
    DWORD before;  // left by an earlier update
    DWORD after;   // the package's own
  } kFiles[] = {
      {L"ro.txt", FILE_ATTRIBUTE_READONLY, 0},
      {L"hidden.txt", FILE_ATTRIBUTE_HIDDEN, 0},
      {L"system.dll", FILE_ATTRIBUTE_SYSTEM, 0},
      {L"all.txt", kBits, 0},
      {L"keep_hidden.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
  };
  for (const auto& f : kFiles) {
    ASSERT_TRUE(WriteWholeFile(Install(f.name), "old"));
    ASSERT_TRUE(::SetFileAttributesW(Install(f.name).c_str(), f.before));
  }
  // And an old backup that is read-only, which a package without a main
  // program leaves as it is.
  ASSERT_TRUE(WriteWholeFile(Backup(), "older"));
  ASSERT_TRUE(::SetFileAttributesW(Backup().c_str(), FILE_ATTRIBUTE_READONLY));

  ASSERT_EQ(Apply(L"attributes.zip"), UpdateOutcome::Updated);
  for (const auto& f : kFiles) {
    SCOPED_TRACE(WideToUtf8(f.name));
    EXPECT_EQ(ReadWholeFile(Install(f.name)), "new " + WideToUtf8(f.name).substr(0, WideToUtf8(f.name).find('.')));
    EXPECT_EQ(FileAttributes(Install(f.name)) & kBits, f.after);
  }
  EXPECT_EQ(ReadWholeFile(Backup()), "older");
  EXPECT_EQ(FileAttributes(Backup()) & kBits, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(view_.failures.empty());
  ExpectNoWorkFilesLeft();
}

TEST_F(UpdateJobTest, FolderEntriesWithoutAttributesAreFolders) {
  ASSERT_EQ(Apply(L"bare_folders.zip"), UpdateOutcome::Updated);
  EXPECT_TRUE(DirectoryExists(Install(L"lib\\deep")));
  EXPECT_EQ(ReadWholeFile(Install(L"lib\\a.dll")), "a.dll");
  EXPECT_TRUE(view_.failures.empty());
}

TEST_F(UpdateJobTest, NamesInAnotherCaseOrWithTheOtherSeparatorBelongToTheTopFolder) {
  ASSERT_EQ(Apply(L"case_and_separator.zip"), UpdateOutcome::Updated);
  EXPECT_EQ(ReadWholeFile(Install(L"upper.txt")), "upper");
  EXPECT_EQ(ReadWholeFile(Install(L"back.txt")), "back");
}

TEST_F(UpdateJobTest, APackageWithoutAMainProgramLeavesTheOldOneInPlace) {
  ASSERT_EQ(Apply(L"no_main.zip"), UpdateOutcome::Updated);
  EXPECT_EQ(ReadWholeFile(Install(L"Tavro.exe")), kOldMain);
  EXPECT_FALSE(PathExists(Backup())) << "the program was not replaced";
  EXPECT_EQ(ReadWholeFile(Install(L"readme.txt")), "readme");
  EXPECT_EQ(ExitCodeOf(result_), kExitUpdated);

  // A folder in the program's place cannot be made while the program is
  // there: nothing changes, and the program stays.
  ASSERT_EQ(Apply(L"main_folder.zip"), UpdateOutcome::NotApplied);
  EXPECT_EQ(ReadWholeFile(Install(L"Tavro.exe")), kOldMain);
  EXPECT_EQ(result_.failure, UpdateFailure::CannotWrite);
  EXPECT_EQ(result_.error, static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_EQ(ExitCodeOf(result_), kExitNotApplied);
}

TEST_F(UpdateJobTest, AMissingMainProgramIsReportedWhoeverRemovedIt) {
  ASSERT_TRUE(::DeleteFileW(request_.mainExePath.c_str()));
  ASSERT_EQ(Apply(L"no_main.zip"), UpdateOutcome::Updated);
  EXPECT_TRUE(result_.mainExeMissing);
  EXPECT_EQ(ExitCodeOf(result_), kExitMainExeMissing);
  EXPECT_FALSE(PathExists(Backup())) << "nothing to back up";
  EXPECT_EQ(view_.Of(UpdateEventKind::MainExeMissing).size(), 1u);
}

TEST_F(UpdateJobTest, APackageThatCannotBeDeletedIsReported) {
  UsePackage(L"basic.zip");
  // Held open by another process, shared for reading only: it can be read
  // but not deleted.
  UniqueHandle held(::CreateFileW(package_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsValid());
  Run();
  held.Reset();
  ASSERT_EQ(result_.outcome, UpdateOutcome::Updated);
  EXPECT_TRUE(result_.packageKept);
  EXPECT_EQ(ExitCodeOf(result_), kExitPackageKept);
  EXPECT_TRUE(StartsWith(ReadWholeFile(Install(L"Tavro.exe")), NewMain()));
  EXPECT_EQ(view_.Of(UpdateEventKind::PackageKept).size(), 1u);
  EXPECT_EQ(view_.statuses.back(), kMsgUpdateDone);
  ExpectNoWorkFilesLeft();
}

// ---------------------------------------------------------------------------
// Unchanged files are left alone

// A file's identity on its volume: a file that is written anew has another.
ULONGLONG FileId(const std::wstring& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file || !::GetFileInformationByHandle(file.Get(), &info)) return 0;
  return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

TEST_F(UpdateJobTest, OnlyWhatChangedIsRewritten) {
  ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);
  const TreeSnapshot fresh = SnapshotTree(install_);
  const FileTimes freshTimes = TimesOf(Install(L"readme.txt"));

  const struct {
    const wchar_t* name;
    const char* change;
    bool rewritten;
  } cases[] = {
      {L"readme.txt", "same data, other times, hidden", false},
      {L"Tavro.exe", "same data, read-only", false},
      {L"lib\\a.dll", "same size, another CRC-32", true},
      {L"lib\\b data.bin", "another size", true},
      {L"\u4e2d\u6587.txt", "cannot be read", true},
  };
  // readme.txt: an older write time and the hidden bit.
  {
    UniqueHandle file(
        ::CreateFileW(Install(L"readme.txt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    FILETIME older = {0x10000000, 0x01D00000};
    ASSERT_TRUE(::SetFileTime(file.Get(), nullptr, nullptr, &older));
  }
  ASSERT_TRUE(::SetFileAttributesW(Install(L"readme.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(::SetFileAttributesW(Install(L"Tavro.exe").c_str(), FILE_ATTRIBUTE_READONLY));
  std::string a = ReadWholeFile(Install(L"lib\\a.dll")).value_or("");
  a[100] ^= 1;
  ASSERT_TRUE(WriteWholeFile(Install(L"lib\\a.dll"), a));
  ASSERT_TRUE(
      WriteWholeFile(Install(L"lib\\b data.bin"), ReadWholeFile(Install(L"lib\\b data.bin")).value_or("") + "x"));
  std::map<std::wstring, ULONGLONG> ids;
  for (const auto& c : cases) ids[c.name] = FileId(Install(c.name));
  // Held by another process that lets it be deleted but not read.
  UniqueHandle held(::CreateFileW(Install(L"\u4e2d\u6587.txt").c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.IsValid());

  ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);
  held.Reset();
  // As if every item had been written; the backup is the one the first
  // update made, since the program is the same.
  EXPECT_EQ(TreeDifference(fresh, SnapshotTree(install_)), "");
  EXPECT_EQ(TimesOf(Install(L"readme.txt")).write, freshTimes.write);
  std::vector<std::wstring> unchanged;
  for (const UpdateEvent* e : view_.Of(UpdateEventKind::ItemUnchanged)) unchanged.push_back(e->name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    EXPECT_EQ(FileId(Install(c.name)) != ids[c.name], c.rewritten);
    const std::wstring relative = WithBackslashes(c.name);
    EXPECT_EQ(std::count_if(unchanged.begin(), unchanged.end(),
                            [&](const std::wstring& n) { return WithBackslashes(n) == relative; }),
              c.rewritten ? 0 : 1);
  }
  // The bar and the status line still show every item.
  EXPECT_EQ(view_.positions, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(view_.statuses.size(), 9u);
  EXPECT_EQ(view_.Of(TransactionEventKind::FileMoved).size(), 3u);
  EXPECT_TRUE(view_.Of(UpdateEventKind::BackupMade).empty());
}

TEST_F(UpdateJobTest, ReadingAnUnchangedFileLeavesItsAccessTime) {
  // Linux sets the access time of a file read whose access time is not past
  // its write time, as the item's are; and Wine passes over Windows' request
  // to leave it. A second update would then find every file's times changed.
  ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);
  const FileTimes fresh = TimesOf(Install(L"lib\\a.dll"));
  ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);
  EXPECT_EQ(TimesOf(Install(L"lib\\a.dll")).access, fresh.access);
}

// ---------------------------------------------------------------------------
// Files in use at the commit

TEST_F(UpdateJobTest, AFileHeldOpenForTheWholeWaitChangesNothing) {
  // Held without delete sharing: it can be neither replaced nor renamed. The
  // files before it in the commit are moved into place first, then put back.
  ASSERT_TRUE(WriteWholeFile(Install(L"\u4e2d\u6587.txt"), "held"));
  ASSERT_TRUE(WriteWholeFile(Install(L"readme.txt"), "old readme"));
  const TreeSnapshot before = SnapshotTree(install_);
  UniqueHandle held(::CreateFileW(Install(L"\u4e2d\u6587.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsValid());
  const auto start = std::chrono::steady_clock::now();
  UpdateOutcome outcome = Apply(L"basic.zip");
  const auto waited = std::chrono::steady_clock::now() - start;
  held.Reset();

  ASSERT_EQ(outcome, UpdateOutcome::NotApplied);
  EXPECT_EQ(result_.failure, UpdateFailure::FileInUse);
  EXPECT_EQ(result_.failedName, L"\u4e2d\u6587.txt");
  EXPECT_GE(waited, std::chrono::milliseconds(options_.wait.budgetMs)) << "the file is waited for";
  EXPECT_EQ(TreeDifference(before, SnapshotTree(install_)), "") << "not even the backup";
  EXPECT_TRUE(PathExists(package_));
  EXPECT_EQ(view_.failures, std::vector<std::wstring>{FailureMessage(result_)});
  EXPECT_NE(view_.failures[0].find(L"\u4e2d\u6587.txt"), std::wstring::npos) << "the message names the file";
  EXPECT_EQ(view_.Of(TransactionEventKind::FileWaiting).size(), 1u);
  EXPECT_EQ(view_.Of(TransactionEventKind::FileMoved).size(), 3u) << "readme, a.dll and b data.bin went first";
  EXPECT_EQ(view_.Of(TransactionEventKind::CommitUndone).size(), 1u);
  EXPECT_NE(
      std::find(view_.statuses.begin(), view_.statuses.end(), std::wstring(kMsgWaitingForFile) + L"\u4e2d\u6587.txt"),
      view_.statuses.end());
}

TEST_F(UpdateJobTest, AnUndoThatCannotFinishSaysSoAndTheNextRunFinishesIt) {
  // The commit fails at 中文.txt, and readme.txt, already in place, cannot be
  // put back: the old version is not in place, so nothing may say it is.
  ASSERT_TRUE(WriteWholeFile(Install(L"readme.txt"), "old readme"));
  ASSERT_TRUE(WriteWholeFile(Install(L"\u4e2d\u6587.txt"), "old"));
  const TreeSnapshot before = SnapshotTree(install_);
  CSteppedFileSystem fs;
  fs.AddFault({CSteppedFileSystem::Kind::Link, L"\u4e2d\u6587.txt", 1, ERROR_WRITE_FAULT});
  fs.AddFault({CSteppedFileSystem::Kind::Rename, L".old > readme.txt", 0, ERROR_WRITE_FAULT});
  fs.AddFault({CSteppedFileSystem::Kind::Rename, L"readme.txt > ~tav", 0, ERROR_WRITE_FAULT});
  options_.fileSystem = &fs;
  ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::NotApplied);
  EXPECT_EQ(result_.failure, UpdateFailure::Unfinished);
  EXPECT_EQ(result_.failedName, L"readme.txt");
  EXPECT_EQ(ExitCodeOf(result_), kExitUnfinished);
  ASSERT_EQ(view_.failures, std::vector<std::wstring>{FailureMessage(result_)});
  EXPECT_EQ(view_.failures[0].find(kMsgNothingChanged), std::wstring::npos) << "something did change";
  EXPECT_TRUE(PathExists(Install(L"TavroUpdate.journal"))) << "kept for the next run";

  // The next run, with the file calls as they are, puts everything back.
  RecordingView view;
  options_.fileSystem = nullptr;
  const UpdateResult recovered = RunRecoveryJob(request_.installFolder, request_.installDir, view, options_);
  EXPECT_EQ(recovered.outcome, UpdateOutcome::Updated);
  EXPECT_EQ(TreeDifference(before, SnapshotTree(install_)), "");
}

TEST_F(UpdateJobTest, AFileReleasedWithinTheWaitIsReplaced) {
  ASSERT_TRUE(WriteWholeFile(Install(L"readme.txt"), "old readme"));
  UniqueHandle held(::CreateFileW(Install(L"readme.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsValid());
  options_.wait.budgetMs = 20000;
  std::thread release([&] {
    ::Sleep(700);
    held.Reset();
  });
  const UpdateOutcome outcome = Apply(L"basic.zip");
  release.join();
  ASSERT_EQ(outcome, UpdateOutcome::Updated);
  EXPECT_EQ(ReadWholeFile(Install(L"readme.txt")).value_or("").substr(0, 12), "Tavro update");
  EXPECT_EQ(view_.Of(TransactionEventKind::FileWaiting).size(), 1u);
}

TEST_F(UpdateJobTest, ALoadedDllIsRenamedAwayAndReplaced) {
  // A real DLL, loaded for the whole update: Windows lets it be renamed but
  // not replaced or deleted.
  ASSERT_TRUE(CreateDirectories(Install(L"lib")));
  ASSERT_TRUE(::CopyFileW(TAVRO_PROGRAM(STANDIN_PROXY).c_str(), Install(L"lib\\a.dll").c_str(), FALSE));
  const std::string oldDll = ReadWholeFile(Install(L"lib\\a.dll")).value_or("");
  HMODULE loaded = ::LoadLibraryW(Install(L"lib\\a.dll").c_str());
  ASSERT_NE(loaded, nullptr);

  const UpdateOutcome outcome = Apply(L"basic.zip");
  ASSERT_EQ(outcome, UpdateOutcome::Updated);
  EXPECT_EQ(ReadWholeFile(Install(L"lib\\a.dll")).value_or("").size(), ItemSize(L"basic.zip", L"update/lib/a.dll"))
      << "the new DLL has the name";
  const auto renamed = view_.Of(TransactionEventKind::RenamedAway);
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]->name, L"lib\\a.dll");
  // The old one is still the loaded one, under a name of its own in the
  // install folder itself (none is left in lib), and goes when Windows next
  // starts.
  for (const std::wstring& name : EntriesOf(Install(L"lib"))) EXPECT_NE(name.compare(0, 4, L"~tav"), 0);
  std::vector<std::wstring> aside;
  for (const std::wstring& name : EntriesOf(install_))
    if (name.compare(0, 4, L"~tav") == 0) aside.push_back(name);
  ASSERT_FALSE(aside.empty());
  for (const std::wstring& name : aside) EXPECT_EQ(ReadWholeFile(Install(name)), oldDll);
  const auto scheduled = view_.Of(TransactionEventKind::OldFileScheduled);
  ASSERT_FALSE(scheduled.empty());
  EXPECT_EQ(scheduled[0]->name, L"lib\\a.dll");
  ::FreeLibrary(loaded);
}

// ---------------------------------------------------------------------------
// The log's lines

TEST_F(UpdateJobTest, TheLogTellsWhatHappened) {
  UniqueHandle held;
  const struct {
    const char* label;
    const wchar_t* package;
    std::function<void()> before;     // what the install folder holds, or who holds its files
    std::vector<std::wstring> lines;  // each found in one line of the log, in this order
  } cases[] = {
      {"success",
       L"basic.zip",
       [] {},
       {L"package: ", L"flushed ", L"commit: journal written, 6 files", L"committed: 6 files in place",
        L"backup: bak_tavro.exe is the main program this update replaced", L"package deleted"}},
      {"a failed item",
       L"broken_data.zip",
       [] {},
       {L"item failed: crc.dll (PKG_E_DATA 0x05000000, error 23)", L"staging undone: ",
        L"failed: inflate: crc.dll (error 23"}},
      {"a commit undone",
       L"basic.zip",
       [&] {
         ASSERT_TRUE(WriteWholeFile(Install(L"readme.txt"), "old"));
         held.Reset(::CreateFileW(Install(L"readme.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  0, nullptr));
       },
       {L"commit: journal written", L"in use, waiting: readme.txt (error 32)",
        L"commit failed: open target: readme.txt (error 32",
        L"commit undone: 0 files put back, the old version is in place", L"failed: open target: readme.txt (error 32"}},
      {"a recovery",
       L"basic.zip",
       [&] {
         // A killed run's commit: its one file staged, its journal written.
         ASSERT_TRUE(WriteWholeFile(Install(WorkFileName(5, WorkFileKind::NewFile)), "from the killed run"));
         ASSERT_TRUE(WriteWholeFile(Install(L"TavroUpdate.journal"),
                                    JournalHeader() + StagedFileRecord(5, L"killed.txt") +
                                        CommitRecords({{PlanKind::Add, 5, 0, L"killed.txt"}})));
       },
       {L"recovery: the interrupted commit is finished, 1 files moved into place", L"committed: 6 files"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MakeInstallFolder(root_ / L"install");
    ASSERT_NO_FATAL_FAILURE(c.before());
    Apply(c.package);
    held.Reset();
    std::vector<std::wstring> log;
    for (const std::wstring& line : view_.log) {
      if (!line.empty()) log.push_back(line);
    }
    std::string all;
    for (const std::wstring& line : log) all += WideToUtf8(line) + "\n";
    size_t at = 0;
    for (const std::wstring& expected : c.lines) {
      while (at < log.size() && log[at].find(expected) == std::wstring::npos) ++at;
      EXPECT_LT(at, log.size()) << WideToUtf8(expected) << " is missing, in order, from:\n" << all;
    }
  }
}

TEST(UpdateLog, StartAndEndOfARun) {
  EXPECT_EQ(FormatUpdateStart(L"1.0.0.1", L"\"u.exe\" \"p.zip\" \"C:\\T\\Tavro.exe\" 12"),
            L"TavroUpdate 1.0.0.1 started: \"u.exe\" \"p.zip\" \"C:\\T\\Tavro.exe\" 12");
  EXPECT_EQ(FormatUpdateEnd(3, 20512), L"finished: exit code 3 after 20512 ms");
}

// ---------------------------------------------------------------------------
// Exit codes and messages

TEST(ExitCodeOf, EachOutcomeHasItsCodeAndAMissingProgramOverridesIt) {
  const struct {
    UpdateOutcome outcome;
    bool packageKept;
    bool missing;
    int code;
  } kCases[] = {
      {UpdateOutcome::Updated, false, false, kExitUpdated},
      {UpdateOutcome::Updated, true, false, kExitPackageKept},
      {UpdateOutcome::PackageUnreadable, false, false, kExitPackageUnreadable},
      {UpdateOutcome::NotApplied, false, false, kExitNotApplied},
      {UpdateOutcome::NotApplied, false, false, kExitUnfinished},
      {UpdateOutcome::NotApplied, false, false, kExitBusy},
      {UpdateOutcome::Updated, false, true, kExitMainExeMissing},
      {UpdateOutcome::Updated, true, true, kExitMainExeMissing},
      {UpdateOutcome::PackageUnreadable, false, true, kExitMainExeMissing},
      {UpdateOutcome::NotApplied, false, true, kExitMainExeMissing},
  };
  for (const auto& c : kCases) {
    UpdateResult result;
    result.outcome = c.outcome;
    result.packageKept = c.packageKept;
    result.mainExeMissing = c.missing;
    if (c.code == kExitUnfinished) result.failure = UpdateFailure::Unfinished;
    if (c.code == kExitBusy) result.failure = UpdateFailure::Busy;
    EXPECT_EQ(ExitCodeOf(result), c.code)
        << testing::PrintToString(c.outcome) << " kept " << c.packageKept << " missing " << c.missing;
  }
}

TEST(FailureMessage, SaysWhatFailedWhetherNothingChangedAndWhereTheLogIs) {
  const std::wstring second = std::wstring(L"\n") + kMsgNothingChanged + L"\n" + kMsgSeeLog;
  const struct {
    UpdateFailure failure;
    std::wstring expected;
  } kCases[] = {
      {UpdateFailure::None, L""},
      {UpdateFailure::PackageInvalid, kMsgPackageInvalid + second},
      {UpdateFailure::DiskFull, L"磁盘空间不足,无法更新。" + second},
      {UpdateFailure::FileInUse, L"文件正在被其他程序使用,无法更新: lib\\a.dll" + second},
      {UpdateFailure::CannotWrite, L"无法写入文件,更新失败: lib\\a.dll" + second},
      {UpdateFailure::Unfinished, L"更新没有完成,下次启动时将继续完成: lib\\a.dll\n" + std::wstring(kMsgSeeLog)},
  };
  for (const auto& c : kCases) {
    UpdateResult result;
    result.failure = c.failure;
    result.failedName = L"lib\\a.dll";
    EXPECT_EQ(FailureMessage(result), c.expected) << testing::PrintToString(c.failure);
  }
}

// ---------------------------------------------------------------------------
// The backup of the main program

TEST_F(UpdateJobTest, TheBackupIsTheProgramTheUpdateReplacedAndOnlyThat) {
  // The old backup is read-only, or a program that still runs (here: an
  // image mapped by this process): replaced all the same, in the commit.
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "a running backup" : "a read-only backup");
    MakeInstallFolder(root_ / L"install");
    HMODULE loaded = nullptr;
    if (running) {
      ASSERT_TRUE(::CopyFileW(TAVRO_PROGRAM(STANDIN_PROXY).c_str(), Backup().c_str(), FALSE));
      loaded = ::LoadLibraryW(Backup().c_str());
      ASSERT_NE(loaded, nullptr);
    } else {
      ASSERT_TRUE(WriteWholeFile(Backup(), "older"));
      ASSERT_TRUE(::SetFileAttributesW(Backup().c_str(), FILE_ATTRIBUTE_READONLY));
    }
    ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);
    EXPECT_EQ(ReadWholeFile(Backup()), kOldMain);
    EXPECT_EQ(view_.Of(UpdateEventKind::BackupMade).size(), 1u);
    if (loaded) ::FreeLibrary(loaded);
  }
  // The same package again, or a recovery that finishes: the program is not
  // replaced, and the backup keeps the one before.
  ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);
  EXPECT_EQ(ReadWholeFile(Backup()), kOldMain);
  EXPECT_TRUE(view_.Of(UpdateEventKind::BackupMade).empty());
}

TEST_F(UpdateJobTest, NoBackupWhereItCannotBeMade) {
  // A folder in the backup's place stays, and the update goes on.
  ASSERT_TRUE(CreateDirectories(Backup()));
  ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);
  EXPECT_TRUE(DirectoryExists(Backup()));
  EXPECT_TRUE(view_.Of(UpdateEventKind::BackupMade).empty());
  ASSERT_TRUE(RemoveTree(Backup()));
  ASSERT_TRUE(WriteWholeFile(Install(L"Tavro.exe"), kOldMain));

  // A main program with another name too, read-only, outside the install
  // folder: its bytes are never copied, its attribute never cleared; the log
  // says why there is no backup.
  TempDir outside;
  ASSERT_TRUE(WriteWholeFile(outside / L"theirs.exe", kOldMain));
  ASSERT_TRUE(::SetFileAttributesW((outside / L"theirs.exe").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::DeleteFileW(Install(L"Tavro.exe").c_str()));
  ASSERT_TRUE(::CreateHardLinkW(Install(L"Tavro.exe").c_str(), (outside / L"theirs.exe").c_str(), nullptr));
  ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);
  EXPECT_FALSE(FileExists(Backup()));
  EXPECT_TRUE(view_.Of(UpdateEventKind::BackupMade).empty());
  EXPECT_EQ(view_.Of(TransactionEventKind::BackupSkipped).size(), 1u);
  EXPECT_TRUE(FileAttributes(outside / L"theirs.exe") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(ReadWholeFile(outside / L"theirs.exe"), kOldMain);
  ::SetFileAttributesW((outside / L"theirs.exe").c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(WriteWholeFile(Install(L"Tavro.exe"), kOldMain));

  // The main executable is the backup itself: names compared without case,
  // as full paths. Nothing is copied over it.
  ASSERT_TRUE(WriteWholeFile(Backup(), kOldMain));
  for (const wchar_t* name : {L"BAK_Tavro.EXE", L"sub\\..\\bak_tavro.exe", L".\\bak_tavro.exe", L"bak_tavro.exe."}) {
    request_.mainExePath = request_.installDir + name;
    ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated) << WideToUtf8(name);
    EXPECT_TRUE(view_.Of(UpdateEventKind::BackupMade).empty()) << WideToUtf8(name);
    EXPECT_EQ(ReadWholeFile(Backup()), kOldMain) << WideToUtf8(name);
  }
}

// ---------------------------------------------------------------------------
// The notify step

// A window on its own thread standing in for the main program's.
class MainWindowThread {
 public:
  enum class Answer { AtOnce, Hang };

  MainWindowThread(Answer answer, std::wstring mainExe) : answer_(answer), mainExe_(std::move(mainExe)) {
    ready_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    thread_ = std::thread([this] { Run(); });
    WaitForSingleObject(ready_.Get(), 10000);
  }
  ~MainWindowThread() {
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  HWND hwnd_ = nullptr;
  int notified_ = 0;
  bool exeThereWhenNotified_ = false;
  WPARAM wParam_ = 1;
  LPARAM lParam_ = 1;

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<MainWindowThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_UPDATER_NOTIFY && self) {
      ++self->notified_;
      self->wParam_ = wp;
      self->lParam_ = lp;
      self->exeThereWhenNotified_ = IsExistingFile(self->mainExe_);
      if (self->answer_ == Answer::Hang) Sleep(3000);
      return 0;
    }
    if (msg == WM_CLOSE) {
      DestroyWindow(hwnd);
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void Run() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"UpdateJobTestMain";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetEvent(ready_.Get());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }

  Answer answer_;
  std::wstring mainExe_;
  UniqueHandle ready_;
  std::thread thread_;
};

TEST_F(UpdateJobTest, TheNotifyReachesTheMainProgramWithNothingTouched) {
  MainWindowThread main(MainWindowThread::Answer::AtOnce, request_.mainExePath);
  request_.notifyWnd = main.hwnd_;
  RecordingView view;
  MainProgramNotice notice = NotifyMainProgram(request_, 1000, view);
  EXPECT_EQ(main.notified_, 1);
  EXPECT_TRUE(main.exeThereWhenNotified_);
  EXPECT_EQ(main.wParam_, 0u);
  EXPECT_EQ(main.lParam_, 0);
  EXPECT_FALSE(notice.process) << "a window of the updater's own process is not waited for";
  EXPECT_EQ(view.Of(UpdateEventKind::NotifySent).size(), 1u);
  EXPECT_EQ(EntriesOf(install_), std::vector<std::wstring>{L"Tavro.exe"});

  // Without the main executable, nothing is sent.
  ASSERT_TRUE(::DeleteFileW(request_.mainExePath.c_str()));
  notice = NotifyMainProgram(request_, 1000, view);
  EXPECT_EQ(main.notified_, 1);
}

TEST_F(UpdateJobTest, AHangingMainProgramIsWaitedForOnlyAsLongAsTheBound) {
  MainWindowThread main(MainWindowThread::Answer::Hang, request_.mainExePath);
  request_.notifyWnd = main.hwnd_;
  RecordingView view;
  const auto start = std::chrono::steady_clock::now();
  NotifyMainProgram(request_, 300, view);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(view.Of(UpdateEventKind::NotifyTimedOut).size(), 1u);
}

}  // namespace
