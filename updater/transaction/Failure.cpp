/*
 * Puts a failure into words for the log and picks out the errors that are waited for.
 * DescribeFailure takes the step's words from StepName and adds the file, the error number and
 * Windows' own text; IsInUseError stands apart and looks only at the number.
 */
#include "transaction/Failure.h"

#include "base/PathText.h"

const wchar_t* StepName(Step step) {
  switch (step) {
    case Step::None:
      return L"none";
    case Step::ReadItem:
      return L"read item";
    case Step::CheckName:
      return L"check name";
    case Step::OpenFolder:
      return L"open folder";
    case Step::MakeFolder:
      return L"make folder";
    case Step::CreateStaged:
      return L"create staged file";
    case Step::Inflate:
      return L"inflate";
    case Step::CopyBackup:
      return L"copy backup";
    case Step::FinishStaged:
      return L"finish staged file";
    case Step::Flush:
      return L"flush";
    case Step::WriteJournal:
      return L"write journal";
    case Step::ReadJournal:
      return L"read journal";
    case Step::ReadRecord:
      return L"read release record";
    case Step::OpenTarget:
      return L"open target";
    case Step::Link:
      return L"link";
    case Step::RenameAway:
      return L"rename away";
    case Step::RenameIntoPlace:
      return L"rename into place";
    case Step::CopyProgram:
      return L"copy program";
    case Step::Undo:
      return L"undo";
  }
  // Only a value outside the enum gets here.
  return L"?";
}

std::wstring DescribeFailure(const Failure& failure) {
  std::wstring text =
      std::wstring(StepName(failure.step)) + L": " + failure.file + L" (error " + std::to_wstring(failure.error);
  const std::wstring words = WindowsErrorText(failure.error);
  // With no text for the error, the number stands alone: "flush: a.dll (error 5)".
  if (!words.empty()) text += L": " + words;
  return text + L")";
}

// An access that is refused for good gives the same error 5, so whoever waits on this answer needs
// a limit of its own.
bool IsInUseError(DWORD error) {
  // Held open without delete sharing (32), locked (33), or in a state that
  // passes, such as a virus scanner's look at a new file or a delete that is
  // still pending (5).
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}
