/*
 * Turns the events of the update job and of its transaction, and the start and end of a run, into
 * texts for a log. The two event formatters switch on the event's kind, and that kind also decides
 * what the shared fields (number, code, error, name) mean, so a case and the place that raises its
 * event must agree on them. An empty text means that the event gets no line. Nothing here writes
 * the log or keeps state between calls, so the functions can be called in any order.
 */
#include "job/UpdateLog.h"

#include <cstdio>

#include "package/PackageArchive.h"
#include "release/ReleaseCheck.h"
#include "package/PackageSignature.h"

namespace {

std::wstring Number(ULONGLONG n) { return std::to_wstring(n); }

// Decimal, unlike Code: a sharing violation reads "error 32".
std::wstring Error(DWORD error) { return L"error " + std::to_wstring(error); }

std::wstring Code(DWORD code) {
  wchar_t text[64];
  // The size is in wide characters, not bytes. The space, "0x" and eight digits take 11 of the 63
  // that fit before the terminator, so a result name may have at most 52. The digits are padded
  // with zeros: code 5 ends in 0x00000005.
  swprintf(text, 64, L"%ls 0x%08lX", PackageResultName(code), static_cast<unsigned long>(code));
  return text;
}

}  // namespace

// The fields are read per kind: code is an item count for PackageOpened, a yes or no for
// PackageAccepted, and an enum value for PackageNotSigned and ReleaseRefused. Changing what a
// sender puts into a field changes the text without any error from the compiler.
std::wstring FormatUpdateEvent(const UpdateEvent& e) {
  switch (e.kind) {
    case UpdateEventKind::NotifySent:
      return L"notify: answered after " + Number(e.number) + L" ms";
    case UpdateEventKind::NotifyTimedOut:
      return L"notify: no answer within " + Number(e.number) + L" ms";
    case UpdateEventKind::NotifyNotSent:
      return L"notify: not sent (" + Error(e.error) + L")";
    case UpdateEventKind::MainProgramEnded:
      return L"main program ended " + Number(e.number) + L" ms after the notify";
    case UpdateEventKind::MainProgramRunning:
      return L"main program still running " + Number(e.number) + L" ms after the notify; going ahead";
    case UpdateEventKind::BackupMade:
      return L"backup: " + e.name + L" is the main program this update replaced";
    case UpdateEventKind::BackupNotMade:
      return L"backup: " + e.name + L" not made (" + Error(e.error) + L")";
    case UpdateEventKind::PackageOpened:
      // Here number is the package's size in bytes and code its count of items.
      return L"package: " + e.name + L", " + Number(e.number) + L" bytes, " + Number(e.code) + L" items";
    case UpdateEventKind::PackageUnreadable:
      return L"package unreadable: " + e.name;
    case UpdateEventKind::PackageAccepted:
      return e.code ? L"signature: valid, the vendor's" : L"signature: not checked, this build has no package key";
    case UpdateEventKind::PackageNotSigned:
      return L"package refused, no valid signature of the vendor's: " + e.name + L" (" +
             SignatureCheckName(static_cast<SignatureCheck>(e.code)) + L", " + Error(e.error) + L"); nothing changed";
    case UpdateEventKind::ReleaseAccepted:
      return L"release: " + (e.name.empty() ? std::wstring(L"the package has no release record") : e.name) +
             L", installed " + (e.detail.empty() ? std::wstring(L"unknown") : e.detail);
    case UpdateEventKind::ReleaseRefused:
      // name is the package's release and detail the installed one; either may be empty and then
      // gets a word of its own. With name 2.1 and detail 2.3 the line begins "package refused:
      // release 2.1 over installed 2.3", followed by the verdict's name in brackets.
      return L"package refused: release " + (e.name.empty() ? std::wstring(L"none") : e.name) + L" over installed " +
             (e.detail.empty() ? std::wstring(L"unknown") : e.detail) + L" (" +
             ReleaseVerdictName(static_cast<ReleaseVerdict>(e.code)) + L"); nothing changed";
    case UpdateEventKind::DroppedFileKept:
      return L"kept, changed since it was installed, though the new version drops it: " + e.name;
    case UpdateEventKind::PatchSourceChanged:
      return L"needs the full package: the delta patches a file that is not as it was installed: " + e.name;
    case UpdateEventKind::PatchKindUnknown:
      return L"needs the full package: the delta patches a file with a kind of patch this updater does not apply (" +
             e.detail + L"): " + e.name;
    case UpdateEventKind::UnrecordedFileKept:
      return L"kept, no release names it: " + e.name;
    case UpdateEventKind::UnrecordedFilesMore:
      // Gives only a count, no names: it stands for files beyond those that UnrecordedFileKept
      // names one by one.
      return L"kept, " + std::to_wstring(e.number) + L" more files no release names";
    case UpdateEventKind::ItemFailed:
      return L"item failed: " + e.name + L" (" + Code(e.code) + L", " + Error(e.error) + L")";
    case UpdateEventKind::UpdateFailed:
      return L"failed: " + DescribeFailure(e.failure);
    case UpdateEventKind::PackageDeleted:
      return L"package deleted";
    case UpdateEventKind::PackageKept:
      return L"package kept: it could not be deleted (" + Error(e.error) + L")";
    case UpdateEventKind::MainExeMissing:
      return L"main program missing: " + e.name;
    case UpdateEventKind::ItemStaged:
    case UpdateEventKind::ItemUnchanged:
      // One for each item: the window shows them, the log would only grow.
      return std::wstring();
  }
  // Reached only by a value that no case names. With no default label, the compiler can warn when
  // a new kind is added without a case here.
  return std::wstring();
}

// Works as FormatUpdateEvent does, with the same rule that the kind gives the fields their meaning
// and that an empty text means no line.
std::wstring FormatTransactionEvent(const TransactionEvent& e) {
  switch (e.kind) {
    case TransactionEventKind::Flushed:
      // The std::wstring around the choice is needed: both branches are plain literals, and two
      // pointers cannot be added.
      return L"flushed " + std::wstring(e.code ? L"the volume" : L"each staged file") + L" in " + Number(e.number) +
             L" ms";
    case TransactionEventKind::CommitStarted:
      return L"commit: journal written, " + Number(e.number) + L" files to move into place";
    case TransactionEventKind::FileWaiting:
      return L"in use, waiting: " + e.name + L" (" + Error(e.error) + L")";
    case TransactionEventKind::RenamedAway:
      return L"renamed away, in use or read-only: " + e.name;
    case TransactionEventKind::FileSetAside:
      return L"set aside, not in the new version: " + e.name;
    case TransactionEventKind::DropKept:
      return L"kept, changed since it was found as installed, though the new version drops it: " + e.name;
    case TransactionEventKind::FolderRemoved:
      return L"folder of the old version removed, left empty: " + e.name;
    case TransactionEventKind::FolderKept:
      return L"folder of the old version kept, it still holds something: " + e.name + L" (" + Error(e.error) + L")";
    case TransactionEventKind::CommitFailed:
      return L"commit failed: " + DescribeFailure(e.failure);
    case TransactionEventKind::CommitUndone:
      return L"commit undone: " + Number(e.number) + L" files put back, the old version is in place";
    case TransactionEventKind::UndoFailed:
      return L"undo failed: " + DescribeFailure(e.failure) + L"; the journal stays for the next start";
    case TransactionEventKind::Committed:
      // Two counts share the line: number is the files put in place, code the ones left alone.
      // With 12 and 340 it reads "12 files in place, on the disk; 340 unchanged files left as they
      // were".
      return L"committed: " + Number(e.number) + L" files in place, on the disk; " + Number(e.code) +
             L" unchanged files left as they were";
    case TransactionEventKind::StagingUndone:
      return L"staging undone: " + Number(e.number) + L" staged files removed, nothing changed";
    case TransactionEventKind::BackupSkipped:
      // Carries no error code, unlike BackupNotMade: the backup was left out because of the count
      // of names, not because a call failed.
      return L"backup: " + e.name + L" not made, the main program has " + Number(e.number) +
             L" names and may be another file's";
    case TransactionEventKind::LeftoversRemoved:
      return L"removed " + Number(e.number) + L" work files that earlier runs left for Windows to delete";
    case TransactionEventKind::OldFileScheduled:
      return L"old file in use, deleted at the next restart: " + e.name;
    case TransactionEventKind::OldFileNotDeleted:
      return L"old file not deleted: " + e.name + L" (" + Error(e.error) + L")";
    case TransactionEventKind::RecoveryCleaned:
      return L"recovery: an update killed before its commit is cleaned up, " + Number(e.number) +
             L" staged files removed";
    case TransactionEventKind::RecoveryFinished:
      return L"recovery: the interrupted commit is finished, " + Number(e.number) + L" files moved into place";
    case TransactionEventKind::RecoveryUndone:
      return L"recovery: the interrupted commit could not be finished and is undone, " + Number(e.number) +
             L" files put back";
    case TransactionEventKind::RecoveryUnfinished:
      return L"recovery failed: " + DescribeFailure(e.failure) + L"; the journal stays";
    case TransactionEventKind::JournalNotOurs:
      return L"journal not ours, nothing touched: " + DescribeFailure(e.failure);
    case TransactionEventKind::RecoveryBusy:
      return L"recovery: another run holds the journal and works in the folder, nothing touched: " +
             DescribeFailure(e.failure);
    case TransactionEventKind::JournalCut:
      // Only code 1 means a cut last line; every other value is told as a hole, so a further
      // reason needs its own branch.
      return e.code == 1 ? L"journal: its last line was cut short, and is left out"
                         : L"journal: ends in a hole that a lost power left, the rest is left out";
    case TransactionEventKind::RecoveryStartRegistered:
      return L"recovery at the next logon registered: " + e.name;
    case TransactionEventKind::RecoveryStartNotRegistered:
      return L"recovery at the next logon not registered (" + Error(e.error) + L")";
    case TransactionEventKind::RecoveryStartRemoved:
      return L"recovery at the next logon removed";
    case TransactionEventKind::FileMoved:
      // One for each file: the window shows them, the log would only grow.
      return std::wstring();
  }
  return std::wstring();
}

std::wstring FormatUpdateStart(const std::wstring& version, const std::wstring& commandLine) {
  return L"TavroUpdate " + version + L" started: " + commandLine;
}

std::wstring FormatUpdateEnd(int exitCode, ULONGLONG milliseconds) {
  // The exit code goes to std::to_wstring as an int, not through Number, whose unsigned parameter
  // would turn -1 into 18446744073709551615.
  return L"finished: exit code " + std::to_wstring(exitCode) + L" after " + Number(milliseconds) + L" ms";
}

std::wstring OwnVersion() {
  ReleaseVersion version;
  // When the version cannot be read the result is "?", so a start line built from it still shows
  // that a version was looked for.
  return FileVersionOf(nullptr, version) ? version.Text() : L"?";
}
