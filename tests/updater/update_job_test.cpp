// The prepare step and the job, without a window: real packages (made by
// tests/support/zip_fixtures.py) applied to a scratch install folder, with a view that
// records what the window would have shown.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "UpdateJob.h"
#include "UpdatePaths.h"
#include "base/Handles.h"
#include "tests/support/Files.h"

namespace {

namespace fs = std::filesystem;

const char kOldMain[] = "old main program";
const char kNewMain[] = "MZ new main program\r\n";  // how the packages' Tavro.exe starts

bool StartsWith(const std::optional<std::string>& s, const std::string& prefix) {
  return s && s->compare(0, prefix.size(), prefix) == 0;
}

class RecordingView : public IUpdateView {
 public:
  void SetProgressRange(WORD upper) override { ranges.push_back(upper); }
  void SetProgressPos(int position) override { positions.push_back(position); }
  void SetStatusText(const wchar_t* text) override { statuses.push_back(text); }
  void ShowFailure(const wchar_t* text) override { failures.push_back(text); }

  std::vector<WORD> ranges;
  std::vector<int> positions;
  std::vector<std::wstring> statuses;
  std::vector<std::wstring> failures;
};

// A scratch install folder with an old main executable, and a download folder
// with a copy of one of the test packages.
class UpdateJobTest : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::absolute(fs::path(L"scratch") / info->test_suite_name() / info->name());
    RemoveTree(root_.wstring());
    fs::create_directories(root_ / L"download");
    MakeInstallFolder(root_ / L"install");
    request_.notifyWnd = nullptr;
  }

  // A fresh install folder holding the old main executable.
  void MakeInstallFolder(const fs::path& folder) {
    install_ = folder;
    RemoveTree(install_.wstring());
    fs::create_directories(install_);
    WriteWholeFile(install_ / L"Tavro.exe", kOldMain);
    request_.installDir = install_.wstring() + L"\\";
    request_.mainExePath = request_.installDir + L"Tavro.exe";
  }

  void UsePackage(const wchar_t* name) {
    package_ = root_ / L"download" / name;
    fs::copy_file(PackagePath(name), package_);
    request_.packagePath = package_.wstring();
  }

  UpdateOutcome Apply(const wchar_t* name) {
    UsePackage(name);
    bool moved = MoveMainExeAside(request_, 1000);
    EXPECT_TRUE(moved);
    result_ = RunUpdateJob(request_, moved, view_);
    return result_.outcome;
  }

  fs::path Backup() const { return install_ / L"bak_tavro.exe"; }

  fs::path root_, install_, package_;
  UpdateRequest request_;
  RecordingView view_;
  UpdateResult result_;
};

TEST_F(UpdateJobTest, AppliesEveryItemUnderTheInstallFolder) {
  ASSERT_EQ(Apply(L"basic.zip"), UpdateOutcome::Updated);

  EXPECT_EQ(ReadWholeFile(Backup()), kOldMain);
  EXPECT_TRUE(StartsWith(ReadWholeFile(install_ / L"Tavro.exe"), kNewMain));
  EXPECT_EQ(ReadWholeFile(install_ / L"lib" / L"a.dll").value_or("").size(), 1800u);
  EXPECT_EQ(ReadWholeFile(install_ / L"lib" / L"b data.bin").value_or("").size(), 10240u);
  EXPECT_EQ(ReadWholeFile(install_ / L"\u4e2d\u6587.txt"), "\u4e2d\u6587\n");
  EXPECT_FALSE(fs::exists(install_ / L"update")) << "the top folder is never extracted";
  EXPECT_FALSE(fs::exists(package_));

  EXPECT_EQ(view_.ranges, std::vector<WORD>{6});
  EXPECT_EQ(view_.positions, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Relative names exactly as the package has them: slashes stay slashes.
  const std::vector<std::wstring> statuses = {L"Tavro.exe",      L"readme.txt",       L"lib/",       L"lib/a.dll",
                                              L"lib/b data.bin", L"\u4e2d\u6587.txt", kMsgUpdateDone};
  EXPECT_EQ(view_.statuses, statuses);
  EXPECT_TRUE(view_.failures.empty());
}

TEST_F(UpdateJobTest, PackagesWithoutItemsToExtract) {
  // No items at all: the range's upper bound is n - 1 in 16 bits.
  ASSERT_EQ(Apply(L"empty.zip"), UpdateOutcome::Updated);
  EXPECT_EQ(view_.ranges, std::vector<WORD>{65535});
  EXPECT_TRUE(view_.positions.empty());
  EXPECT_EQ(view_.statuses, std::vector<std::wstring>{kMsgUpdateDone});
  EXPECT_FALSE(fs::exists(package_));

  // Only the top folder.
  RecordingView view;
  UsePackage(L"top_only.zip");
  ASSERT_EQ(RunUpdateJob(request_, false, view).outcome, UpdateOutcome::Updated);
  EXPECT_EQ(view.ranges, std::vector<WORD>{0});
  EXPECT_EQ(view.statuses, std::vector<std::wstring>{kMsgUpdateDone});
  EXPECT_FALSE(fs::exists(package_));
  // The package carried no main program: the old one is still the program,
  // and still the backup.
  EXPECT_EQ(EntriesOf(install_), (std::vector<std::wstring>{L"Tavro.exe", L"bak_tavro.exe"}));
}

TEST_F(UpdateJobTest, ItemsThatClimbOutAreLeftOut) {
  ASSERT_EQ(Apply(L"dotdot.zip"), UpdateOutcome::Updated);
  EXPECT_FALSE(fs::exists(root_ / L"evil.txt"));
  EXPECT_FALSE(fs::exists(root_ / L"evil2.txt"));
  EXPECT_FALSE(fs::exists(install_ / L"sub"));
  EXPECT_EQ(ReadWholeFile(install_ / L"kept.txt"), "inside");
  EXPECT_EQ(view_.positions, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(view_.statuses, (std::vector<std::wstring>{L"/kept.txt", kMsgUpdateDone}));
  EXPECT_TRUE(view_.failures.empty());
}

TEST_F(UpdateJobTest, FailedItemsKeepThePackageAndTheOldProgram) {
  // Each package has one item that cannot be written between a.txt and z.txt.
  const wchar_t* kPackages[] = {
      L"unknown_method.zip",  // the item cannot be described
      L"short_name.zip",      // its name is shorter than the top folder's
      L"long_name.zip",       // its target does not fit in 260 units
      L"bad_main.zip",        // the new Tavro.exe is corrupt and left half written
  };
  for (const wchar_t* name : kPackages) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    SetUp();
    view_ = RecordingView();
    ASSERT_EQ(Apply(name), UpdateOutcome::ItemsFailed);
    EXPECT_EQ(ReadWholeFile(install_ / L"a.txt"), "a");
    EXPECT_EQ(ReadWholeFile(install_ / L"z.txt"), "z") << "the job goes on after a failed item";
    EXPECT_TRUE(fs::exists(package_)) << "kept for another attempt";
    EXPECT_EQ(ReadWholeFile(install_ / L"Tavro.exe"), kOldMain) << "the old program is put back";
    EXPECT_FALSE(fs::exists(Backup()));
    EXPECT_EQ(view_.failures, std::vector<std::wstring>{kMsgPackageInvalid});
    ASSERT_FALSE(view_.statuses.empty());
    EXPECT_NE(view_.statuses.back(), kMsgUpdateDone);
  }
}

TEST_F(UpdateJobTest, ATargetHeldOpenFailsButTheNewProgramStays) {
  fs::create_directories(install_ / L"lib");
  WriteWholeFile(install_ / L"lib" / L"a.dll", "in use");
  UniqueHandle held(CreateFileW((install_ / L"lib" / L"a.dll").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsValid());
  UpdateOutcome outcome = Apply(L"locked.zip");
  held.Reset();

  ASSERT_EQ(outcome, UpdateOutcome::ItemsFailed);
  EXPECT_EQ(ReadWholeFile(install_ / L"lib" / L"a.dll"), "in use");
  EXPECT_EQ(ReadWholeFile(install_ / L"\u4e2d\u6587.txt"), "\u4e2d\u6587\n");
  EXPECT_TRUE(StartsWith(ReadWholeFile(install_ / L"Tavro.exe"), kNewMain)) << "written whole: not replaced";
  EXPECT_EQ(ReadWholeFile(Backup()), kOldMain);
  EXPECT_TRUE(fs::exists(package_));
  EXPECT_EQ(view_.failures, std::vector<std::wstring>{kMsgPackageInvalid});
  EXPECT_EQ(view_.statuses.back(), L"\u4e2d\u6587.txt");
}

TEST_F(UpdateJobTest, AnUnreadablePackagePutsTheProgramBack) {
  ASSERT_EQ(Apply(L"not_a_zip.zip"), UpdateOutcome::PackageUnreadable);
  EXPECT_EQ(ReadWholeFile(install_ / L"Tavro.exe"), kOldMain);
  EXPECT_FALSE(fs::exists(Backup()));
  EXPECT_TRUE(fs::exists(package_));
  EXPECT_EQ(view_.failures, std::vector<std::wstring>{kMsgPackageInvalid});
  EXPECT_TRUE(view_.ranges.empty() && view_.positions.empty() && view_.statuses.empty());
}

TEST_F(UpdateJobTest, AnUnreadablePackageLeavesANewOccupantAlone) {
  UsePackage(L"not_a_zip.zip");
  ASSERT_TRUE(MoveMainExeAside(request_, 1000));
  WriteWholeFile(install_ / L"Tavro.exe", "someone else's");
  ASSERT_EQ(RunUpdateJob(request_, true, view_).outcome, UpdateOutcome::PackageUnreadable);
  EXPECT_EQ(ReadWholeFile(install_ / L"Tavro.exe"), "someone else's");
  EXPECT_EQ(ReadWholeFile(Backup()), kOldMain);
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
    WriteWholeFile(install_ / f.name, "old");
    ASSERT_TRUE(SetFileAttributesW((install_ / f.name).c_str(), f.before));
  }
  ASSERT_EQ(Apply(L"attributes.zip"), UpdateOutcome::Updated);
  for (const auto& f : kFiles) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(f.name)));
    EXPECT_EQ(ReadWholeFile(install_ / f.name), "new " + fs::path(f.name).stem().string());
    EXPECT_EQ(GetFileAttributesW((install_ / f.name).c_str()) & kBits, f.after);
  }
  EXPECT_TRUE(view_.failures.empty());
}

// Items that fail once their data has started to flow, each over a file an
// earlier update wrote: the old file stays exactly as it was, nothing
// half-written or temporary is left, and nothing is claimed as success.
TEST_F(UpdateJobTest, AFailedItemLeavesTheOldFileWhole) {
  const struct {
    const wchar_t* package;
    std::vector<std::wstring> failing;
    bool smallDrive;  // the install folder on a drive too small for the item
  } kCases[] = {
      {L"broken_data.zip", {L"crc.dll", L"inflate.dll"}, false},
      {L"too_big.zip", {L"big.bin"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.package)));
    SetUp();
    view_ = RecordingView();
    if (c.smallDrive) {
      const fs::path drive = SmallDrive();
      ASSERT_FALSE(drive.empty()) << "no small drive: run the tests with scripts/test, which mounts one";
      MakeInstallFolder(drive / L"UpdateJobTest");
    }
    for (const std::wstring& name : c.failing) WriteWholeFile(install_ / name, "old " + fs::path(name).string());

    ASSERT_EQ(Apply(c.package), UpdateOutcome::ItemsFailed);
    for (const std::wstring& name : c.failing)
      EXPECT_EQ(ReadWholeFile(install_ / name), "old " + fs::path(name).string()) << fs::path(name).string();
    EXPECT_EQ(ReadWholeFile(install_ / L"z.txt"), "z") << "the job goes on after a failed item";
    std::vector<std::wstring> expected = {L"Tavro.exe", L"a.txt", L"z.txt"};
    expected.insert(expected.end(), c.failing.begin(), c.failing.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EntriesOf(install_), expected) << "no temporary file is left behind";
    EXPECT_EQ(ReadWholeFile(install_ / L"Tavro.exe"), kOldMain);
    EXPECT_TRUE(fs::exists(package_));
    EXPECT_EQ(view_.failures, std::vector<std::wstring>{kMsgPackageInvalid});
    ASSERT_FALSE(view_.statuses.empty());
    EXPECT_NE(view_.statuses.back(), kMsgUpdateDone);
    if (c.smallDrive) RemoveTree(install_.wstring());
  }
}

TEST_F(UpdateJobTest, FolderEntriesWithoutAttributesAreFolders) {
  ASSERT_EQ(Apply(L"bare_folders.zip"), UpdateOutcome::Updated);
  EXPECT_TRUE(fs::is_directory(install_ / L"lib" / L"deep"));
  EXPECT_EQ(ReadWholeFile(install_ / L"lib" / L"a.dll"), "a.dll");
  EXPECT_TRUE(view_.failures.empty());
}

TEST_F(UpdateJobTest, NamesOutsideTheTopFolderAreNotCutIntoOthers) {
  // Zipped from inside the folder: item 0 is a file, and no other name
  // begins with it. Nothing is written under a garbled name.
  ASSERT_EQ(Apply(L"no_top_folder.zip"), UpdateOutcome::ItemsFailed);
  EXPECT_EQ(EntriesOf(install_), std::vector<std::wstring>{L"Tavro.exe"});
  EXPECT_EQ(ReadWholeFile(install_ / L"Tavro.exe"), kOldMain);
  EXPECT_TRUE(fs::exists(package_));
  EXPECT_EQ(view_.failures, std::vector<std::wstring>{kMsgPackageInvalid});

  // Another case and the other separator still name the top folder.
  SetUp();
  view_ = RecordingView();
  ASSERT_EQ(Apply(L"prefixes.zip"), UpdateOutcome::ItemsFailed);
  EXPECT_EQ(EntriesOf(install_), (std::vector<std::wstring>{L"Tavro.exe", L"back.txt", L"upper.txt"}));
  EXPECT_EQ(ReadWholeFile(install_ / L"upper.txt"), "upper");
  EXPECT_EQ(ReadWholeFile(install_ / L"back.txt"), "back");
}

TEST_F(UpdateJobTest, APackageWithoutAMainProgramLeavesTheOldOneInPlace) {
  ASSERT_EQ(Apply(L"no_main.zip"), UpdateOutcome::Updated);
  EXPECT_EQ(ReadWholeFile(install_ / L"Tavro.exe"), kOldMain);
  EXPECT_EQ(ReadWholeFile(Backup()), kOldMain) << "the backup stays";
  EXPECT_EQ(ReadWholeFile(install_ / L"readme.txt"), "readme");
  EXPECT_EQ(ExitCodeOf(result_), kExitUpdated);

  // A folder in its place: the program cannot be put back, and the exit code
  // tells the main program so.
  SetUp();
  view_ = RecordingView();
  ASSERT_EQ(Apply(L"main_folder.zip"), UpdateOutcome::Updated);
  EXPECT_TRUE(fs::is_directory(install_ / L"Tavro.exe"));
  EXPECT_EQ(ReadWholeFile(Backup()), kOldMain);
  EXPECT_TRUE(result_.mainExeMissing);
  EXPECT_EQ(ExitCodeOf(result_), kExitMainExeMissing);
}

TEST(ExitCodeOf, AMissingMainProgramOverridesTheOutcome) {
  const struct {
    UpdateOutcome outcome;
    bool missing;
    int code;
  } kCases[] = {
      {UpdateOutcome::Updated, false, kExitUpdated},
      {UpdateOutcome::PackageUnreadable, false, kExitPackageUnreadable},
      {UpdateOutcome::ItemsFailed, false, kExitItemsFailed},
      {UpdateOutcome::Updated, true, kExitMainExeMissing},
      {UpdateOutcome::PackageUnreadable, true, kExitMainExeMissing},
      {UpdateOutcome::ItemsFailed, true, kExitMainExeMissing},
  };
  for (const auto& c : kCases) {
    UpdateResult result;
    result.outcome = c.outcome;
    result.mainExeMissing = c.missing;
    EXPECT_EQ(ExitCodeOf(result), c.code) << static_cast<int>(c.outcome) << " " << c.missing;
  }
}

// ---------------------------------------------------------------------------
// The prepare step

TEST_F(UpdateJobTest, PrepareReplacesAnOldBackup) {
  WriteWholeFile(Backup(), "older");
  EXPECT_TRUE(MoveMainExeAside(request_, 1000));
  EXPECT_EQ(ReadWholeFile(Backup()), kOldMain);
  EXPECT_FALSE(fs::exists(install_ / L"Tavro.exe"));
}

TEST_F(UpdateJobTest, PrepareLeavesThingsWhereTheMoveCannotHappen) {
  // No main executable: nothing happens at all.
  fs::remove(install_ / L"Tavro.exe");
  WriteWholeFile(Backup(), "older");
  EXPECT_FALSE(MoveMainExeAside(request_, 1000));
  EXPECT_EQ(ReadWholeFile(Backup()), "older");

  // A folder in the backup's place makes the move fail.
  fs::remove(Backup());
  fs::create_directory(Backup());
  WriteWholeFile(install_ / L"Tavro.exe", kOldMain);
  EXPECT_FALSE(MoveMainExeAside(request_, 1000));
  EXPECT_EQ(ReadWholeFile(install_ / L"Tavro.exe"), kOldMain);

  // The main executable is the backup itself: names compared without case,
  // as full paths. Deleting "the old backup" would delete the executable.
  fs::remove(Backup());
  WriteWholeFile(Backup(), kOldMain);
  for (const wchar_t* name : {L"BAK_Tavro.EXE", L"sub\\..\\bak_tavro.exe", L".\\bak_tavro.exe", L"bak_tavro.exe."}) {
    request_.mainExePath = request_.installDir + name;
    EXPECT_FALSE(MoveMainExeAside(request_, 1000)) << name;
    EXPECT_EQ(ReadWholeFile(Backup()), kOldMain) << name;
  }
}

// A window on its own thread standing in for the main program's.
class MainWindowThread {
 public:
  enum class Answer { AtOnce, DeleteExecutable, Hang };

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
      if (self->answer_ == Answer::DeleteExecutable) DeleteFileW(self->mainExe_.c_str());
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

TEST_F(UpdateJobTest, PrepareTellsTheMainProgramBeforeTheMove) {
  MainWindowThread main(MainWindowThread::Answer::AtOnce, request_.mainExePath);
  request_.notifyWnd = main.hwnd_;
  EXPECT_TRUE(MoveMainExeAside(request_, 1000));
  EXPECT_EQ(main.notified_, 1);
  EXPECT_TRUE(main.exeThereWhenNotified_);
  EXPECT_EQ(main.wParam_, 0u);
  EXPECT_EQ(main.lParam_, 0);
  EXPECT_EQ(ReadWholeFile(Backup()), kOldMain);
}

TEST_F(UpdateJobTest, PrepareMakesNoBackupOfAnExecutableTheMainProgramRemoved) {
  WriteWholeFile(Backup(), "older");
  MainWindowThread main(MainWindowThread::Answer::DeleteExecutable, request_.mainExePath);
  request_.notifyWnd = main.hwnd_;
  EXPECT_FALSE(MoveMainExeAside(request_, 1000));
  EXPECT_EQ(main.notified_, 1);
  EXPECT_EQ(ReadWholeFile(Backup()), "older");
}

TEST_F(UpdateJobTest, PrepareWaitsForAHangingMainProgramOnlyAsLongAsTheBound) {
  MainWindowThread main(MainWindowThread::Answer::Hang, request_.mainExePath);
  request_.notifyWnd = main.hwnd_;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(MoveMainExeAside(request_, 300));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(ReadWholeFile(Backup()), kOldMain);
}

}  // namespace
