// The update transaction on its own: the journal's text; every state a kill
// can leave a file in, and the way on from each, told by the disk; journals
// that are not ours, and journals held or folders held for a while; links on
// the way; files with other names; and what an undo and a flush must survive.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/PathText.h"
#include "base/Sha256.h"
#include "tests/support/Files.h"
#include "tests/support/ProgramPaths.h"
#include "tests/support/SteppedFileSystem.h"
#include "transaction/FileChange.h"
#include "transaction/Journal.h"
#include "transaction/Recovery.h"
#include "transaction/RecoveryStart.h"
#include "transaction/UpdateTransaction.h"

namespace {

class RecordingEvents : public ITransactionEvents {
 public:
  void Note(const TransactionEvent& event) override { kinds.push_back(event.kind); }
  bool Saw(TransactionEventKind kind) const { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }
  std::vector<TransactionEventKind> kinds;
};

// The number a file has on its volume, as the journal keeps it.
ULONGLONG IdOf(const std::wstring& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  CWindowsFileSystem fs;
  ULONGLONG id = 0;
  return file && fs.QueryId(file.Get(), id) == ERROR_SUCCESS ? id : 0;
}

// Recovers folder as a run that holds it does.
RecoveryResult Recover(const std::wstring& folder, IFileSystem& fs, ITransactionEvents& events, const InUseWait& wait,
                       Failure& failure, const std::wstring& program = L"") {
  const HeldFolder held = HoldFolder(folder);
  RecoveryOptions options;
  options.wait = wait;
  options.program = program;
  return RecoverInterruptedUpdate(held.handle.Get(), held.path, fs, events, options, failure);
}

bool Interrupted(const std::wstring& folder) {
  const HeldFolder held = HoldFolder(folder);
  CWindowsFileSystem fs;
  return IsUpdateInterrupted(fs, held.handle.Get());
}

// ---------------------------------------------------------------------------
// The journal's text

TEST(Journal, ReadsBackWhatItWroteAndNothingElse) {
  const std::vector<PlanEntry> plan = {{PlanKind::Add, 0x1234ABCD, 0x1122334455667788ULL, L"lib\\\u4e2d\u6587 a.dll"},
                                       {PlanKind::Replace, 0x00000001, 0, L"readme.txt"},
                                       {PlanKind::Drop, 0xFFFFFFFF, 0, L"old.dll"}};
  const std::string staging = JournalHeader() + FolderRecord(L"lib") + StagedFileRecord(0x1234ABCD, plan[0].relative) +
                              StagedFileRecord(1, L"readme.txt");
  const std::vector<std::wstring> emptied = {L"old", L"lib\\old"};
  const std::string forward = staging + CommitRecords(plan, emptied, true, 0xABC);
  JournalContent read;
  ASSERT_TRUE(ParseJournal(forward, read));
  EXPECT_EQ(read.direction, Direction::Forward);
  EXPECT_EQ(read.folders, std::vector<std::wstring>{L"lib"});
  EXPECT_EQ(read.emptiedFolders, emptied);
  EXPECT_TRUE(read.hasProgram);
  EXPECT_EQ(read.programNumber, 0xABCu);
  ASSERT_EQ(read.stagedFiles.size(), 2u);
  EXPECT_EQ(read.stagedFiles[0].first, 0x1234ABCDu);
  EXPECT_EQ(read.stagedFiles[0].second, plan[0].relative);
  ASSERT_EQ(read.plan.size(), plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(read.plan[i].kind, plan[i].kind);
    EXPECT_EQ(read.plan[i].number, plan[i].number);
    EXPECT_EQ(read.plan[i].id, plan[i].id);
    EXPECT_EQ(read.plan[i].relative, plan[i].relative);
  }

  const std::string back = forward + DirectionRecord(Direction::Back);
  std::string flipped = forward;
  flipped[forward.find("readme") + 2] ^= 1;
  // A power cut keeps what was flushed; what was not may come back as
  // zeros, at the end or with lines written later after them.
  std::string holeInStaging = staging;
  holeInStaging.replace(holeInStaging.find("file 1234ABCD"), 10, std::string(10, '\0'));
  const std::string holeThenLines = staging + std::string(64, '\0') + DirectionRecord(Direction::Done);
  const struct {
    const char* what;
    std::string text;
    bool ours;
    Direction direction;
    JournalEnd end;
  } cases[] = {
      {"nothing yet", "", true, Direction::Staging, JournalEnd::Whole},
      {"only what was staged", staging, true, Direction::Staging, JournalEnd::Whole},
      {"undone", back, true, Direction::Back, JournalEnd::Whole},
      {"done", forward + DirectionRecord(Direction::Done), true, Direction::Done, JournalEnd::Whole},
      // A last line cut short was being written when the run ended.
      {"a last line cut short", back.substr(0, back.size() - 3), true, Direction::Forward, JournalEnd::TornLine},
      {"a plan cut short: no file had moved", forward.substr(0, forward.find("replace")), true, Direction::Staging,
       JournalEnd::Whole},
      {"a plan cut short in its folders", forward.substr(0, forward.find("emptied lib") + 4), true, Direction::Staging,
       JournalEnd::TornLine},
      // Zeros end it wherever they begin: what follows was never flushed.
      {"zeros after the last line", back + std::string(100, '\0'), true, Direction::Back, JournalEnd::Hole},
      {"zeros in a line, lines after them", holeInStaging, true, Direction::Staging, JournalEnd::Hole},
      {"zeros, then a line", holeThenLines, true, Direction::Staging, JournalEnd::Hole},
      {"a changed byte", flipped, false, Direction::Staging, JournalEnd::Whole},
      {"a line after the last", back + DirectionRecord(Direction::Done), false, Direction::Staging, JournalEnd::Whole},
      {"a way back after done", forward + DirectionRecord(Direction::Done) + DirectionRecord(Direction::Back), false,
       Direction::Staging, JournalEnd::Whole},
      {"another header", "TavroUpdate journal 2\r\n" + staging.substr(JournalHeader().size()), false,
       Direction::Staging, JournalEnd::Whole},
      {"a plan with a line too few", staging + "commit 7\t" + forward.substr(forward.find("commit 6") + 9), false,
       Direction::Staging, JournalEnd::Whole},
  };
  for (const auto& c : cases) {
    JournalContent content;
    EXPECT_EQ(ParseJournal(c.text, content), c.ours) << c.what;
    if (c.ours) {
      EXPECT_EQ(content.direction, c.direction) << c.what;
      EXPECT_EQ(content.end, c.end) << c.what;
      // A run appends after the last whole line, cutting the rest away: the
      // text then reads as before, and whole.
      JournalContent cut;
      EXPECT_TRUE(ParseJournal(c.text.substr(0, content.wholeBytes), cut)) << c.what;
      EXPECT_EQ(cut.direction, c.direction) << c.what;
      EXPECT_EQ(cut.end, JournalEnd::Whole) << c.what;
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
    EXPECT_EQ(ParseJournal(JournalHeader() + CommitRecords({{PlanKind::Replace, 1, 7, c.relative}}), read), c.safe)
        << WideToUtf8(c.relative);
  }
}

TEST(WorkFiles, NamesAreOnlyOurs) {
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::NewFile), L"~tav00000ABC.tmp");
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::OldLink), L"~tav00000ABC.old");
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::OldAway), L"~tav00000ABC.del");
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::Program), L"~tav00000ABC.exe");
  const struct {
    const wchar_t* name;
    bool ours;
  } cases[] = {
      {L"~tav00000ABC.tmp", true},  {L"~TAV0000abc0.DEL", true},    {L"~tav00000ABC.exe", true},
      {L"~tav00000ABC.txt", false}, {L"~tav0000ABC.tmp", false},    {L"~tav00000ABG.tmp", false},
      {L"tav00000ABC.tmp", false},  {L"~tav00000ABC.tmp.x", false},
  };
  for (const auto& c : cases) {
    DWORD number = 0;
    WorkFileKind kind = WorkFileKind::NewFile;
    EXPECT_EQ(ParseWorkFileName(c.name, number, kind), c.ours) << WideToUtf8(c.name);
  }
}

// ---------------------------------------------------------------------------
// Recovery: a journal and the names of one target's change, in each state a
// kill or a lost power can leave them in, laid out by hand; then the way on.
// Forward ends with the new file in place, back with the old one, and
// nothing of the update's own left either way. Where the disk and the
// journal's direction disagree, the disk counts: a commit whose new file is
// nowhere is undone, never called finished.

struct StateCase {
  const char* name;
  PlanKind kind;
  // The target holds the old file, the new one, or nothing; beside it the
  // new file (N), the old file's second name (L), the old file renamed away
  // (A).
  enum class Target { Old, New, None } target;
  bool newFile, linked, away;
  Direction direction;
  // What the recovery ends in: the new version or the old.
  bool endsNew;
  // The plan knows the new file by its number (else by the direction alone).
  bool idKnown = true;
};

void PrintTo(const StateCase& c, std::ostream* os) {
  static const char* const kDirections[] = {"staging", "going forward", "going back", "done"};
  *os << c.name << ", " << kDirections[static_cast<int>(c.direction)] << (c.idKnown ? "" : ", no id");
}

class RecoveryTest : public testing::TestWithParam<StateCase> {};

TEST_P(RecoveryTest, GoesOnFromEveryStateAsTheDiskTells) {
  const StateCase& c = GetParam();
  TempDir install;
  ASSERT_TRUE(CreateDirectories(install / L"lib"));
  const DWORD number = 0x00C0FFEE;
  const std::wstring folder = install / L"lib\\";
  auto work = [&](WorkFileKind kind) { return folder + WorkFileName(number, kind); };
  // The old file is one file, under each of the names it has: the target's,
  // L (a second name), A (renamed away).
  std::vector<std::wstring> oldNames;
  if (c.target == StateCase::Target::Old) oldNames.push_back(folder + L"a.dll");
  if (c.away) oldNames.push_back(work(WorkFileKind::OldAway));
  if (c.linked) oldNames.push_back(work(WorkFileKind::OldLink));
  for (size_t i = 0; i < oldNames.size(); ++i) {
    ASSERT_TRUE(i == 0 ? WriteWholeFile(oldNames[i], "old")
                       : ::CreateHardLinkW(oldNames[i].c_str(), oldNames[0].c_str(), nullptr) != FALSE);
  }
  ULONGLONG oldId = oldNames.empty() ? 0 : IdOf(oldNames[0]);
  if (oldId == 0 && c.kind == PlanKind::Replace) {
    // The old file is gone, but it was numbered when the plan was made.
    ASSERT_TRUE(WriteWholeFile(install / L"gone.old", "old"));
    oldId = IdOf(install / L"gone.old");
    ASSERT_TRUE(::DeleteFileW((install / L"gone.old").c_str()));
  }
  ULONGLONG newId = 0;
  const std::wstring newName = c.target == StateCase::Target::New ? folder + L"a.dll"
                               : c.newFile                        ? work(WorkFileKind::NewFile)
                                                                  : std::wstring();
  if (!newName.empty()) {
    ASSERT_TRUE(WriteWholeFile(newName, "new"));
    newId = IdOf(newName);
  }
  // The new file was staged, and its number written down, whatever is left
  // of it now.
  if (newId == 0) {
    ASSERT_TRUE(WriteWholeFile(install / L"gone.tmp", "new"));
    newId = IdOf(install / L"gone.tmp");
    ASSERT_TRUE(::DeleteFileW((install / L"gone.tmp").c_str()));
  }
  // A second file whose change had not begun, and a file staged for an item
  // that the plan left out (a later item of the same target).
  ASSERT_TRUE(WriteWholeFile(install / L"b.txt", "old b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(7, WorkFileKind::NewFile), "new b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(8, WorkFileKind::NewFile), "left out"));
  std::string journal =
      JournalHeader() + StagedFileRecord(number, L"lib\\a.dll") + StagedFileRecord(7, L"b.txt") +
      StagedFileRecord(8, L"b.txt") +
      CommitRecords({{PlanKind::Replace, 7, IdOf(install / WorkFileName(7, WorkFileKind::NewFile)), L"b.txt"},
                     {c.kind, number, c.idKnown ? newId : 0, L"lib\\a.dll"}});
  if (c.direction != Direction::Forward) journal += DirectionRecord(c.direction);
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal", journal));

  RecordingEvents events;
  CWindowsFileSystem fs;
  Failure failure;
  ASSERT_TRUE(Interrupted(install.Path()));
  EXPECT_EQ(Recover(install.Path(), fs, events, InUseWait(), failure),
            c.endsNew ? RecoveryResult::Finished : RecoveryResult::Undone)
      << DescribeFailure(failure);
  const bool hadOld = c.kind == PlanKind::Replace;
  TreeSnapshot expected;
  expected[L"b.txt"].content = c.endsNew ? "new b" : "old b";
  expected[L"lib\\"];
  if (c.endsNew || hadOld) expected[L"lib\\a.dll"].content = c.endsNew ? "new" : "old";
  EXPECT_EQ(TreeDifference(expected, SnapshotTree(install.Path())), "");
  EXPECT_FALSE(Interrupted(install.Path()));

  // Once whole, the folder stays as it is.
  EXPECT_EQ(Recover(install.Path(), fs, events, InUseWait(), failure), RecoveryResult::NothingToDo);
}

using T = StateCase::Target;
constexpr Direction kForward = Direction::Forward, kBack = Direction::Back, kDone = Direction::Done;
INSTANTIATE_TEST_SUITE_P(
    States, RecoveryTest,
    testing::Values(
        // A file that replaces an old one, at every step forward...
        StateCase{"untouched", PlanKind::Replace, T::Old, true, false, false, kForward, true},
        StateCase{"linked", PlanKind::Replace, T::Old, true, true, false, kForward, true},
        StateCase{"away, no link", PlanKind::Replace, T::None, true, false, true, kForward, true},
        StateCase{"away after linking", PlanKind::Replace, T::None, true, true, true, kForward, true},
        StateCase{"placed", PlanKind::Replace, T::New, false, true, false, kForward, true},
        StateCase{"placed after renaming away", PlanKind::Replace, T::New, false, false, true, kForward, true},
        StateCase{"placed, both old names", PlanKind::Replace, T::New, false, true, true, kForward, true},
        StateCase{"placed, both old names", PlanKind::Replace, T::New, false, true, true, kDone, true},
        StateCase{"finished", PlanKind::Replace, T::New, false, false, false, kDone, true},
        StateCase{"finished", PlanKind::Replace, T::New, false, false, false, kDone, true, false},
        // ... and every step back.
        StateCase{"untouched", PlanKind::Replace, T::Old, true, false, false, kBack, false},
        StateCase{"linked", PlanKind::Replace, T::Old, true, true, false, kBack, false},
        StateCase{"away, no link", PlanKind::Replace, T::None, true, false, true, kBack, false},
        StateCase{"away after linking", PlanKind::Replace, T::None, true, true, true, kBack, false},
        StateCase{"placed", PlanKind::Replace, T::New, false, true, false, kBack, false},
        StateCase{"placed after renaming away", PlanKind::Replace, T::New, false, false, true, kBack, false},
        StateCase{"placed, both old names", PlanKind::Replace, T::New, false, true, true, kBack, false},
        StateCase{"old file back, the new one discarded", PlanKind::Replace, T::Old, false, false, false, kBack, false},
        StateCase{"old file back, the new one discarded", PlanKind::Replace, T::Old, false, false, false, kBack, false,
                  false},
        // A file where there was none.
        StateCase{"new, untouched", PlanKind::Add, T::None, true, false, false, kForward, true},
        StateCase{"new, placed", PlanKind::Add, T::New, false, false, false, kForward, true},
        StateCase{"new, untouched", PlanKind::Add, T::None, true, false, false, kBack, false},
        StateCase{"new, placed", PlanKind::Add, T::New, false, false, false, kBack, false},
        StateCase{"new, discarded", PlanKind::Add, T::None, false, false, false, kBack, false},
        // The journal says forward, but the new file is nowhere: the old one
        // in place with the new one gone (an undo whose "back" was lost), or
        // only the old file's work name left. The disk says what was done.
        StateCase{"the old file in place and no new file", PlanKind::Replace, T::Old, false, false, false, kForward,
                  false},
        StateCase{"the old file away and no new file", PlanKind::Replace, T::None, false, false, true, kForward, false},
        StateCase{"no new file where there was none", PlanKind::Add, T::None, false, false, false, kForward, false}));

TEST(Recovery, ACommitThatCannotBeFinishedIsUndone) {
  // The first file is in place; the second is held open by another process
  // for the whole wait, so the commit cannot be finished: the first goes back.
  TempDir install;
  ASSERT_TRUE(WriteWholeFile(install / L"a.txt", "new a"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(1, WorkFileKind::OldLink), "old a"));
  ASSERT_TRUE(WriteWholeFile(install / L"b.txt", "old b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(2, WorkFileKind::NewFile), "new b"));
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal",
                             JournalHeader() + StagedFileRecord(1, L"a.txt") + StagedFileRecord(2, L"b.txt") +
                                 CommitRecords({{PlanKind::Replace, 1, IdOf(install / L"a.txt"), L"a.txt"},
                                                {PlanKind::Replace, 2, 0, L"b.txt"}})));
  UniqueHandle held(
      ::CreateFileW((install / L"b.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.IsValid());

  RecordingEvents events;
  CWindowsFileSystem fs;
  Failure failure;
  EXPECT_EQ(Recover(install.Path(), fs, events, InUseWait{300, 50, 100}, failure), RecoveryResult::Undone);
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
  // must say that it could not finish. It runs as Windows runs it at a
  // logon, from the recovery start's entry, which Windows deletes once the
  // command has ended: an unfinished run leaves another for the next logon.
  TempDir install;
  const std::wstring folder = HoldFolder(install.Path()).path;
  const std::wstring program = folder + L"TavroUpdate.exe";
  ASSERT_EQ(RegisterRecoveryStart(folder, RecoveryCommand(program)), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(WriteWholeFile(install / L"a.txt", "new a"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(1, WorkFileKind::OldLink), "old a"));
  ASSERT_TRUE(WriteWholeFile(install / L"b.txt", "old b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(2, WorkFileKind::NewFile), "new b"));
  const std::string journal =
      JournalHeader() + StagedFileRecord(1, L"a.txt") + StagedFileRecord(2, L"b.txt") +
      CommitRecords({{PlanKind::Replace, 1, IdOf(install / L"a.txt"), L"a.txt"}, {PlanKind::Replace, 2, 0, L"b.txt"}}) +
      DirectionRecord(Direction::Back);
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal", journal));
  RecordingEvents events;
  CWindowsFileSystem fs;
  Failure failure;
  const InUseWait wait{300, 50, 100};
  {
    UniqueHandle held(
        ::CreateFileW((install / L"a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.IsValid());
    EXPECT_EQ(Recover(install.Path(), fs, events, wait, failure, program), RecoveryResult::Unfinished);
  }
  EXPECT_EQ(failure.step, Step::Undo);
  EXPECT_EQ(failure.file, L"a.txt");
  EXPECT_EQ(ReadWholeFile(install / WorkFileName(1, WorkFileKind::OldLink)), "old a") << "the old file's last name";
  EXPECT_EQ(ReadWholeFile(install / L"b.txt"), "old b");
  EXPECT_TRUE(Interrupted(install.Path())) << "the journal stays for the next run";
  EXPECT_TRUE(events.Saw(TransactionEventKind::RecoveryUnfinished));
  // What Windows does once the command has ended.
  HKEY opened = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, &opened),
            ERROR_SUCCESS);
  UniqueRegKey runOnce(opened);
  ASSERT_EQ(::RegDeleteValueW(runOnce.Get(), RecoveryStartName(folder).c_str()), ERROR_SUCCESS);
  EXPECT_EQ(RegisteredRecoveryStart(folder), RecoveryCommand(program)) << "a start at the next logon";

  // Let go of, the next run finishes the undo.
  EXPECT_EQ(Recover(install.Path(), fs, events, wait, failure, program), RecoveryResult::Undone);
  EXPECT_EQ(ReadWholeFile(install / L"a.txt"), "old a");
  EXPECT_EQ(EntriesOf(install.Path()), (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
  EXPECT_EQ(RegisteredRecoveryStart(folder), L"");
}

TEST(Recovery, AKilledStagingLeavesNoFileAndNoFolderOfItsOwn) {
  TempDir install;
  ASSERT_TRUE(WriteWholeFile(install / L"a.txt", "a"));
  ASSERT_TRUE(CreateDirectories(install / L"new\\deeper"));
  ASSERT_TRUE(CreateDirectories(install / L"kept"));
  ASSERT_TRUE(WriteWholeFile(install / (L"new\\deeper\\" + WorkFileName(3, WorkFileKind::NewFile)), "x"));
  ASSERT_TRUE(WriteWholeFile(install / (L"kept\\" + WorkFileName(4, WorkFileKind::NewFile)), "y"));
  ASSERT_TRUE(WriteWholeFile(install / L"kept\\mine.txt", "not the update's"));
  // A work file's name in a folder that the journal does not name is not
  // the update's.
  ASSERT_TRUE(WriteWholeFile(install / (L"kept\\" + WorkFileName(5, WorkFileKind::NewFile)), "someone's"));
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal",
                             JournalHeader() + FolderRecord(L"new") + FolderRecord(L"new\\deeper") +
                                 StagedFileRecord(3, L"new\\deeper\\x.dll") + StagedFileRecord(4, L"kept\\y.dll") +
                                 FolderRecord(L"never\\made")));
  RecordingEvents events;
  CWindowsFileSystem fs;
  Failure failure;
  EXPECT_EQ(Recover(install.Path(), fs, events, InUseWait(), failure), RecoveryResult::Cleaned);
  EXPECT_EQ(EntriesOf(install.Path()), (std::vector<std::wstring>{L"a.txt", L"kept"}));
  EXPECT_EQ(EntriesOf(install / L"kept"),
            (std::vector<std::wstring>{L"mine.txt", WorkFileName(5, WorkFileKind::NewFile)}));
  EXPECT_TRUE(events.Saw(TransactionEventKind::RecoveryCleaned));
}

TEST(Recovery, WorkFilesLeftInTheInstallFolderGoOnceItIsWhole) {
  // Old files that were in use after an earlier commit, left in the install
  // folder for Windows to delete: the next run removes them by their
  // handles, a read-only one too, but never a file another name shares.
  TempDir install, outside;
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(1, WorkFileKind::OldAway), "an old dll"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(2, WorkFileKind::OldLink), "an old exe"));
  ASSERT_TRUE(
      ::SetFileAttributesW((install / WorkFileName(2, WorkFileKind::OldLink)).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(WriteWholeFile(outside / L"theirs.txt", "someone else's"));
  ASSERT_TRUE(::SetFileAttributesW((outside / L"theirs.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::CreateHardLinkW((install / WorkFileName(3, WorkFileKind::OldAway)).c_str(),
                                (outside / L"theirs.txt").c_str(), nullptr));
  ASSERT_TRUE(WriteWholeFile(install / L"a.txt", "a"));
  const TreeSnapshot theirs = SnapshotTree(outside.Path());
  RecordingEvents events;
  CWindowsFileSystem fs;
  CUpdateTransaction transaction(fs, events);
  const HeldFolder held = HoldFolder(install.Path());
  ASSERT_TRUE(transaction.Begin(held.handle.Get(), held.path));
  transaction.Abandon();
  EXPECT_TRUE(events.Saw(TransactionEventKind::LeftoversRemoved));
  const std::vector<std::wstring> left = EntriesOf(install.Path());
  EXPECT_EQ(std::count(left.begin(), left.end(), WorkFileName(1, WorkFileKind::OldAway)), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), WorkFileName(2, WorkFileKind::OldLink)), 0);
  EXPECT_EQ(TreeDifference(theirs, SnapshotTree(outside.Path())), "") << "the other name's file is as it was";
  EXPECT_TRUE(FileAttributes(outside / L"theirs.txt") & FILE_ATTRIBUTE_READONLY);
}

// The fixture step updater_links makes links\unit\install\plugins, a link to
// links\unit\elsewhere: under Wine a link made on the Linux side shows as a
// folder that is a reparse point, as a junction does on Windows.
std::wstring LinkedInstall() { return CurrentDirectory() + L"links\\unit\\install\\"; }
std::wstring Elsewhere() { return CurrentDirectory() + L"links\\unit\\elsewhere\\"; }

TEST(Recovery, AJournalThatIsNotOursTouchesNothing) {
  ASSERT_TRUE(FileAttributes(LinkedInstall() + L"plugins") & FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_TRUE(WriteWholeFile(Elsewhere() + L"victim.txt", "not the updater's"));
  ASSERT_TRUE(WriteWholeFile(Elsewhere() + WorkFileName(1, WorkFileKind::NewFile), "not the updater's"));
  ASSERT_TRUE(CreateDirectories(Elsewhere() + L"victimdir"));
  std::string flipped =
      JournalHeader() + StagedFileRecord(1, L"a.txt") + CommitRecords({{PlanKind::Add, 1, 0, L"a.txt"}});
  flipped[flipped.find("a.txt") + 1] ^= 1;
  const struct {
    const char* what;
    std::string journal;
    bool linkedElsewhere;
  } cases[] = {
      // An undo would delete a new file, and staging removes its folders: a
      // link in the middle of their paths would take both outside.
      {"a new file through a link",
       JournalHeader() + StagedFileRecord(1, L"plugins\\victim.txt") +
           CommitRecords({{PlanKind::Add, 1, 0, L"plugins\\victim.txt"}}) + DirectionRecord(Direction::Back),
       false},
      {"a staged file through a link", JournalHeader() + StagedFileRecord(1, L"plugins\\x.dll"), false},
      {"a folder through a link", JournalHeader() + FolderRecord(L"plugins\\victimdir"), false},
      {"a folder that is a link", JournalHeader() + FolderRecord(L"plugins"), false},
      {"a changed byte", flipped, false},
      // Appending "back" or "done" to it would write into the other file.
      {"a journal with another name", JournalHeader() + StagedFileRecord(1, L"a.txt"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteWholeFile(LinkedInstall() + L"TavroUpdate.journal", c.journal));
    if (c.linkedElsewhere) {
      ASSERT_TRUE(::CreateHardLinkW((Elsewhere() + L"journal.txt").c_str(),
                                    (LinkedInstall() + L"TavroUpdate.journal").c_str(), nullptr));
    }
    const TreeSnapshot install = SnapshotTree(LinkedInstall()), elsewhere = SnapshotTree(Elsewhere());
    RecordingEvents events;
    CWindowsFileSystem fs;
    Failure failure;
    EXPECT_EQ(Recover(LinkedInstall(), fs, events, InUseWait(), failure), RecoveryResult::NotOurs);
    EXPECT_TRUE(events.Saw(TransactionEventKind::JournalNotOurs));
    EXPECT_EQ(TreeDifference(install, SnapshotTree(LinkedInstall())), "");
    EXPECT_EQ(TreeDifference(elsewhere, SnapshotTree(Elsewhere())), "");
    ::DeleteFileW((Elsewhere() + L"journal.txt").c_str());
  }
  ::DeleteFileW((LinkedInstall() + L"TavroUpdate.journal").c_str());
  RemoveTree(Elsewhere() + L"victim.txt");
  RemoveTree(Elsewhere() + WorkFileName(1, WorkFileKind::NewFile));
  RemoveTree(Elsewhere() + L"victimdir");
}

TEST(Recovery, AJournalOrAFolderHeldForAWhileIsWaitedForAndNeverCalledNotOurs) {
  // Held by another program for the whole wait: the journal stays, nothing
  // is touched, and what the run reports is the truth: another run at work
  // (the journal held), or a recovery that could not finish (a folder held).
  TempDir install;
  ASSERT_TRUE(CreateDirectories(install / L"lib"));
  ASSERT_TRUE(WriteWholeFile(install / L"lib\\a.dll", "new a"));
  ASSERT_TRUE(WriteWholeFile(install / (L"lib\\" + WorkFileName(1, WorkFileKind::OldLink)), "old a"));
  const std::string journal = JournalHeader() + StagedFileRecord(1, L"lib\\a.dll") +
                              CommitRecords({{PlanKind::Replace, 1, IdOf(install / L"lib\\a.dll"), L"lib\\a.dll"}}) +
                              DirectionRecord(Direction::Back);
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal", journal));
  const TreeSnapshot before = SnapshotTree(install.Path());
  const struct {
    const char* what;
    std::wstring held;
    DWORD share;
    DWORD flags;
    RecoveryResult result;
  } cases[] = {
      {"the journal", install / L"TavroUpdate.journal", FILE_SHARE_READ, 0, RecoveryResult::Busy},
      {"a folder", install / L"lib", 0, FILE_FLAG_BACKUP_SEMANTICS, RecoveryResult::Unfinished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueHandle held(::CreateFileW(c.held.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, c.flags, nullptr));
    ASSERT_TRUE(held.IsValid());
    RecordingEvents events;
    CWindowsFileSystem fs;
    Failure failure;
    EXPECT_EQ(Recover(install.Path(), fs, events, InUseWait{300, 50, 100}, failure), c.result);
    EXPECT_FALSE(events.Saw(TransactionEventKind::JournalNotOurs));
    held.Reset();
    EXPECT_EQ(TreeDifference(before, SnapshotTree(install.Path())), "");
  }
  // Let go of, the next run finishes it.
  RecordingEvents events;
  CWindowsFileSystem fs;
  Failure failure;
  EXPECT_EQ(Recover(install.Path(), fs, events, InUseWait(), failure), RecoveryResult::Undone);
  EXPECT_EQ(ReadWholeFile(install / L"lib\\a.dll"), "old a");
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

// Begins transaction over folder, with nothing staged yet: each file added
// from here on is written down on its own.
void BeginOver(CUpdateTransaction& transaction, const HeldFolder& folder) {
  ASSERT_TRUE(folder.handle.IsValid());
  ASSERT_TRUE(transaction.Begin(folder.handle.Get(), folder.path)) << DescribeFailure(transaction.LastFailure());
  ASSERT_TRUE(transaction.WriteStaging()) << DescribeFailure(transaction.LastFailure());
}

// A transaction over an empty install folder of its own, begun.
class TransactionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(BeginOver(transaction_, held_)); }
  void Commit() {
    ASSERT_TRUE(transaction_.Flush()) << DescribeFailure(transaction_.LastFailure());
    ASSERT_TRUE(transaction_.Commit(L"Tavro.exe")) << DescribeFailure(transaction_.LastFailure());
  }
  std::wstring Install(const std::wstring& relative) const { return installDir_ + relative; }

  TempDir root_;
  const std::wstring installDir_ = root_.Path() + L"\\";
  HeldFolder held_ = HoldFolder(root_.Path());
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

TEST_F(TransactionTest, NamesWithEmptyPartsAreWrittenDownAsAJournalTakesThemBack) {
  // "/y.txt" and "lib//x.txt" name what Windows names without the empty
  // parts; a journal naming them as given would be refused by the recovery
  // of a run killed now, and the folder could never be recovered.
  ASSERT_TRUE(CreateDirectories(Install(L"lib")));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"/y.txt", "new y"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"lib//x.txt", "new x"));
  ASSERT_TRUE(transaction_.Flush()) << DescribeFailure(transaction_.LastFailure());
  // Read as another program may while the run holds it.
  UniqueHandle journal(::CreateFileW(Install(L"TavroUpdate.journal").c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
  ASSERT_TRUE(journal.IsValid());
  std::string text(65536, '\0');
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(journal.Get(), &text[0], static_cast<DWORD>(text.size()), &got, nullptr));
  text.resize(got);
  journal.Reset();
  JournalContent read;
  ASSERT_TRUE(ParseJournal(text, read)) << text;
  EXPECT_EQ(read.stagedFiles.size(), 2u) << text;
  ASSERT_TRUE(transaction_.Commit(L"Tavro.exe")) << DescribeFailure(transaction_.LastFailure());
  EXPECT_EQ(ReadWholeFile(Install(L"y.txt")), "new y");
  EXPECT_EQ(ReadWholeFile(Install(L"lib\\x.txt")), "new x");
}

TEST_F(TransactionTest, ADroppedFileWrittenSinceItWasFoundAsInstalledIsKept) {
  // Two files the new version drops, both as installed when the update looks
  // at them; the user writes to one of them while the update stages. That
  // one stays as the user left it; the other goes.
  const std::string installed = "as installed";
  CSha256 sha256;
  ASSERT_TRUE(sha256.Update(installed.data(), static_cast<DWORD>(installed.size())));
  ContentDigest digest;
  digest.size = installed.size();
  digest.sha256 = sha256.FinishHex();
  for (const wchar_t* name : {L"untouched.txt", L"edited.txt"}) {
    ASSERT_TRUE(WriteWholeFile(Install(name), installed));
    DropCheck check = DropCheck::Missing;
    ASSERT_TRUE(transaction_.AddDrop(name, digest, check));
    EXPECT_EQ(check, DropCheck::Dropped);
  }
  ASSERT_TRUE(WriteWholeFile(Install(L"edited.txt"), "the user's"));
  FILETIME later = {};
  later.dwHighDateTime = 0x01DB0000;
  UniqueHandle edited(::CreateFileW(Install(L"edited.txt").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(::SetFileTime(edited.Get(), nullptr, nullptr, &later));
  edited.Reset();
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"new.txt", "new"));
  ASSERT_NO_FATAL_FAILURE(Commit());
  EXPECT_FALSE(FileExists(Install(L"untouched.txt")));
  EXPECT_EQ(ReadWholeFile(Install(L"edited.txt")), "the user's");
  EXPECT_TRUE(events_.Saw(TransactionEventKind::DropKept));
  EXPECT_EQ(EntriesOf(root_.Path()), (std::vector<std::wstring>{L"edited.txt", L"new.txt"}));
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
    EXPECT_EQ(file->knownMissing, c.missing) << WideToUtf8(c.relative);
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
  ASSERT_NO_FATAL_FAILURE(BeginOver(transaction, HoldFolder(root.Path())));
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
  EXPECT_EQ(transaction_.LastFailure().step, Step::OpenTarget);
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
  fs_.AddFault({CSteppedFileSystem::Kind::Rename, L"a.txt > ~tav", 0, ERROR_WRITE_FAULT});
  EXPECT_FALSE(transaction_.Commit(L"Tavro.exe"));
  EXPECT_TRUE(transaction_.Unfinished());
  EXPECT_EQ(transaction_.LastFailure().step, Step::Undo);
  EXPECT_EQ(transaction_.LastFailure().file, L"a.txt");
  EXPECT_TRUE(events_.Saw(TransactionEventKind::UndoFailed));
  EXPECT_FALSE(events_.Saw(TransactionEventKind::CommitUndone));
  EXPECT_TRUE(Interrupted(installDir_));
  bool oldKept = false;
  for (const std::wstring& name : EntriesOf(root_.Path()))
    oldKept = oldKept || ReadWholeFile(Install(name)).value_or("") == "old a";
  EXPECT_TRUE(oldKept) << "the old a.txt has a name";

  // The next run finishes the undo.
  CWindowsFileSystem windows;
  Failure failure;
  EXPECT_EQ(Recover(installDir_, windows, events_, wait_, failure), RecoveryResult::Undone);
  EXPECT_EQ(ReadWholeFile(Install(L"a.txt")), "old a");
  EXPECT_EQ(EntriesOf(root_.Path()), (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
}

TEST_F(TransactionTest, AWayThatCannotBeWrittenDownStopsTheRunWithNothingMoreMoved) {
  // The disk is full when the undo would write "back" (and so when the
  // commit would write "done"): the run stops where it is and says it could
  // not finish; the journal still says forward, and the disk agrees, so the
  // next run finishes the commit rather than finishing half an undo.
  ASSERT_TRUE(WriteWholeFile(Install(L"a.txt"), "old a"));
  ASSERT_TRUE(WriteWholeFile(Install(L"b.txt"), "old b"));
  ASSERT_TRUE(WriteWholeFile(Install(L"c.txt"), "old c"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"a.txt", "new a"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"b.txt", "new b"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"c.txt", "new c"));
  ASSERT_TRUE(transaction_.Flush());
  fs_.AddFault({CSteppedFileSystem::Kind::Link, L"c.txt", 1, ERROR_WRITE_FAULT});
  // The plan is the first line the commit appends, "back" the second.
  fs_.AddFault({CSteppedFileSystem::Kind::Append, L"TavroUpdate.journal", 2, ERROR_DISK_FULL});
  const TreeSnapshot staged = SnapshotTree(root_.Path());
  EXPECT_FALSE(transaction_.Commit(L"Tavro.exe"));
  EXPECT_TRUE(transaction_.Unfinished());
  EXPECT_EQ(transaction_.LastFailure().step, Step::WriteJournal);
  EXPECT_EQ(transaction_.LastFailure().error, static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(ReadWholeFile(Install(L"a.txt")), "new a") << "nothing was put back without the way written down";
  EXPECT_EQ(ReadWholeFile(Install(L"b.txt")), "new b");
  EXPECT_EQ(ReadWholeFile(Install(L"c.txt")), "old c");

  CWindowsFileSystem windows;
  Failure failure;
  EXPECT_EQ(Recover(installDir_, windows, events_, wait_, failure), RecoveryResult::Finished);
  EXPECT_EQ(ReadWholeFile(Install(L"a.txt")), "new a");
  EXPECT_EQ(ReadWholeFile(Install(L"b.txt")), "new b");
  EXPECT_EQ(ReadWholeFile(Install(L"c.txt")), "new c");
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
  fs_.BeforeStep([&](int, CSteppedFileSystem::Kind, const std::wstring&, const CSteppedFileSystem::StepPaths&) {
    bWasOld = bWasOld && ReadWholeFile(Install(L"b.txt")).value_or("") == "old b";
  });
  EXPECT_FALSE(transaction_.Commit(L"Tavro.exe"));
  fs_.BeforeStep(nullptr);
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

TEST_F(TransactionTest, AFileWithOtherNamesIsReplacedByItsNameAndNeverChanged) {
  // Targets that are other names of files outside the install folder: a
  // read-only one the package replaces, and one whose data the package
  // brings already but with other times. Neither outside file changes, not
  // even its read-only bit or its times; the install folder's names take
  // the new files.
  TempDir outside;
  ASSERT_TRUE(WriteWholeFile(outside / L"ro.txt", "theirs, read-only"));
  ASSERT_TRUE(::SetFileAttributesW((outside / L"ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(WriteWholeFile(outside / L"same.txt", "the same"));
  ASSERT_TRUE(::CreateHardLinkW(Install(L"ro.txt").c_str(), (outside / L"ro.txt").c_str(), nullptr));
  ASSERT_TRUE(::CreateHardLinkW(Install(L"same.txt").c_str(), (outside / L"same.txt").c_str(), nullptr));
  const TreeSnapshot theirs = SnapshotTree(outside.Path());
  const FileTimes sameTimes = TimesOf(outside / L"same.txt");
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"ro.txt", "new ro"));
  StagedFile* same = nullptr;
  ASSERT_TRUE(transaction_.AddFile(L"same.txt", FileFacts{FILE_ATTRIBUTE_HIDDEN, {1, 1}, {1, 1}, {1, 1}}, same));
  std::vector<BYTE> buffer(kCompareBufferSize);
  ContentDigest digest;
  digest.size = 8;
  digest.crc = 0;
  FILE_BASIC_INFO found;
  EXPECT_EQ(transaction_.CheckTarget(*same, digest, buffer.data(), kCompareBufferSize, found), TargetCheck::Differs)
      << "a file with another name is never taken for the package's";
  UniqueHandle data;
  Failure failure;
  ASSERT_EQ(transaction_.CreateStaged(*same, data, failure), static_cast<DWORD>(ERROR_SUCCESS));
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(data.Get(), "the same", 8, &written, nullptr));
  ASSERT_EQ(transaction_.FinishStaged(*same, data, failure), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NO_FATAL_FAILURE(Commit());
  EXPECT_EQ(ReadWholeFile(Install(L"ro.txt")), "new ro");
  EXPECT_EQ(ReadWholeFile(Install(L"same.txt")), "the same");
  EXPECT_TRUE(FileAttributes(Install(L"same.txt")) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(TreeDifference(theirs, SnapshotTree(outside.Path())), "");
  EXPECT_TRUE(FileAttributes(outside / L"ro.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(TimesOf(outside / L"same.txt").write, sameTimes.write);
}

TEST_F(TransactionTest, TheUpdatersOwnFileIsReplacedWithTheRecoveryStartNamingOneThatExists) {
  // The package brings TavroUpdate.exe, which the recovery start names. At
  // every step of the commit, the start names a program that is there: the
  // folder's own, or its copy while the folder's own is replaced.
  TempDir other;
  const HeldFolder held = HoldFolder(other.Path());
  const std::wstring folder = held.path;
  CUpdateTransaction transaction(fs_, events_, TransactionOptions{wait_, folder + L"TavroUpdate.exe"});
  ASSERT_TRUE(WriteWholeFile(folder + L"TavroUpdate.exe", "old updater"));
  ASSERT_NO_FATAL_FAILURE(BeginOver(transaction, held));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction, L"TavroUpdate.exe", "new updater"));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction, L"other.txt", "new other"));
  ASSERT_TRUE(transaction.Flush());
  bool always = true;
  int looked = 0;
  fs_.BeforeStep([&](int, CSteppedFileSystem::Kind, const std::wstring&, const CSteppedFileSystem::StepPaths&) {
    const std::wstring command = RegisteredRecoveryStart(folder);
    if (command.empty()) return;
    ++looked;
    const std::wstring program = command.substr(1, command.find(L'"', 1) - 1);
    EXPECT_TRUE(FileExists(program)) << WideToUtf8(program);
    always = always && FileExists(program);
  });
  // The program the start names is renamed away, as a running one is.
  fs_.AddFault({CSteppedFileSystem::Kind::Rename, L"> TavroUpdate.exe", 1, ERROR_ACCESS_DENIED});
  ASSERT_TRUE(transaction.Commit(L"Tavro.exe")) << DescribeFailure(transaction.LastFailure());
  fs_.BeforeStep(nullptr);
  EXPECT_GT(looked, 3);
  EXPECT_TRUE(always) << "the recovery start named a program that was not there";
  EXPECT_EQ(ReadWholeFile(folder + L"TavroUpdate.exe"), "new updater");
  EXPECT_TRUE(events_.Saw(TransactionEventKind::RenamedAway));
  EXPECT_EQ(RegisteredRecoveryStart(folder), L"") << "removed with the journal";
  EXPECT_EQ(EntriesOf(other.Path()), (std::vector<std::wstring>{L"TavroUpdate.exe", L"other.txt"}));
}

TEST(Transaction, AJunctionOnTheWayIsNeverFollowed) {
  ASSERT_TRUE(FileAttributes(LinkedInstall() + L"plugins") & FILE_ATTRIBUTE_REPARSE_POINT);
  RecordingEvents events;
  CWindowsFileSystem fs;
  CUpdateTransaction transaction(fs, events);
  const HeldFolder held = HoldFolder(LinkedInstall());
  ASSERT_TRUE(transaction.Begin(held.handle.Get(), held.path));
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
  ASSERT_NO_FATAL_FAILURE(BeginOver(transaction, HoldFolder(swap + L"install")));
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

TEST(Transaction, AnOldFileInUseIsLeftInTheInstallFolderItselfForWindowsToDelete) {
  // A DLL of a subfolder stays loaded after the commit: its old file cannot
  // be deleted. It is moved into the install folder, and Windows is asked to
  // delete it there, by the install folder's final path: never by a path
  // through a subfolder, which someone could swap for a link meanwhile.
  TempDir root;
  ASSERT_TRUE(CreateDirectories(root / L"plugins"));
  ASSERT_TRUE(
      ::CopyFileW(WithBackslashes(TAVRO_PROGRAM_STANDIN_PROXY).c_str(), (root / L"plugins\\p.dll").c_str(), FALSE));
  HMODULE loaded = ::LoadLibraryW((root / L"plugins\\p.dll").c_str());
  ASSERT_NE(loaded, nullptr);
  RecordingEvents events;
  // What is asked of Windows, from the file system's own record: the list
  // Windows keeps is one for the machine, which the tests that run beside
  // this one change at the same moment.
  TempDir records;
  CSteppedFileSystem fs;
  fs.RecordTo(records / L"steps.txt");
  CUpdateTransaction transaction(fs, events);
  const HeldFolder held = HoldFolder(root.Path());
  ASSERT_NO_FATAL_FAILURE(BeginOver(transaction, held));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction, L"plugins\\p.dll", "new dll"));
  ASSERT_TRUE(transaction.Flush());
  ASSERT_TRUE(transaction.Commit(L"Tavro.exe")) << DescribeFailure(transaction.LastFailure());
  EXPECT_TRUE(events.Saw(TransactionEventKind::OldFileScheduled));
  EXPECT_EQ(EntriesOf(root / L"plugins"), std::vector<std::wstring>{L"p.dll"});
  std::wstring left;
  for (const std::wstring& name : EntriesOf(root.Path())) {
    if (name.compare(0, 4, L"~tav") == 0) left = name;
  }
  ASSERT_FALSE(left.empty()) << "the old file is in the install folder itself";
  const std::wstring pending = Utf8ToWide(ReadWholeFile(records / L"steps.txt.restart").value_or(""));
  EXPECT_NE(pending.find(held.path + left), std::wstring::npos);
  EXPECT_EQ(pending.find(held.path + L"plugins\\~tav"), std::wstring::npos);
  ::FreeLibrary(loaded);
}

}  // namespace
