// The update transaction on its own: the journal's text, the recovery of a
// commit from every state a kill can leave a file in, and paths that need the
// long form.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "base/FileSteps.h"
#include "base/PathText.h"
#include "tests/support/Files.h"
#include "transaction/Journal.h"
#include "transaction/UpdateTransaction.h"

namespace {

class RecordingEvents : public IUpdateEvents {
 public:
  void Note(const UpdateEvent& event) override { kinds.push_back(event.kind); }
  bool Saw(UpdateEventKind kind) const { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }
  std::vector<UpdateEventKind> kinds;
};

// ---------------------------------------------------------------------------
// The journal's text

TEST(Journal, ReadsBackWhatItWroteAndNothingElse) {
  const std::vector<JournalEntry> entries = {
      {0x1234ABCD, L"readme.txt"}, {0x00000001, L"lib\\\u4e2d\u6587 a.dll"}, {0xFFFFFFFF, L"Tavro.exe"}};
  const std::string text = FormatJournal(entries);
  std::vector<JournalEntry> read;
  ASSERT_TRUE(ParseJournal(text, read));
  ASSERT_EQ(read.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(read[i].number, entries[i].number);
    EXPECT_EQ(read[i].relative, entries[i].relative);
  }
  std::vector<JournalEntry> none;
  ASSERT_TRUE(ParseJournal(FormatJournal(none), read));
  EXPECT_TRUE(read.empty());

  // A journal that is not whole, or not as written, is refused whole.
  std::string flipped = text;
  flipped[30] ^= 1;
  const std::string cases[] = {
      text.substr(0, text.size() - 1),                           // cut short
      text.substr(0, text.find("end ")),                         // no end line
      text + "x",                                                // something after it
      flipped,                                                   // a changed byte
      "TavroUpdate journal 2" + text.substr(text.find("\r\n")),  // another version
      "",
  };
  for (const std::string& c : cases) {
    read = entries;
    EXPECT_FALSE(ParseJournal(c, read)) << c;
    EXPECT_TRUE(read.empty());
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
    std::vector<JournalEntry> read;
    EXPECT_EQ(ParseJournal(FormatJournal({{1, c.relative}}), read), c.safe) << WideToUtf8(c.relative);
  }
}

// ---------------------------------------------------------------------------
// Recovery: a journal and the work files of a commit, in each state that a
// kill can leave a file in (see CommitState), laid out by hand.

struct RecoveryCase {
  const char* name;
  // Which names exist beside the target: the target with the old or the new
  // content (or none), the staged file, the hard link of the old one (old
  // content), the old one renamed away.
  enum class Target { Old, New, Missing } target;
  bool staged, linked, away;
};

class RecoveryTest : public testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryTest, FinishesTheCommitFromEveryState) {
  const RecoveryCase& c = GetParam();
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
      {c.target == RecoveryCase::Target::Old, folder + L"a.dll", "old"},
      {c.target == RecoveryCase::Target::New, folder + L"a.dll", "new"},
      {c.staged, work(WorkFileKind::Staged), "new"},
      {c.linked, work(WorkFileKind::Linked), "old"},
      {c.away, work(WorkFileKind::Away), "old"},
  };
  for (const auto& f : files) {
    if (f.present) {
      ASSERT_TRUE(WriteWholeFile(f.path, f.content));
    }
  }
  // A second file whose commit had not begun, and a file staged for an item
  // whose commit never came (no journal line).
  ASSERT_TRUE(WriteWholeFile(install / L"b.txt", "old b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(7, WorkFileKind::Staged), "new b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(8, WorkFileKind::Staged), "stray"));
  ASSERT_TRUE(
      WriteWholeFile(install / L"TavroUpdate.journal", FormatJournal({{number, L"lib\\a.dll"}, {7, L"b.txt"}})));
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.staging", "TavroUpdate staging 1\r\n"));

  RecordingEvents events;
  DWORD error = 0;
  std::wstring failed;
  ASSERT_TRUE(IsUpdateInterrupted(install.Path()));
  EXPECT_EQ(RecoverInterruptedUpdate(install.Path(), events, InUseWait(), error, failed), RecoveryResult::Finished);
  EXPECT_EQ(ReadWholeFile(install / L"lib\\a.dll"), "new");
  EXPECT_EQ(ReadWholeFile(install / L"b.txt"), "new b");
  EXPECT_EQ(EntriesOf(install.Path()), (std::vector<std::wstring>{L"b.txt", L"lib"}));
  EXPECT_EQ(EntriesOf(install / L"lib"), std::vector<std::wstring>{L"a.dll"});
  EXPECT_FALSE(IsUpdateInterrupted(install.Path()));
  EXPECT_TRUE(events.Saw(UpdateEventKind::RecoveryFinished));
}

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    States, RecoveryTest,
    testing::Values(RecoveryCase{"not started", RecoveryCase::Target::Old, true, false, false},
                    RecoveryCase{"not started, a new file", RecoveryCase::Target::Missing, true, false, false},
                    RecoveryCase{"linked", RecoveryCase::Target::Old, true, true, false},
                    RecoveryCase{"renamed away", RecoveryCase::Target::Missing, true, false, true},
                    RecoveryCase{"renamed away after linking", RecoveryCase::Target::Missing, true, true, true},
                    RecoveryCase{"moved into place", RecoveryCase::Target::New, false, true, false},
                    RecoveryCase{"moved into place, a new file", RecoveryCase::Target::New, false, false, false},
                    RecoveryCase{"moved back while undone", RecoveryCase::Target::Missing, true, true, false}));

TEST(Recovery, ACommitThatCannotBeFinishedIsUndone) {
  // The first file is in place; the second is held open by another process
  // for the whole wait, so the commit cannot be finished: the first goes back.
  TempDir install;
  ASSERT_TRUE(WriteWholeFile(install / L"a.txt", "new a"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(1, WorkFileKind::Linked), "old a"));
  ASSERT_TRUE(WriteWholeFile(install / L"b.txt", "old b"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(2, WorkFileKind::Staged), "new b"));
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal", FormatJournal({{1, L"a.txt"}, {2, L"b.txt"}})));
  UniqueHandle held(
      ::CreateFileW((install / L"b.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.IsValid());

  RecordingEvents events;
  DWORD error = 0;
  std::wstring failed;
  InUseWait wait;
  wait.budgetMs = 300;
  EXPECT_EQ(RecoverInterruptedUpdate(install.Path(), events, wait, error, failed), RecoveryResult::Undone);
  held.Reset();
  EXPECT_EQ(failed, L"b.txt");
  EXPECT_EQ(ReadWholeFile(install / L"a.txt"), "old a");
  EXPECT_EQ(ReadWholeFile(install / L"b.txt"), "old b");
  EXPECT_EQ(EntriesOf(install.Path()), (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
  EXPECT_TRUE(events.Saw(UpdateEventKind::RecoveryUndone));
}

TEST(Recovery, AJournalThatIsNotOursTouchesNothing) {
  TempDir install;
  ASSERT_TRUE(WriteWholeFile(install / L"a.txt", "a"));
  ASSERT_TRUE(WriteWholeFile(install / WorkFileName(1, WorkFileKind::Linked), "kept"));
  std::string journal = FormatJournal({{1, L"a.txt"}});
  journal[journal.size() - 3] ^= 1;
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.journal", journal));
  const TreeSnapshot before = SnapshotTree(install.Path());
  RecordingEvents events;
  DWORD error = 0;
  std::wstring failed;
  EXPECT_EQ(RecoverInterruptedUpdate(install.Path(), events, InUseWait(), error, failed), RecoveryResult::Failed);
  EXPECT_EQ(failed, L"TavroUpdate.journal");
  EXPECT_EQ(SnapshotTree(install.Path()), before);
}

TEST(Recovery, AKilledStagingLeavesNoFileAndNoFolderOfItsOwn) {
  TempDir install;
  ASSERT_TRUE(WriteWholeFile(install / L"a.txt", "a"));
  ASSERT_TRUE(CreateDirectories(install / L"new\\deeper"));
  ASSERT_TRUE(CreateDirectories(install / L"kept"));
  ASSERT_TRUE(WriteWholeFile(install / (L"new\\deeper\\" + WorkFileName(3, WorkFileKind::Staged)), "x"));
  ASSERT_TRUE(WriteWholeFile(install / (L"kept\\" + WorkFileName(4, WorkFileKind::Staged)), "y"));
  ASSERT_TRUE(WriteWholeFile(install / L"kept\\mine.txt", "not the update's"));
  ASSERT_TRUE(WriteWholeFile(install / L"TavroUpdate.staging", "TavroUpdate staging 1\r\nnew\r\nnew\\deeper\r\n"));
  RecordingEvents events;
  DWORD error = 0;
  std::wstring failed;
  EXPECT_EQ(RecoverInterruptedUpdate(install.Path(), events, InUseWait(), error, failed), RecoveryResult::Cleaned);
  EXPECT_EQ(EntriesOf(install.Path()), (std::vector<std::wstring>{L"a.txt", L"kept"}));
  EXPECT_EQ(EntriesOf(install / L"kept"), std::vector<std::wstring>{L"mine.txt"});
  EXPECT_TRUE(events.Saw(UpdateEventKind::LeftoversRemoved));
}

// ---------------------------------------------------------------------------
// Paths longer than a call takes

TEST(FileSteps, PathsPastACallsLimitTakeTheLongForm) {
  const std::wstring folder = L"C:\\" + std::wstring(240, L'f') + L"\\";
  const struct {
    std::wstring path;
    size_t limit;
    std::wstring expected;
  } cases[] = {
      {L"C:\\a\\b.txt", kFileCallLimit, L"C:\\a\\b.txt"},
      {folder + L"x.txt", kFileCallLimit, folder + L"x.txt"},  // 249 units: as it is
      {folder + L"x.txt", kFolderCallLimit, L"\\\\?\\" + folder + L"x.txt"},
      {folder + std::wstring(20, L'n'), kFileCallLimit, L"\\\\?\\" + folder + std::wstring(20, L'n')},
      {L"C:/" + std::wstring(300, L'g') + L"/./h", kFileCallLimit, L"\\\\?\\C:\\" + std::wstring(300, L'g') + L"\\h"},
      {L"\\\\?\\C:\\" + std::wstring(300, L'k'), kFileCallLimit, L"\\\\?\\C:\\" + std::wstring(300, L'k')},
  };
  for (const auto& c : cases) EXPECT_EQ(ForCall(c.path, c.limit), c.expected) << c.path.size();
}

TEST(FileSteps, WorkFileNamesAreOnlyOurs) {
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::Staged), L"~tav00000ABC.tmp");
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::Linked), L"~tav00000ABC.old");
  EXPECT_EQ(WorkFileName(0xABC, WorkFileKind::Away), L"~tav00000ABC.del");
  const struct {
    const wchar_t* name;
    bool ours;
  } cases[] = {
      {L"~tav00000ABC.tmp", true},    {L"~TAV0000abc0.DEL", true},  {L"~tav00000ABC.txt", false},
      {L"~tav0000ABC.tmp", false},    {L"~tav00000ABG.tmp", false}, {L"tav00000ABC.tmp", false},
      {L"~tav00000ABC.tmp.x", false},
  };
  for (const auto& c : cases) {
    DWORD number = 0;
    WorkFileKind kind = WorkFileKind::Staged;
    EXPECT_EQ(ParseWorkFileName(c.name, number, kind), c.ours) << WideToUtf8(c.name);
  }
}

// Writes data to a staged file for a prepared slot and finishes it.
void FinishText(CUpdateTransaction& transaction, const FileSlot& slot, const std::string& data) {
  CStagedFile staged;
  DWORD error = ERROR_SUCCESS;
  ASSERT_TRUE(staged.Create(slot.folder, FILE_ATTRIBUTE_NORMAL, error)) << error;
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(staged.Handle(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  const FILETIME none = {};
  transaction.FinishFile(slot, staged, FILE_ATTRIBUTE_ARCHIVE, none, none, none);
}

// Stages a file for relative holding data; its target as found missing when
// checked, or not checked.
void StageText(CUpdateTransaction& transaction, const std::wstring& relative, const std::string& data,
               bool targetMissing = false) {
  FileSlot slot;
  ASSERT_TRUE(transaction.PrepareFile(relative, slot)) << transaction.Error();
  slot.targetMissing = targetMissing;
  ASSERT_NO_FATAL_FAILURE(FinishText(transaction, slot, data));
}

// A transaction over an empty install folder of its own, begun.
class TransactionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(transaction_.Begin()); }
  // Flushes, commits and finishes.
  void CommitAll() {
    ASSERT_TRUE(transaction_.Flush());
    ASSERT_TRUE(transaction_.Commit(L"Tavro.exe")) << transaction_.Error();
    transaction_.Finish();
  }

  TempDir root_;
  const std::wstring installDir_ = root_.Path() + L"\\";
  RecordingEvents events_;
  CUpdateTransaction transaction_{installDir_, events_};
};

TEST_F(TransactionTest, OfTwoFilesForOneTargetTheLaterIsKept) {
  // Files are finished in any order and moved on two threads; a target named
  // twice, in any case, ends as if they had been written one after the other.
  FileSlot earlier, later, other;
  ASSERT_TRUE(transaction_.PrepareFile(L"twice.txt", earlier));
  for (int i = 0; i < 40; ++i) ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"f" + std::to_wstring(i), "f"));
  ASSERT_TRUE(transaction_.PrepareFile(L"TWICE.txt", later));
  ASSERT_TRUE(transaction_.PrepareFile(L"other.txt", other));
  ASSERT_NO_FATAL_FAILURE(FinishText(transaction_, other, "other"));
  ASSERT_NO_FATAL_FAILURE(FinishText(transaction_, later, "later"));
  ASSERT_NO_FATAL_FAILURE(FinishText(transaction_, earlier, "earlier"));
  ASSERT_NO_FATAL_FAILURE(CommitAll());
  EXPECT_EQ(EntriesOf(root_.Path()).size(), 42u) << "no work file is left";
  EXPECT_EQ(ReadWholeFile(installDir_ + L"twice.txt"), "later");
}

TEST_F(TransactionTest, OnlyATargetInAFolderThisRunMadeIsKnownMissing) {
  ASSERT_TRUE(::CreateDirectoryW((installDir_ + L"old").c_str(), nullptr));
  const struct {
    const wchar_t* relative;
    bool missing;
  } cases[] = {
      {L"top.txt", false},        {L"old\\a.txt", false}, {L"new\\a.txt", true},
      {L"new\\sub\\b.txt", true}, {L"OLD\\c.txt", false}, {L"NEW\\c.txt", true},
  };
  for (const auto& c : cases) {
    FileSlot slot;
    ASSERT_TRUE(transaction_.PrepareFile(c.relative, slot)) << WideToUtf8(c.relative);
    EXPECT_EQ(slot.targetMissing, c.missing) << WideToUtf8(c.relative);
  }
}

TEST_F(TransactionTest, ATargetMadeAfterItWasFoundMissingIsReplacedAsAnyOther) {
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"late.txt", "new", true));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, L"new.txt", "new", true));
  ASSERT_TRUE(WriteWholeFile(installDir_ + L"late.txt", "made meanwhile"));
  ASSERT_NO_FATAL_FAILURE(CommitAll());
  EXPECT_EQ(ReadWholeFile(installDir_ + L"late.txt"), "new");
  EXPECT_EQ(ReadWholeFile(installDir_ + L"new.txt"), "new");
  EXPECT_EQ(EntriesOf(root_.Path()), (std::vector<std::wstring>{L"late.txt", L"new.txt"}));
}

TEST_F(TransactionTest, ATargetAsLongAsTheLimitIsWrittenThroughTheLongForm) {
  // The target takes 259 units; its staged file's name and its folder pass
  // the shorter limits of the calls that make them.
  const size_t room = MAX_PATH - 1 - installDir_.size();
  const std::wstring relative = std::wstring(room - 13, L'd') + L"\\" + std::wstring(10, L'n') + L".x";
  ASSERT_EQ(installDir_.size() + relative.size(), static_cast<size_t>(MAX_PATH - 1));
  ASSERT_NO_FATAL_FAILURE(StageText(transaction_, relative, "long"));
  ASSERT_NO_FATAL_FAILURE(CommitAll());
  EXPECT_EQ(ReadWholeFile(installDir_ + relative), "long");
  EXPECT_EQ(EntriesOf(root_.Path()), std::vector<std::wstring>{std::wstring(room - 13, L'd')});
}

TEST(Transaction, AJunctionOnTheWayIsNeverFollowed) {
  // Under Wine a link made on the Linux side shows as a folder that is a
  // reparse point, as a junction does on Windows: the fixture step
  // updater_links makes links\<set>\install\plugins pointing to
  // links\<set>\elsewhere.
  const std::wstring installDir = CurrentDirectory() + L"links\\unit\\install\\";
  const std::wstring elsewhere = CurrentDirectory() + L"links\\unit\\elsewhere";
  ASSERT_TRUE(FileAttributes(installDir + L"plugins") & FILE_ATTRIBUTE_REPARSE_POINT);
  RecordingEvents events;
  CUpdateTransaction transaction(installDir, events);
  ASSERT_TRUE(transaction.Begin());
  FileSlot slot;
  EXPECT_FALSE(transaction.PrepareFile(L"plugins\\planted.dll", slot));
  EXPECT_EQ(transaction.Error(), 4395u) << "ERROR_REPARSE_POINT_ENCOUNTERED";
  EXPECT_EQ(transaction.FailedName(), L"plugins");
  EXPECT_FALSE(transaction.AddFolder(L"plugins\\sub\\"));
  transaction.Abandon();
  EXPECT_TRUE(EntriesOf(elsewhere).empty()) << "nothing is written through the link";
  EXPECT_EQ(EntriesOf(installDir), std::vector<std::wstring>{L"plugins"});
}

}  // namespace
