#include "transaction/FileChange.h"

#include "base/FileIdentity.h"
#include "base/PathText.h"

namespace {

// Errors that say a volume keeps no second names of a file.
bool IsNoHardLinks(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER;
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

CFileChange::CFileChange(PlanKind kind, DWORD number, std::wstring relative)
    : m_kind(kind), m_number(number), m_relative(std::move(relative)) {}

void CFileChange::Locate(HANDLE folder, const std::wstring& folderPath) {
  m_folder = folder;
  m_folderPath = folderPath;
}

std::wstring CFileChange::Name() const { return m_relative.substr(m_relative.find_last_of(L'\\') + 1); }

bool CFileChange::IsDone() const { return m_state == (m_kind == PlanKind::Aside ? State::Aside : State::Placed); }

bool CFileChange::MayWait() const {
  return m_state == State::Staged || m_state == State::Linked || m_state == State::Placed ||
         m_state == State::Restored || (m_kind == PlanKind::Aside && m_state == State::Aside);
}

bool CFileChange::Exists(IFileSystem& fs, const std::wstring& name) const {
  UniqueHandle file;
  const DWORD error = fs.OpenFile(m_folder, name, Access::Look, file);
  return !IsMissing(error);
}

DWORD CFileChange::HoldStaged(IFileSystem& fs) {
  if (m_staged) return ERROR_SUCCESS;
  // Shared with every reader, a virus scanner's included: from here on
  // nobody can hold the new file in a way that stops its rename.
  return fs.OpenFile(m_folder, WorkName(WorkFileKind::Staged), Access::Change, m_staged);
}

DWORD CFileChange::RenameAway(IFileSystem& fs, Step& step, ITransactionEvents& events) {
  step = Step::RenameAway;
  UniqueHandle target;
  DWORD error = fs.OpenFile(m_folder, Name(), Access::Change, target);
  if (error == ERROR_SUCCESS) error = fs.Rename(target.Get(), m_folder, WorkName(WorkFileKind::Aside), false);
  if (error != ERROR_SUCCESS) return error;
  m_state = State::Aside;
  m_aside = true;
  events.Note(
      {m_kind == PlanKind::Aside ? TransactionEventKind::FileSetAside : TransactionEventKind::RenamedAway, m_relative});
  return ERROR_SUCCESS;
}

DWORD CFileChange::StepForward(IFileSystem& fs, Step& step, ITransactionEvents& events) {
  if (m_kind == PlanKind::Aside) {
    // A dropped file: renamed away, nothing takes its place. One that went
    // since it was planned is away already.
    if (m_state != State::Staged) return IsDone() ? ERROR_SUCCESS : ERROR_INVALID_STATE;
    const DWORD error = RenameAway(fs, step, events);
    if (!IsMissing(error)) return error;
    m_state = State::Aside;
    return ERROR_SUCCESS;
  }
  switch (m_state) {
    case State::Staged: {
      step = Step::Probe;
      DWORD error = HoldStaged(fs);
      if (error != ERROR_SUCCESS) return error;
      if (m_kind == PlanKind::NewFile) {
        step = Step::RenameIntoPlace;
        error = fs.Rename(m_staged.Get(), m_folder, Name(), false);
        if (error != ERROR_SUCCESS) return error;
        m_staged.Reset();
        m_state = State::Placed;
        return ERROR_SUCCESS;
      }
      // Whether the old file can be touched at all: not while another
      // process holds it open without letting it be deleted. Such a file is
      // waited for here, before anything has changed.
      UniqueHandle target;
      error = fs.OpenFile(m_folder, Name(), Access::Change, target);
      // Gone since the plan was made: this is not the folder the plan was
      // made for.
      if (error != ERROR_SUCCESS) return error;
      FILE_BASIC_INFO info;
      error = fs.QueryBasicInfo(target.Get(), info);
      if (error != ERROR_SUCCESS) return error;
      // A read-only file refuses to be replaced: it is renamed away. It gets
      // no second name, which could only be removed by clearing the bit of
      // the very file an undo puts back.
      if (info.FileAttributes & FILE_ATTRIBUTE_READONLY) {
        target.Reset();
        return RenameAway(fs, step, events);
      }
      step = Step::Link;
      error = fs.Link(target.Get(), m_folder, WorkName(WorkFileKind::Linked));
      target.Reset();
      if (IsNoHardLinks(error)) return RenameAway(fs, step, events);
      if (error != ERROR_SUCCESS) return error;
      m_state = State::Linked;
      m_linked = true;
      return ERROR_SUCCESS;
    }
    case State::Linked: {
      step = Step::Probe;
      DWORD error = HoldStaged(fs);
      if (error != ERROR_SUCCESS) return error;
      step = Step::RenameIntoPlace;
      error = fs.Rename(m_staged.Get(), m_folder, Name(), true);
      // A program that runs, a DLL that is loaded, a file that another
      // process has open: it may be renamed, not replaced.
      if (error == ERROR_ACCESS_DENIED) return RenameAway(fs, step, events);
      if (error != ERROR_SUCCESS) return error;
      m_staged.Reset();
      m_state = State::Placed;
      return ERROR_SUCCESS;
    }
    case State::Aside: {
      // The target's name is free: taken at once.
      step = Step::RenameIntoPlace;
      DWORD error = HoldStaged(fs);
      if (error == ERROR_SUCCESS) error = fs.Rename(m_staged.Get(), m_folder, Name(), false);
      if (error != ERROR_SUCCESS) return error;
      m_staged.Reset();
      m_state = State::Placed;
      return ERROR_SUCCESS;
    }
    case State::Placed:
      return ERROR_SUCCESS;
    case State::NewAside:
    case State::Restored:
      // The new file is no longer where the commit needs it.
      step = Step::RenameIntoPlace;
      return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_INVALID_STATE;
}

DWORD CFileChange::StepBack(IFileSystem& fs, Step& step) {
  step = Step::Undo;
  m_staged.Reset();
  // The name the old file comes back from: its second name when it has one.
  const std::wstring source = WorkName(m_linked ? WorkFileKind::Linked : WorkFileKind::Aside);
  auto restore = [&](bool replace) {
    UniqueHandle old;
    DWORD error = fs.OpenFile(m_folder, source, Access::Change, old);
    if (error == ERROR_SUCCESS) error = fs.Rename(old.Get(), m_folder, Name(), replace);
    if (error != ERROR_SUCCESS) return error;
    (m_linked ? m_linked : m_aside) = false;
    return DWORD{ERROR_SUCCESS};
  };
  switch (m_state) {
    case State::Staged:
    case State::Restored:
      return ERROR_SUCCESS;
    case State::Linked: {
      // The target still holds the old file: L is only its second name, and
      // one still in use (a loaded DLL's) goes when Windows next starts.
      DWORD error = ERROR_SUCCESS;
      const Deleted deleted = DeleteName(fs, WorkName(WorkFileKind::Linked), false, true, error);
      if (deleted == Deleted::Failed) return error;
      m_linked = deleted == Deleted::AtRestart;
      m_state = State::Staged;
      return ERROR_SUCCESS;
    }
    case State::Aside:
      if (m_kind == PlanKind::Aside) {
        // Nothing set aside is nothing to put back.
        const DWORD error = m_aside ? restore(false) : ERROR_SUCCESS;
        if (error == ERROR_SUCCESS) m_state = State::Staged;
        return error;
      }
      // The new file never took the target's name: the old one takes it
      // back from A, and L (when there is one) is its second name again.
      if (m_aside && m_linked) {
        UniqueHandle old;
        DWORD error = fs.OpenFile(m_folder, WorkName(WorkFileKind::Aside), Access::Change, old);
        if (error == ERROR_SUCCESS) error = fs.Rename(old.Get(), m_folder, Name(), false);
        if (error != ERROR_SUCCESS) return error;
        m_aside = false;
        m_state = State::Linked;
        return ERROR_SUCCESS;
      } else {
        const DWORD error = restore(false);
        if (error == ERROR_SUCCESS) m_state = State::Staged;
        return error;
      }
    case State::Placed: {
      if (m_kind == PlanKind::NewFile) {
        // No old file: the new one goes aside, and the target's name is
        // free as it was.
        UniqueHandle placed;
        DWORD error = fs.OpenFile(m_folder, Name(), Access::Change, placed);
        if (error == ERROR_SUCCESS) error = fs.Rename(placed.Get(), m_folder, WorkName(WorkFileKind::New), false);
        if (IsMissing(error)) error = ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) return error;
        m_state = State::Restored;
        return ERROR_SUCCESS;
      }
      // The old file replaces the new one in one rename, from L where it has
      // both names (A then is only another name of it, left to delete).
      // Where the new one cannot be replaced in place, it is renamed aside
      // first.
      DWORD error = restore(true);
      if (error == ERROR_SUCCESS) {
        m_state = State::Restored;
        return ERROR_SUCCESS;
      }
      if (error != ERROR_ACCESS_DENIED) return error;
      UniqueHandle placed;
      error = fs.OpenFile(m_folder, Name(), Access::Change, placed);
      if (error == ERROR_SUCCESS) error = fs.Rename(placed.Get(), m_folder, WorkName(WorkFileKind::New), false);
      if (error != ERROR_SUCCESS) return error;
      m_state = State::NewAside;
      return ERROR_SUCCESS;
    }
    case State::NewAside: {
      const DWORD error = restore(false);
      if (error == ERROR_SUCCESS) m_state = State::Restored;
      return error;
    }
  }
  return ERROR_INVALID_STATE;
}

CFileChange::Deleted CFileChange::DeleteName(IFileSystem& fs, const std::wstring& name, bool clearReadOnly,
                                             bool atRestart, DWORD& error) {
  UniqueHandle file;
  error = fs.OpenFile(m_folder, name, Access::Change, file);
  if (IsMissing(error)) return Deleted::Gone;
  if (error == ERROR_SUCCESS && clearReadOnly) {
    FILE_BASIC_INFO info;
    error = fs.QueryBasicInfo(file.Get(), info);
    if (error == ERROR_SUCCESS && (info.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
      FILE_BASIC_INFO cleared = {};
      cleared.FileAttributes = (info.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
      if (cleared.FileAttributes != FILE_ATTRIBUTE_NORMAL) cleared.FileAttributes &= ~FILE_ATTRIBUTE_NORMAL;
      error = fs.SetBasicInfo(file.Get(), cleared);
    }
  }
  if (error == ERROR_SUCCESS) error = fs.Delete(file.Get());
  if (error == ERROR_SUCCESS) return Deleted::Now;
  file.Reset();
  // In use: a program that runs, a DLL that is loaded, a file held open.
  if (!atRestart || fs.DeleteAtRestart(m_folderPath + name) != ERROR_SUCCESS) return Deleted::Failed;
  return Deleted::AtRestart;
}

void CFileChange::DeleteOldFile(IFileSystem& fs, ITransactionEvents& events) {
  if (!IsDone()) return;
  for (WorkFileKind kind : {WorkFileKind::Linked, WorkFileKind::Aside}) {
    if (kind == WorkFileKind::Linked ? !m_linked : !m_aside) continue;
    DWORD error = ERROR_SUCCESS;
    switch (DeleteName(fs, WorkName(kind), true, true, error)) {
      case Deleted::AtRestart:
        events.Note({TransactionEventKind::OldFileScheduled, m_relative});
        break;
      case Deleted::Failed:
        events.Note({TransactionEventKind::OldFileNotDeleted, m_relative, error});
        continue;
      case Deleted::Now:
      case Deleted::Gone:
        break;
    }
    (kind == WorkFileKind::Linked ? m_linked : m_aside) = false;
  }
}

void CFileChange::DeleteLeftovers(IFileSystem& fs, ITransactionEvents& events) {
  if (m_state != State::Restored) return;
  for (WorkFileKind kind : {WorkFileKind::Linked, WorkFileKind::Aside}) {
    if (kind == WorkFileKind::Linked ? !m_linked : !m_aside) continue;
    // Another name of the file the target holds: its bits are the target's.
    DWORD error = ERROR_SUCCESS;
    switch (DeleteName(fs, WorkName(kind), false, true, error)) {
      case Deleted::AtRestart:
        events.Note({TransactionEventKind::OldFileScheduled, m_relative});
        break;
      case Deleted::Failed:
        events.Note({TransactionEventKind::OldFileNotDeleted, m_relative, error});
        break;
      case Deleted::Now:
      case Deleted::Gone:
        (kind == WorkFileKind::Linked ? m_linked : m_aside) = false;
        break;
    }
  }
}

void CFileChange::DeleteNewFile(IFileSystem& fs) {
  m_staged.Reset();
  if (m_kind == PlanKind::Aside) return;
  for (WorkFileKind kind : {WorkFileKind::Staged, WorkFileKind::New}) {
    DWORD error = ERROR_SUCCESS;
    DeleteName(fs, WorkName(kind), true, true, error);
  }
}

void CFileChange::ReadState(IFileSystem& fs, Direction direction) {
  m_staged.Reset();
  const bool target = Exists(fs, Name());
  m_linked = Exists(fs, WorkName(WorkFileKind::Linked));
  m_aside = Exists(fs, WorkName(WorkFileKind::Aside));
  if (m_kind == PlanKind::Aside) {
    // A dropped file whose name is free is aside, or deleted already after
    // the commit (or by someone else): nothing is left to take away.
    m_linked = false;
    m_state = target ? State::Staged : State::Aside;
    return;
  }
  if (Exists(fs, WorkName(WorkFileKind::Staged))) {
    // The new file never took the target's name.
    m_state =
        target ? (m_linked ? State::Linked : State::Staged) : (m_aside || m_linked ? State::Aside : State::Staged);
    return;
  }
  const bool setAside = Exists(fs, WorkName(WorkFileKind::New));
  if (m_kind == PlanKind::NewFile) {
    m_state = target ? State::Placed : State::Restored;
  } else if (!target) {
    m_state = setAside || m_linked || m_aside ? State::NewAside : State::Restored;
  } else if (setAside) {
    m_state = State::Restored;
  } else if (m_linked || m_aside) {
    // The new file, or the old one back with a name of it left over: the
    // files themselves tell.
    const bool same = IsSameFile(fs, Name(), WorkName(m_linked ? WorkFileKind::Linked : WorkFileKind::Aside));
    m_state = same ? State::Restored : State::Placed;
  } else {
    // Only the target: the new file whose old names are gone after the
    // commit, or the old file back after an undo.
    m_state = direction == Direction::Back ? State::Restored : State::Placed;
  }
}

bool CFileChange::IsSameFile(IFileSystem& fs, const std::wstring& a, const std::wstring& b) const {
  UniqueHandle first, second;
  FileIdentity one, other;
  DWORD error = ERROR_SUCCESS;
  return fs.OpenFile(m_folder, a, Access::Look, first) == ERROR_SUCCESS &&
         fs.OpenFile(m_folder, b, Access::Look, second) == ERROR_SUCCESS && IdentityOfHandle(first.Get(), one, error) &&
         IdentityOfHandle(second.Get(), other, error) && one == other;
}
