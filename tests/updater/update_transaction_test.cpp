// The update transaction on its own: the journal's text; every state a kill
// can leave a file in, and the way on from each; journals that are not ours;
// links on the way; and what an undo and a flush must survive.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/PathText.h"
#include "tests/support/Files.h"
#include "tests/support/SteppedFileSystem.h"
#include "transaction/FileChange.h"
#include "transaction/Journal.h"
#include "transaction/UpdateTransaction.h"

namespace {

class RecordingEvents : public ITransactionEvents {
 public:
  void Note(const TransactionEvent& event) override { kinds.push_back(event.kind); }
  bool Saw(TransactionEventKind kind) const { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }
  std::vector<TransactionEventKind> kinds;
};

// ---------------------------------------------------------------------------
// The journal's text

TEST(Journal, ReadsBackWhatItWroteAndNothingElse) {
  const std::vector<PlanEntry> plan = {{PlanKind::NewFile, 0x1234ABCD, L"lib\\\u4e2d\u6587 a.dll"},
                                       {PlanKind::Replace, 0x00000001, L"readme.txt"},
                                       {PlanKind::Aside, 0xFFFFFFFF, L"old.dll"}};
  const std::string staging = JournalHeader() + FolderRecord(L"lib") + StagedFileRecord(0x1234ABCD, plan[0].relative) +
                              StagedFileRecord(1, L"readme.txt");
  const std::vector<std::wstring> emptied = {L"old", L"lib\\old"};
  const std::string forward = staging + CommitRecords(plan, emptied);
  JournalContent read;
  ASSERT_TRUE(ParseJournal(forward, read));
  EXPECT_EQ(read.direction, Direction::Forward);
  EXPECT_EQ(read.folders, std::vector<std::wstring>{L"lib"});
  EXPECT_EQ(read.emptiedFolders, emptied);
  ASSERT_EQ(read.stagedFiles.size(), 2u);
  EXPECT_EQ(read.stagedFiles[0].first, 0x1234ABCDu);
  EXPECT_EQ(read.stagedFiles[0].second, plan[0].relative);
  ASSERT_EQ(read.plan.size(), plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(read.plan[i].kind, plan[i].kind);
    EXPECT_EQ(read.plan[i].number, plan[i].number);
    EXPECT_EQ(read.plan[i].relative, plan[i].relative);
  }

  const std::string back = forward + DirectionRecord(Direction::Back);
  std::string flipped = forward;
  flipped[forward.find("readme") + 2] ^= 1;
  const struct {
    const char* what;
    std::string text;
    bool ours;
    Direction direction;
  } cases[] = {
      {"nothing yet", "", true, Direction::Staging},
      {"only what was staged", staging, true, Direction::Staging},
      {"undone", back, true, Direction::Back},
      {"done", forward + DirectionRecord(Direction::Done), true, Direction::Done},
      // A last line cut short was being written when the run ended.
      {"a last line cut short", back.substr(0, back.size() - 3), true, Direction::Forward},
      {"a plan cut short: no file had moved", forward.substr(0, forward.find("replace")), true, Direction::Staging},
      {"a plan cut short in its folders", forward.substr(0, forward.find("emptied lib")), true, Direction::Staging},
      {"a changed byte", flipped, false, Direction::Staging},
      {"a line after the last", back + DirectionRecord(Direction::Done), false, Direction::Staging},
      {"a way back after done", forward + DirectionRecord(Direction::Done) + DirectionRecord(Direction::Back), false,
       Direction::Staging},
      {"another header", "TavroUpdate journal 1\r\n" + staging.substr(JournalHeader().size()), false,
       Direction::Staging},
      {"a plan with a line too few", staging + "commit 4\t" + forward.substr(forward.find("commit 3") + 9), false,
       Direction::Staging},
  };
  for (const auto& c : cases) {
    JournalContent content;
    EXPECT_EQ(ParseJournal(c.text, content), c.ours) << c.what;
    if (c.ours) {
      EXPECT_EQ(content.direction, c.direction) << c.what;
    }
  }
}

TEST(Journal, NamesOutsideTheInstallFolderAreRefused) {
  const struct {
    const wchar_t* relative;
    bool safe;
  } cases[] = {
      {L"a.txt", true},           {L"lib\\a.dll", true},
      {L"lib/a.dll", true},       {L"..\\a.txt", false},
      {L"lib\\..\\..\\a", false}, {L"\\Windows\\a", false},
      {L"C:\\Windows\\a", false}, {L"C:a", false},
      {L".\\a.txt", false},       {L"", false},
      {L"lib\\\\a", false},       {L"con.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeRelativeTarget(c.relative), c.safe) << WideToUtf8(c.relative);
    // Such a name never comes back from a journal, whatever its CRC says.
    JournalContent read;
    EXPECT_EQ(ParseJournal(JournalHeader() + StagedFileRecord(1, c.relative), read), c.safe) << WideToUtf8(c.relative);
    EXPECT_EQ(ParseJournal(JournalHeader() + FolderRecord(c.relative), read), c.safe) << WideToUtf8(c.relative);
    EXPECT_EQ(ParseJournal(JournalHeader() + CommitRecords({}, {c.relative}), read), c.safe) << WideToUtf8(c.relative);
  }
}

TEST(WorkFiles, NamesAreOnlyOurs) {
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::Staged), L"~tav00000ABC.tmp");
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::Linked), L"~tav00000ABC.old");
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::Aside), L"~tav00000ABC.del");
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::New), L"~tav00000ABC.new");
  const struct {
    const wchar_t* name;
    bool ours;
  } cases[] = {
      {L"~tav00000ABC.tmp", true},  {L"~TAV0000abc0.DEL", true},    {L"~tav00000ABC.new", true},
      {L"~tav00000ABC.txt", false}, {L"~tav0000ABC.tmp", false},    {L"~tav00000ABG.tmp", false},
      {L"tav00000ABC.tmp", false},  {L"~tav00000ABC.tmp.x", false},
  };
  for (const auto& c : cases) {
    DWORD number = 0;
    WorkFileKind kind = WorkFileKind::Staged;
    EXPECT_EQ(ParseWorkFileName(c.name, number, kind), c.ours) << WideToUtf8(c.name);
  }
}

// ---------------------------------------------------------------------------
// Recovery: a journal and the names of one target's change, in each state a
// kill can leave them in, laid out by hand; then the way on that the journal
// says. Forward ends with the new file in place, back with the old one, and
// nothing of the update's own left either way.

struct StateCase {
  const char* name;
  PlanKind kind;
  // The target holds the old file, the new one, or nothing; beside it the
  // staged new file (S), the old file's second name (L), the old file
  // renamed away (A), the new file set aside by an undo (N).
  enum class Target { Old, New, None } target;
  bool staged, linked, aside, setAside;
  Direction direction;
  // L is a second name of the target's own file, not a copy: what an undo
  // leaves of a DLL that stays loaded.
  bool linkedToTarget = false;
};

void PrintTo(const StateCase& c, std::ostream* os) {
  *os << c.name << (c.direction == Direction::Back ? ", going back" : ", going forward");
}

class RecoveryTest : public testing::TestWithParam<StateCase> {};

TEST_P(RecoveryTest, GoesOnFromEveryStateAsTheJournalSays) {
  const StateCase& c = GetParam();
  TempDir install;
  ASSERT_TRUE(CreateDirectories(install / L"lib"));
  const DWORD number = 0x00C0FFEE;
  const std::wstring folder = install / L"lib\\";
  auto work = [&](WorkFileKind kind) { return folder + WorkFileName(number, kind); };
  const struct {
    bool present;
    std::wstring path;
    const char* content;
  } files[] = {
      {c.target == StateCase::Target::Old, folder + L"a.dll", "old"},
      {c.target == StateCase::Target::New, folder + L"a.dll", "new"},
      {c.staged, work(WorkFileKind::Staged), "new"},
      {c.linked, work(WorkFileKind::Linked), "old"},
      {c.aside, work(WorkFileKind::Aside), "old"},
      {c.setAside, work(WorkFileKind::New), "new"},
  };
  for (const auto& f : files) {
    if (f.present) {
      ASSERT_TRUE(WriteWholeFile(f.path, f.content));
    }
  }
  if (c.linkedToTarget) {
    ASSERT_TRUE(::CreateHardLinkW(work(WorkFileKind::Linked).c_str(), (folder + L"a.dll").c_str(), nullptr));
  }
  // A second file whose change had not begun, and a file staged for an item
  // that the plan left out (a later item of the same target).
  ASSERT_TRUE(WriteWholeFile(install / L"b.txt", "old b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(7, WorkFileKind::Staged), "new b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(8, WorkFileKind::Staged), "left out"));
  std::string journal = JournalHeader() + StagedFileRecord(number, L"lib\\a.dll") + StagedFileRecord(7, L"b.txt") +
                        StagedFileRecord(8, L"b.txt") +
                        CommitRecords({{PlanKind::Replace, 7, L"b.txt"}, {c.kind, number, L"lib\\a.dll"}});
  if (c.direction == Direction::Back) journal += DirectionRecord(Direction::Back);
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal", journal));

  RecordingEvents events;
  CWindowsFileSystem fs;
  Failure failure;
  ASSERT_TRUE(IsUpdateInterrupted(install.Path()));
  const bool forward = c.direction == Direction::Forward;
  EXPECT_EQ(RecoverInterruptedUpdate(install.Path(), fs, events, InUseWait(), failure),
            forward ? RecoveryResult::Finished : RecoveryResult::Undone)
      << DescribeFailure(failure);
  const bool hadOld = c.kind == PlanKind::Replace;
  TreeSnapshot expected;
  expected[L"b.txt"].content = forward ? "new b" : "old b";
  expected[L"lib\\"];
  if (forward || hadOld) expected[L"lib\\a.dll"].content = forward ? "new" : "old";
  EXPECT_EQ(TreeDifference(expected, SnapshotTree(install.Path())), "");
  EXPECT_FALSE(IsUpdateInterrupted(install.Path()));

  // Once whole, the folder stays as it is.
  EXPECT_EQ(RecoverInterruptedUpdate(install.Path(), fs, events, InUseWait(), failure), RecoveryResult::NothingToDo);
}

using T = StateCase::Target;
constexpr Direction kForward = Direction::Forward, kBack = Direction::Back;
INSTANTIATE_TEST_SUITE_P(
    States, RecoveryTest,
    testing::Values(
        // A file that replaces an old one, at every step forward...
        StateCase{"not begun", PlanKind::Replace, T::Old, true, false, false, false, kForward},
        StateCase{"linked", PlanKind::Replace, T::Old, true, true, false, false, kForward},
        StateCase{"renamed away, no link", PlanKind::Replace, T::None, true, false, true, false, kForward},
        StateCase{"renamed away after linking", PlanKind::Replace, T::None, true, true, true, false, kForward},
        StateCase{"in place", PlanKind::Replace, T::New, false, true, false, false, kForward},
        StateCase{"in place after renaming away", PlanKind::Replace, T::New, false, false, true, false, kForward},
        StateCase{"in place, both old names", PlanKind::Replace, T::New, false, true, true, false, kForward},
        // ... and every step back.
        StateCase{"not begun", PlanKind::Replace, T::Old, true, false, false, false, kBack},
        StateCase{"linked", PlanKind::Replace, T::Old, true, true, false, false, kBack},
        StateCase{"renamed away, no link", PlanKind::Replace, T::None, true, false, true, false, kBack},
        StateCase{"renamed away after linking", PlanKind::Replace, T::None, true, true, true, false, kBack},
        StateCase{"in place", PlanKind::Replace, T::New, false, true, false, false, kBack},
        StateCase{"in place after renaming away", PlanKind::Replace, T::New, false, false, true, false, kBack},
        StateCase{"in place, both old names", PlanKind::Replace, T::New, false, true, true, false, kBack},
        StateCase{"new file set aside", PlanKind::Replace, T::None, false, true, false, true, kBack},
        StateCase{"old file back, new one aside", PlanKind::Replace, T::Old, false, false, false, true, kBack},
        StateCase{"old file back", PlanKind::Replace, T::Old, false, false, false, false, kBack},
        StateCase{"old file back, a second name of it left", PlanKind::Replace, T::Old, false, false, false, false,
                  kBack, true},
        // A file where there was none.
        StateCase{"new, not begun", PlanKind::NewFile, T::None, true, false, false, false, kForward},
        StateCase{"new, in place", PlanKind::NewFile, T::New, false, false, false, false, kForward},
        StateCase{"new, not begun", PlanKind::NewFile, T::None, true, false, false, false, kBack},
        StateCase{"new, in place", PlanKind::NewFile, T::New, false, false, false, false, kBack},
        StateCase{"new, set aside", PlanKind::NewFile, T::None, false, false, false, true, kBack},
        StateCase{"new, gone", PlanKind::NewFile, T::None, false, false, false, false, kBack}));

TEST(Recovery, ACommitThatCannotBeFinishedIsUndone) {
  // The first file is in place; the second is held open by another process
  // for the whole wait, so the commit cannot be finished: the first goes back.
  TempDir install;
  ASSERT_TRUE(WriteWholeFile(install / L"a.txt", "new a"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(1, WorkFileKind::Linked), "old a"));
  ASSERT_TRUE(WriteWholeFile(install / L"b.txt", "old b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(2, WorkFileKind::Staged), "new b"));
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal",
                             JournalHeader() + StagedFileRecord(1, L"a.txt") + StagedFileRecord(2, L"b.txt") +
                                 CommitRecords({{PlanKind::Replace, 1, L"a.txt"}, {PlanKind::Replace, 2, L"b.txt"}})));
  UniqueHandle held(
      ::CreateFileW((install / L"b.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.IsValid());

  RecordingEvents events;
  CWindowsFileSystem fs;
  Failure failure;
  InUseWait wait;
  wait.budgetMs = 300;
  EXPECT_EQ(RecoverInterruptedUpdate(install.Path(), fs, events, wait, failure), RecoveryResult::Undone);
  held.Reset();
  EXPECT_EQ(failure.file, L"b.txt");
  EXPECT_EQ(failure.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(ReadWholeFile(install / L"a.txt"), "old a");
  EXPECT_EQ(ReadWholeFile(install / L"b.txt"), "old b");
  EXPECT_EQ(EntriesOf(install.Path()), (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
  EXPECT_TRUE(events.Saw(TransactionEventKind::RecoveryUndone));
}

TEST(Recovery, AnUndoThatCannotFinishKeepsEveryOldFileAndTheJournal) {
  // Going back, the new a.txt is held open without delete sharing: the old
  // one cannot take its name back. Nothing of it may be lost, and the run
  // must say that it could not finish.
  TempDir install;
  ASSERT_TRUE(WriteWholeFile(install / L"a.txt", "new a"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(1, WorkFileKind::Linked), "old a"));
  ASSERT_TRUE(WriteWholeFile(install / L"b.txt", "old b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(2, WorkFileKind::Staged), "new b"));
  const std::string journal = JournalHeader() + StagedFileRecord(1, L"a.txt") + StagedFileRecord(2, L"b.txt") +
                              CommitRecords({{PlanKind::Replace, 1, L"a.txt"}, {PlanKind::Replace, 2, L"b.txt"}}) +
                              DirectionRecord(Direction::Back);
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal", journal));
  RecordingEvents events;
  CWindowsFileSystem fs;
  Failure failure;
  InUseWait wait;
  wait.budgetMs = 300;
  {
    UniqueHandle held(
        ::CreateFileW((install / L"a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.IsValid());
    EXPECT_EQ(RecoverInterruptedUpdate(install.Path(), fs, events, wait, failure), RecoveryResult::Unfinished);
  }
  EXPECT_EQ(failure.step, Step::Undo);
  EXPECT_EQ(failure.file, L"a.txt");
  EXPECT_EQ(ReadWholeFile(install / WorkFileName(1, WorkFileKind::Linked)), "old a") << "the old file's last name";
  EXPECT_EQ(ReadWholeFile(install / L"b.txt"), "old b");
  EXPECT_TRUE(IsUpdateInterrupted(install.Path())) << "the journal stays for the next run";
  EXPECT_TRUE(events.Saw(TransactionEventKind::RecoveryUnfinished));

  // Let go of, the next run finishes the undo.
  EXPECT_EQ(RecoverInterruptedUpdate(install.Path(), fs, events, wait, failure), RecoveryResult::Undone);
  EXPECT_EQ(ReadWholeFile(install / L"a.txt"), "old a");
  EXPECT_EQ(EntriesOf(install.Path()), (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
}

TEST(Recovery, AKilledStagingLeavesNoFileAndNoFolderOfItsOwn) {
  TempDir install;
  ASSERT_TRUE(WriteWholeFile(install / L"a.txt", "a"));
  ASSERT_TRUE(CreateDirectories(install / L"new\\deeper"));
  ASSERT_TRUE(CreateDirectories(install / L"kept"));
  ASSERT_TRUE(WriteWholeFile(install / (L"new\\deeper\\" + WorkFileName(3, WorkFileKind::Staged)), "x"));
  ASSERT_TRUE(WriteWholeFile(install / (L"kept\\" + WorkFileName(4, WorkFileKind::Staged)), "y"));
  ASSERT_TRUE(WriteWholeFile(install / L"kept\\mine.txt", "not the update's"));
  // A work file's name that the journal does not name is not the update's.
  ASSERT_TRUE(WriteWholeFile(install / (L"kept\\" + WorkFileName(5, WorkFileKind::Staged)), "someone's"));
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal",
                             JournalHeader() + FolderRecord(L"new") + FolderRecord(L"new\\deeper") +
                                 StagedFileRecord(3, L"new\\deeper\\x.dll") + StagedFileRecord(4, L"kept\\y.dll") +
                                 FolderRecord(L"never\\made")));
  RecordingEvents events;
  CWindowsFileSystem fs;
  Failure failure;
  EXPECT_EQ(RecoverInterruptedUpdate(install.Path(), fs, events, InUseWait(), failure), RecoveryResult::Cleaned);
  EXPECT_EQ(EntriesOf(install.Path()), (std::vector<std::wstring>{L"a.txt", L"kept"}));
  EXPECT_EQ(EntriesOf(install / L"kept"),
            (std::vector<std::wstring>{L"mine.txt", WorkFileName(5, WorkFileKind::Staged)}));
  EXPECT_TRUE(events.Saw(TransactionEventKind::RecoveryCleaned));
}

// The fixture step updater_links makes links\unit\install\plugins, a link to
// links\unit\elsewhere: under Wine a link made on the Linux side shows as a
// folder that is a reparse point, as a junction does on Windows.
std::wstring LinkedInstall() { return CurrentDirectory() + L"links\\unit\\install\\"; }
std::wstring Elsewhere() { return CurrentDirectory() + L"links\\unit\\elsewhere\\"; }

TEST(Recovery, AJournalThatIsNotOursTouchesNothing) {
  ASSERT_TRUE(FileAttributes(LinkedInstall() + L"plugins") & FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_TRUE(WriteWholeFile(Elsewhere() + L"victim.txt", "not the updater's"));
  ASSERT_TRUE(WriteWholeFile(Elsewhere() + WorkFileName(1, WorkFileKind::Staged), "not the updater's"));
  ASSERT_TRUE(CreateDirectories(Elsewhere() + L"victimdir"));
  std::string flipped =
      JournalHeader() + StagedFileRecord(1, L"a.txt") + CommitRecords({{PlanKind::NewFile, 1, L"a.txt"}});
  flipped[flipped.find("a.txt") + 1] ^= 1;
  const struct {
    const char* what;
    std::string journal;
  } cases[] = {
      // An undo would delete a new file, and staging removes its folders: a
      // link in the middle of their paths would take both outside.
      {"a new file through a link", JournalHeader() + StagedFileRecord(1, L"plugins\\victim.txt") +
                                        CommitRecords({{PlanKind::NewFile, 1, L"plugins\\victim.txt"}}) +
                                        DirectionRecord(Direction::Back)},
      {"a staged file through a link", JournalHeader() + StagedFileRecord(1, L"plugins\\x.dll")},
      {"a folder through a link", JournalHeader() + FolderRecord(L"plugins\\victimdir")},
      {"a folder that is a link", JournalHeader() + FolderRecord(L"plugins")},
      {"a changed byte", flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteWholeFile(LinkedInstall() + L"TavroUpdate.journal", c.journal));
    const TreeSnapshot install = SnapshotTree(LinkedInstall()), elsewhere = SnapshotTree(Elsewhere());
    RecordingEvents events;
    CWindowsFileSystem fs;
    Failure failure;
    EXPECT_EQ(RecoverInterruptedUpdate(LinkedInstall(), fs, events, InUseWait(), failure), RecoveryResult::NotOurs);
    EXPECT_TRUE(events.Saw(TransactionEventKind::JournalNotOurs));
    EXPECT_EQ(TreeDifference(install, SnapshotTree(LinkedInstall())), "");
    EXPECT_EQ(TreeDifference(elsewhere, SnapshotTree(Elsewhere())), "");
  }
  ::DeleteFileW((LinkedInstall() + L"TavroUpdate.journal").c_str());
  RemoveTree(Elsewhere() + L"victim.txt");
  RemoveTree(Elsewhere() + WorkFileName(1, WorkFileKind::Staged));
  RemoveTree(Elsewhere() + L"victimdir");
}

// ---------------------------------------------------------------------------
// A transaction over a folder of its own

// Stages data for relative and finishes it.
void StageText(CUpdateTransaction& transaction, const std::wstring& relative, const std::string& data,
               DWORD attributes = FILE_ATTRIBUTE_ARCHIVE) {
  StagedFile* file = nullptr;
  ASSERT_TRUE(transaction.AddFile(relative, FileFacts{attributes}, file)) << transaction.LastFailure().error;
  UniqueHandle handle;
  Failure failure;
  ASSERT_EQ(transaction.CreateStaged(*file, handle, failure), static_cast<DWORD>(ERROR_SUCCESS));
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(handle.Get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  ASSERT_EQ(transaction.FinishStaged(*file, handle, failure), static_cast<DWORD>(ERROR_SUCCESS));
}

// A transaction over an empty install folder of its own, begun.
class TransactionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(transaction_.Begin(installDir_)); }
  void Commit() {
    ASSERT_TRUE(transaction_.Flush()) << DescribeFailure(transaction_.LastFailure());
    ASSERT_TRUE(transaction_.Commit(L"Tavro.exe")) << DescribeFailure(transaction_.LastFailure());
  }
  std::wstring Install(const std::wstring& relative) const { return installDir_ + relative; }

  TempDir root_;
  const std::wstring installDir_ = root_.Path() + L"\\";
  RecordingEvents events_;
  CSteppedFileSystem fs_;
  InUseWait wait_{200, 50, 100};
  CUpdateTransaction transaction_{fs_, events_, TransactionOptions{wait_, L""}};
};

TEST_F(TransactionTest, OfTwoFilesForOneTargetTheLaterCounts) {
  // Whether the later one is staged or found unchanged, the target ends as
  // if the files had been written one after the other.
  ASSERT_TRUE(WriteWholeFile(Install(L"same.txt"), "on the disk"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"twice.txt", "earlier"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"same.txt", "earlier"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"TWICE.txt", "later"));
  StagedFile* unchanged = nullptr;
  ASSERT_TRUE(transaction_.AddFile(L"SAME.TXT", FileFacts{}, unchanged));
  FILE_BASIC_INFO found = {};
  transaction_.KeepUnchanged(*unchanged, found);
  ASSERT_NO_FATAL_FAILURE(Commit());
  EXPECT_EQ(ReadWholeFile(Install(L"twice.txt")), "later");
  EXPECT_EQ(ReadWholeFile(Install(L"same.txt")), "on the disk");
  EXPECT_EQ(EntriesOf(root_.Path()), (std::vector<std::wstring>{L"TWICE.txt", L"same.txt"})) << "no work file left";
}

TEST_F(TransactionTest, OnlyATargetInAFolderThisRunMadeIsKnownMissing) {
  ASSERT_TRUE(::CreateDirectoryW(Install(L"old").c_str(), nullptr));
  const struct {
    const wchar_t* relative;
    bool missing;
  } cases[] = {
      {L"top.txt", false},        {L"old\\a.txt", false}, {L"new\\a.txt", true},
      {L"new\\sub\\b.txt", true}, {L"OLD\\c.txt", false}, {L"NEW\\c.txt", true},
  };
  for (const auto& c : cases) {
    StagedFile* file = nullptr;
    ASSERT_TRUE(transaction_.AddFile(c.relative, FileFacts{}, file)) << WideToUtf8(c.relative);
    EXPECT_EQ(transaction_.IsKnownMissing(*file), c.missing) << WideToUtf8(c.relative);
  }
}

TEST_F(TransactionTest, ATargetMadeAfterItWasFoundMissingIsReplacedAsAnyOther) {
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"late.txt", "new"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"new.txt", "new"));
  ASSERT_TRUE(WriteWholeFile(Install(L"late.txt"), "made meanwhile"));
  ASSERT_NO_FATAL_FAILURE(Commit());
  EXPECT_EQ(ReadWholeFile(Install(L"late.txt")), "new");
  EXPECT_EQ(ReadWholeFile(Install(L"new.txt")), "new");
  EXPECT_EQ(EntriesOf(root_.Path()), (std::vector<std::wstring>{L"late.txt", L"new.txt"}));
}

TEST_F(TransactionTest, ATargetAsLongAsTheLimitIsWritten) {
  // The target takes 259 units; its staged file's name is longer than its
  // own, and its folder passes the shorter limit of folder calls.
  const size_t room = MAX_PATH - 1 - installDir_.size();
  const std::wstring relative = std::wstring(room - 13, L'd') + L"\\" + std::wstring(10, L'n') + L".x";
  ASSERT_EQ(installDir_.size() + relative.size(), static_cast<size_t>(MAX_PATH - 1));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, relative, "long"));
  ASSERT_NO_FATAL_FAILURE(Commit());
  EXPECT_EQ(ReadWholeFile(installDir_ + relative), "long");
  EXPECT_EQ(EntriesOf(root_.Path()), std::vector<std::wstring>{std::wstring(room - 13, L'd')});
}

TEST(Transaction, AReadOnlyStagedFileIsFlushedWhenTheVolumeRefuses) {
  // The volume flush fails at the end: each staged file is flushed on its
  // own, the read-only one included, which keeps its bit.
  TempDir root;
  RecordingEvents events;
  CSteppedFileSystem fs;
  fs.FailVolumeFlush(ERROR_ACCESS_DENIED);
  CUpdateTransaction transaction(fs, events);
  ASSERT_TRUE(transaction.Begin(root.Path()));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction, L"ro.txt", "read-only", FILE_ATTRIBUTE_READONLY));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction, L"plain.txt", "plain"));
  ASSERT_TRUE(transaction.Flush()) << DescribeFailure(transaction.LastFailure());
  EXPECT_EQ(fs.VolumeFlushesFailed(), 1) << "the volume was flushed, and refused";
  ASSERT_TRUE(transaction.Commit(L"Tavro.exe")) << DescribeFailure(transaction.LastFailure());
  EXPECT_EQ(ReadWholeFile(root / L"ro.txt"), "read-only");
  EXPECT_TRUE(FileAttributes(root / L"ro.txt") & FILE_ATTRIBUTE_READONLY);
}

TEST_F(TransactionTest, AnUndoPutsBackEveryOldFileWithItsAttributes) {
  // The second file is held for the whole wait; the first, read-only and
  // hidden, was renamed away and is put back with its bits.
  ASSERT_TRUE(WriteWholeFile(Install(L"a.txt"), "old a"));
  ASSERT_TRUE(::SetFileAttributesW(Install(L"a.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(::SetFileAttributesW(Install(L"a.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(WriteWholeFile(Install(L"b.txt"), "old b"));
  ASSERT_TRUE(WriteWholeFile(Install(L"c.txt"), "old c"));
  TreeSnapshot before = SnapshotTree(root_.Path());
  before.erase(L"TavroUpdate.journal");
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"a.txt", "new a"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"c.txt", "new c"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"b.txt", "new b"));
  ASSERT_TRUE(transaction_.Flush());
  UniqueHandle held(
      ::CreateFileW(Install(L"b.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.IsValid());
  EXPECT_FALSE(transaction_.Commit(L"Tavro.exe"));
  held.Reset();
  EXPECT_FALSE(transaction_.Unfinished());
  EXPECT_EQ(transaction_.LastFailure().file, L"b.txt");
  EXPECT_EQ(transaction_.LastFailure().step, Step::Probe);
  EXPECT_EQ(TreeDifference(before, SnapshotTree(root_.Path())), "");
  EXPECT_TRUE(events_.Saw(TransactionEventKind::CommitUndone));
}

TEST_F(TransactionTest, AnUndoStepThatFailsLeavesTheJournalAndEveryOldFile) {
  // Going back, putting the old a.txt back fails: the run says it could not
  // finish, and the old file keeps a name until the next run.
  ASSERT_TRUE(WriteWholeFile(Install(L"a.txt"), "old a"));
  ASSERT_TRUE(WriteWholeFile(Install(L"b.txt"), "old b"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"a.txt", "new a"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"b.txt", "new b"));
  ASSERT_TRUE(transaction_.Flush());
  // b.txt cannot be linked (the commit fails there), and a.txt's old file
  // cannot be renamed back, nor the new one aside.
  fs_.AddFault({CSteppedFileSystem::Kind::Link, L"b.txt", 1, ERROR_WRITE_FAULT});
  fs_.AddFault({CSteppedFileSystem::Kind::Rename, L".old > a.txt", 0, ERROR_WRITE_FAULT});
  fs_.AddFault({CSteppedFileSystem::Kind::Rename, L".new", 0, ERROR_WRITE_FAULT});
  EXPECT_FALSE(transaction_.Commit(L"Tavro.exe"));
  EXPECT_TRUE(transaction_.Unfinished());
  EXPECT_EQ(transaction_.LastFailure().step, Step::Undo);
  EXPECT_EQ(transaction_.LastFailure().file, L"a.txt");
  EXPECT_TRUE(events_.Saw(TransactionEventKind::UndoFailed));
  EXPECT_FALSE(events_.Saw(TransactionEventKind::CommitUndone));
  EXPECT_TRUE(IsUpdateInterrupted(installDir_));
  bool oldKept = false;
  for (const std::wstring& name : EntriesOf(root_.Path()))
    oldKept = oldKept || ReadWholeFile(Install(name)).value_or("") == "old a";
  EXPECT_TRUE(oldKept) << "the old a.txt has a name";

  // The next run finishes the undo.
  CWindowsFileSystem windows;
  Failure failure;
  EXPECT_EQ(RecoverInterruptedUpdate(installDir_, windows, events_, wait_, failure), RecoveryResult::Undone);
  EXPECT_EQ(ReadWholeFile(Install(L"a.txt")), "old a");
  EXPECT_EQ(EntriesOf(root_.Path()), (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
}

TEST_F(TransactionTest, AReaderOfAStagedFileStopsNothingAndHoldingItWaitsWithTheOldFileInPlace) {
  // A reader that shares everything (a virus scanner, an indexer) reads the
  // new a.txt while the commit runs: the rename goes through, and nothing is
  // renamed away. One that does not share its deletion holds the new b.txt
  // for the whole wait: b.txt keeps its old file all the while.
  ASSERT_TRUE(WriteWholeFile(Install(L"a.txt"), "old a"));
  ASSERT_TRUE(WriteWholeFile(Install(L"b.txt"), "old b"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"a.txt", "new a"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"b.txt", "new b"));
  ASSERT_TRUE(transaction_.Flush());
  auto stagedOf = [&](const std::string& content) {
    for (const std::wstring& name : EntriesOf(root_.Path())) {
      if (name.compare(0, 4, L"~tav") == 0 && ReadWholeFile(Install(name)).value_or("") == content)
        return Install(name);
    }
    return std::wstring();
  };
  UniqueHandle scanner(::CreateFileW(stagedOf("new a").c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
  UniqueHandle holder(
      ::CreateFileW(stagedOf("new b").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(scanner.IsValid() && holder.IsValid());
  bool bWasOld = true;
  fs_.BeforeStep([&](int, CSteppedFileSystem::Kind, const std::wstring&) {
    bWasOld = bWasOld && ReadWholeFile(Install(L"b.txt")).value_or("") == "old b";
  });
  EXPECT_FALSE(transaction_.Commit(L"Tavro.exe"));
  EXPECT_EQ(transaction_.LastFailure().file, L"b.txt");
  EXPECT_EQ(transaction_.LastFailure().error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(bWasOld) << "b.txt held its old file at every step";
  EXPECT_FALSE(events_.Saw(TransactionEventKind::RenamedAway));
  EXPECT_TRUE(events_.Saw(TransactionEventKind::FileWaiting));
  holder.Reset();
  scanner.Reset();
  EXPECT_EQ(ReadWholeFile(Install(L"a.txt")), "old a");
  EXPECT_EQ(ReadWholeFile(Install(L"b.txt")), "old b");
}

TEST(Transaction, AJunctionOnTheWayIsNeverFollowed) {
  ASSERT_TRUE(FileAttributes(LinkedInstall() + L"plugins") & FILE_ATTRIBUTE_REPARSE_POINT);
  RecordingEvents events;
  CWindowsFileSystem fs;
  CUpdateTransaction transaction(fs, events);
  ASSERT_TRUE(transaction.Begin(LinkedInstall()));
  StagedFile* file = nullptr;
  EXPECT_FALSE(transaction.AddFile(L"plugins\\planted.dll", FileFacts{}, file));
  EXPECT_EQ(transaction.LastFailure().error, kErrorLinkOnTheWay);
  EXPECT_EQ(transaction.LastFailure().file, L"plugins");
  EXPECT_FALSE(transaction.AddFolder(L"plugins\\sub\\"));
  transaction.Abandon();
  EXPECT_TRUE(EntriesOf(Elsewhere()).empty()) << "nothing is written through the link";
  EXPECT_EQ(EntriesOf(LinkedInstall()), std::vector<std::wstring>{L"plugins"});
}

TEST(Transaction, AFolderCannotBeSwappedForALinkBetweenStagingAndCommit) {
  // The fixture step updater_links made links\swap\install\lib and, beside
  // the install folder, links\swap\lib_link, a link to links\swap\elsewhere.
  const std::wstring swap = CurrentDirectory() + L"links\\swap\\";
  ASSERT_TRUE(FileAttributes(swap + L"lib_link") & FILE_ATTRIBUTE_REPARSE_POINT);
  RecordingEvents events;
  CWindowsFileSystem fs;
  CUpdateTransaction transaction(fs, events);
  ASSERT_TRUE(transaction.Begin(swap + L"install"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction, L"lib\\x.dll", "new x"));
  ASSERT_TRUE(transaction.Flush());
  // Someone tries to put the link in the folder's place: the folder the
  // update holds cannot be renamed away.
  EXPECT_FALSE(::MoveFileW((swap + L"install\\lib").c_str(), (swap + L"install\\lib.moved").c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ::MoveFileW((swap + L"lib_link").c_str(), (swap + L"install\\lib").c_str());
  ASSERT_TRUE(transaction.Commit(L"Tavro.exe")) << DescribeFailure(transaction.LastFailure());
  EXPECT_TRUE(EntriesOf(swap + L"elsewhere").empty()) << "nothing is written through the link";
  EXPECT_EQ(ReadWholeFile(swap + L"install\\lib\\x.dll"), "new x");
}

}  // namespace
