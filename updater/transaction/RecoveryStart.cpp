/*
 * Keeps the RunOnce entries of an install folder naming a program that exists, from just before a
 * commit until the folder is whole. The free functions find the entries by a name computed from
 * the folder's path, so CRecoveryStart and CProgramCopy share them without sharing an object or a
 * handle. In a commit, Register comes first, then StepForward makes the copy and points the
 * entries at it before the updater is replaced; Finish or StepBack points them back before the
 * copy goes, and Remove comes last. Trouble with the registry is reported or passed over, and does
 * not fail the commit.
 */
#include "transaction/RecoveryStart.h"

#include <zlib.h>

#include <cwchar>
#include <vector>

#include "base/PathText.h"
#include "transaction/FileChange.h"

namespace {

constexpr wchar_t kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// The longest command line Windows runs from the entry.
constexpr size_t kLongestCommand = 260;

// Creates the key when it is missing, so even a pure lookup needs no case of its own for that. On
// failure key stays as it was and the error is returned.
DWORD OpenRunOnce(REGSAM access, UniqueRegKey& key) {
  HKEY opened = nullptr;
  // The key Windows reads on 64-bit systems too; a 32-bit system ignores the
  // view flag.
  const LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           access | KEY_WOW64_64KEY, nullptr, &opened, nullptr);
  if (status == ERROR_SUCCESS) key.Reset(opened);
  return static_cast<DWORD>(status);
}

bool HasValue(HKEY key, const std::wstring& name) {
  return ::RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// The size is in bytes and counts the terminating null: a command of 40 characters is written as
// 82 bytes.
DWORD SetValue(HKEY key, const std::wstring& name, const std::wstring& command) {
  const LSTATUS status = ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  // On the disk before the commit relies on it, as the journal is.
  return status == ERROR_SUCCESS ? static_cast<DWORD>(::RegFlushKey(key)) : static_cast<DWORD>(status);
}

}  // namespace

// The path is brought to one form before it is hashed, so that "C:\App\" and "c:\app" give the
// same name; otherwise an entry made under one spelling would not be found under another. The
// longest result is 36 characters (22 of text, 8 hex digits, 6 for " again"), well within the
// buffer.
std::wstring RecoveryStartName(const std::wstring& installDir, bool again) {
  std::wstring folder = WithBackslashes(installDir);
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  if (!folder.empty()) ::CharUpperBuffW(&folder[0], static_cast<DWORD>(folder.size()));
  const std::string bytes = WideToUtf8(folder);
  const unsigned long crc =
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  wchar_t name[64];
  swprintf(name, 64, L"!TavroUpdate recovery %08lX%ls", crc, again ? L" again" : L"");
  return name;
}

std::wstring RecoveryCommand(const std::wstring& program) { return L"\"" + program + L"\" --recover"; }

DWORD RegisterRecoveryStart(const std::wstring& installDir, const std::wstring& command) {
  if (command.empty() || command.size() > kLongestCommand) return ERROR_FILENAME_EXCED_RANGE;
  UniqueRegKey key;
  const DWORD error = OpenRunOnce(KEY_SET_VALUE | KEY_QUERY_VALUE, key);
  if (error != ERROR_SUCCESS) return error;
  const std::wstring first = RecoveryStartName(installDir);
  // When both names are taken, the second is overwritten and the first keeps its old command.
  return SetValue(key.Get(), HasValue(key.Get(), first) ? RecoveryStartName(installDir, true) : first, command);
}

// Rewrites the entries in place and stops at the first that fails, so after an error the first may
// already hold the new command while the second still holds the old one.
DWORD PointRecoveryStart(const std::wstring& installDir, const std::wstring& command) {
  if (command.empty() || command.size() > kLongestCommand) return ERROR_FILENAME_EXCED_RANGE;
  UniqueRegKey key;
  DWORD error = OpenRunOnce(KEY_SET_VALUE | KEY_QUERY_VALUE, key);
  if (error != ERROR_SUCCESS) return error;
  bool any = false;
  for (bool again : {false, true}) {
    const std::wstring name = RecoveryStartName(installDir, again);
    if (!HasValue(key.Get(), name)) continue;
    any = true;
    error = SetValue(key.Get(), name, command);
    if (error != ERROR_SUCCESS) return error;
  }
  return any ? ERROR_SUCCESS : SetValue(key.Get(), RecoveryStartName(installDir), command);
}

bool RemoveRecoveryStart(const std::wstring& installDir) {
  UniqueRegKey key;
  if (OpenRunOnce(KEY_SET_VALUE, key) != ERROR_SUCCESS) return false;
  bool removed = false;
  // Both names are tried whatever the first gives: |= does not short-circuit, and a missing entry
  // just does not count.
  for (bool again : {false, true})
    removed |= ::RegDeleteValueW(key.Get(), RecoveryStartName(installDir, again).c_str()) == ERROR_SUCCESS;
  if (removed) ::RegFlushKey(key.Get());
  return removed;
}

std::wstring RegisteredRecoveryStart(const std::wstring& installDir) {
  UniqueRegKey key;
  if (OpenRunOnce(KEY_QUERY_VALUE, key) != ERROR_SUCCESS) return std::wstring();
  for (bool again : {false, true}) {
    wchar_t value[kLongestCommand + 2] = {};
    // The size offered leaves out the last character, which stays zero and ends the string even if
    // the stored value has no null. 260 characters and their null take 522 bytes, exactly what is
    // offered; a longer value fails the query and the next name is tried.
    DWORD type = 0, size = sizeof(value) - sizeof(wchar_t);
    if (::RegQueryValueExW(key.Get(), RecoveryStartName(installDir, again).c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
      return value;
  }
  return std::wstring();
}

void CRecoveryStart::Register(ITransactionEvents& events) {
  const std::wstring command = RecoveryCommand(m_program);
  const DWORD error = RegisterRecoveryStart(m_installDir, command);
  m_registered = error == ERROR_SUCCESS;
  events.Note(
      {m_registered ? TransactionEventKind::RecoveryStartRegistered : TransactionEventKind::RecoveryStartNotRegistered,
       command, error});
}

// Does nothing unless Register succeeded on this object, and a second call does nothing either.
void CRecoveryStart::Remove(ITransactionEvents& events) {
  if (m_registered && RemoveRecoveryStart(m_installDir)) events.Note({TransactionEventKind::RecoveryStartRemoved});
  m_registered = false;
}

CProgramCopy::CProgramCopy(DWORD number, std::wstring programName)
    : m_number(number), m_programName(std::move(programName)) {}

std::wstring CProgramCopy::CopyName() const { return WorkFileName(m_number, WorkFileKind::Program); }

DWORD CProgramCopy::CopyBytes(ItemContext& context, HANDLE program) {
  UniqueHandle copy;
  DWORD error = context.fs.CreateFile(context.root, CopyName(), copy);
  if (error != ERROR_SUCCESS) return error;
  std::vector<BYTE> buffer(64 * 1024);
  for (;;) {
    DWORD read = 0, written = 0;
    if (!::ReadFile(program, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      error = ::GetLastError();
      break;
    }
    if (read == 0) break;
    if (!::WriteFile(copy.Get(), buffer.data(), read, &written, nullptr) || written != read) {
      // A short write that left no error code is reported as a full disk.
      error = written != read && ::GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : ::GetLastError();
      break;
    }
  }
  if (error == ERROR_SUCCESS) error = context.fs.FlushFile(copy.Get());
  if (error != ERROR_SUCCESS) {
    // Our own handle is closed first, so that it cannot stand in the way of the removal. The
    // removal's error is dropped: the caller gets the one that stopped the copying.
    copy.Reset();
    DWORD ignored = ERROR_SUCCESS;
    RemoveWorkName(context, context.root, CopyName(), ignored);
  }
  return error;
}

DWORD CProgramCopy::StepForward(ItemContext& context, Step& step) {
  if (m_state != State::Untouched) return ERROR_SUCCESS;
  step = Step::CopyProgram;
  UniqueHandle program;
  DWORD error = context.fs.OpenFile(context.root, m_programName, Access::Change, program);
  if (error != ERROR_SUCCESS) return error;
  // A second name costs nothing and is the program itself; a volume without
  // them gets its bytes.
  error = context.fs.Link(program.Get(), context.root, CopyName());
  // Only these errors are taken to mean that the volume has no second names; another one fails the
  // step.
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER) {
    program.Reset();
    error = context.fs.OpenFile(context.root, m_programName, Access::Read, program);
    if (error == ERROR_SUCCESS) error = CopyBytes(context, program.Get());
  }
  if (error != ERROR_SUCCESS) return error;
  // The state follows the copy, not the entry: even if pointing the start fails below, StepBack
  // and Finish still know there is a copy to remove.
  m_state = State::Made;
  // The copy on the disk before the start names it: a lost power must not
  // leave a start that names a copy the disk never kept.
  if (context.volume != nullptr) context.fs.FlushFile(context.volume);
  const std::wstring command = RecoveryCommand(context.rootPath + CopyName());
  error = PointRecoveryStart(context.rootPath, command);
  context.events.Note({error == ERROR_SUCCESS ? TransactionEventKind::RecoveryStartRegistered
                                              : TransactionEventKind::RecoveryStartNotRegistered,
                       command, error});
  return ERROR_SUCCESS;
}

// The entries are pointed back before the copy is removed; the other way round, a run killed in
// between would leave them naming a file that is gone.
DWORD CProgramCopy::StepBack(ItemContext& context, Step& step) {
  if (m_state != State::Made) return ERROR_SUCCESS;
  step = Step::Undo;
  // The updater's own file is its old self again, on the disk: the start
  // names it.
  if (context.volume != nullptr) context.fs.FlushFile(context.volume);
  PointRecoveryStart(context.rootPath, RecoveryCommand(context.rootPath + m_programName));
  DWORD error = ERROR_SUCCESS;
  // A copy that could not be removed leaves the state at Made, so the step can be tried again;
  // repeating the lines above does no harm.
  if (RemoveWorkName(context, context.root, CopyName(), error) == Removal::Kept) return error;
  m_state = State::Untouched;
  return ERROR_SUCCESS;
}

void CProgramCopy::Finish(ItemContext& context) {
  // The new updater is in place: the start names it before the copy goes.
  PointRecoveryStart(context.rootPath, RecoveryCommand(context.rootPath + m_programName));
  DWORD error = ERROR_SUCCESS;
  if (RemoveWorkName(context, context.root, CopyName(), error) != Removal::Kept) m_state = State::Finished;
}

// Touches neither the entries nor the state: when an undo calls it, StepBack has already pointed
// the start back.
void CProgramCopy::Discard(ItemContext& context) {
  DWORD error = ERROR_SUCCESS;
  RemoveWorkName(context, context.root, CopyName(), error);
}

void CProgramCopy::ReadState(ItemContext& context, Direction direction) {
  UniqueHandle copy;
  const DWORD error = context.fs.OpenFile(context.root, CopyName(), Access::Look, copy);
  // Only a name that is not there counts as missing. A copy that cannot be opened, say for a
  // sharing violation, is taken as Made, so that it is still cleaned up. A missing one is Finished
  // when the journal says Done, else Untouched, and StepForward would make it anew.
  const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  // Gone once the commit was done: its work was over.
  m_state = !missing ? State::Made : direction == Direction::Done ? State::Finished : State::Untouched;
}
