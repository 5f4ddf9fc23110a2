#include "transaction/FileChange.h"

#include "base/PathText.h"

namespace {

// Errors that say a volume keeps no second names of a file.
bool IsNoHardLinks(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER;
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

DWORD DeleteWorkFile(IFileSystem& fs, HANDLE file) {
  DWORD error = fs.Delete(file);
  FILE_BASIC_INFO info;
  DWORD links = 0;
  if (error != ERROR_ACCESS_DENIED || fs.QueryBasicInfo(file, info) != ERROR_SUCCESS ||
      !(info.FileAttributes & FILE_ATTRIBUTE_READONLY))
    return error;
  // A read-only file refuses to lose a name. Its attribute is the file's own
  // only while it has no other name; otherwise the name goes, where Windows
  // lets it, without the attribute changing.
  error = fs.QueryLinks(file, links);
  if (error != ERROR_SUCCESS) return error;
  if (links != 1) return fs.Delete(file, true);
  FILE_BASIC_INFO cleared = {};
  cleared.FileAttributes = info.FileAttributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL);
  if (cleared.FileAttributes == 0) cleared.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  error = fs.SetBasicInfo(file, cleared);
  return error == ERROR_SUCCESS ? fs.Delete(file) : error;
}

Removal RemoveWorkName(const ItemContext& context, HANDLE folder, const std::wstring& name, DWORD& error) {
  IFileSystem& fs = context.fs;
  UniqueHandle file;
  error = fs.OpenFile(folder, name, Access::Change, file);
  if (IsMissing(error)) return Removal::Gone;
  if (error != ERROR_SUCCESS) return Removal::Kept;
  error = DeleteWorkFile(fs, file.Get());
  if (error == ERROR_SUCCESS) return Removal::Deleted;
  // In use (a program that runs, a DLL that is loaded), or a name Windows
  // will not delete: the file moves by its handle to a fresh name in the
  // install folder itself, where nobody can swap a folder on its way for a
  // link before Windows deletes it, and the name is free for its next use.
  std::wstring aside;
  DWORD moved = ERROR_ALREADY_EXISTS;
  for (int tries = 0; tries < 8 && (moved == ERROR_ALREADY_EXISTS || moved == ERROR_FILE_EXISTS); ++tries) {
    aside = WorkFileName(NextWorkFileNumber(), WorkFileKind::OldAway);
    moved = fs.Rename(file.Get(), context.root, aside, false);
  }
  if (moved != ERROR_SUCCESS) {
    error = moved;
    return Removal::Kept;
  }
  file.Reset();
  const DWORD scheduled = fs.DeleteAtRestart(context.rootPath + aside);
  if (scheduled != ERROR_SUCCESS) {
    // Moved all the same: a leftover that the next update removes.
    error = scheduled;
  }
  return Removal::AtRestart;
}

CFileChange::CFileChange(PlanKind kind, DWORD number, std::wstring relative)
    : m_kind(kind), m_number(number), m_relative(std::move(relative)) {}

std::wstring CFileChange::Name() const { return m_relative.substr(m_relative.find_last_of(L'\\') + 1); }

bool CFileChange::IsDone() const {
  if (m_kind == PlanKind::Drop) return m_kept || m_state == State::Away || m_state == State::Finished;
  return m_state == State::Placed || m_state == State::Finished;
}

bool CFileChange::IsUndone() const {
  // Lost with the target's name free and the old file at a work name is the
  // one lost state an undo still has to put right.
  return m_state == State::Untouched || (m_state == State::Lost && (m_lostTarget || !(m_linked || m_away)));
}

bool CFileChange::MayWait() const {
  // Never while the target's name is free, but for a file that is to go.
  if (m_kind == PlanKind::Drop) return true;
  return m_state == State::Untouched || m_state == State::Linked || m_state == State::Placed ||
         m_state == State::Finished;
}

bool CFileChange::Exists(ItemContext& context, const std::wstring& name) const {
  UniqueHandle file;
  return !IsMissing(context.fs.OpenFile(m_folder, name, Access::Look, file));
}

bool CFileChange::IsSameFile(ItemContext& context, const std::wstring& a, const std::wstring& b) const {
  UniqueHandle first, second;
  ULONGLONG one = 0, other = 0;
  return context.fs.OpenFile(m_folder, a, Access::Look, first) == ERROR_SUCCESS &&
         context.fs.OpenFile(m_folder, b, Access::Look, second) == ERROR_SUCCESS &&
         context.fs.QueryId(first.Get(), one) == ERROR_SUCCESS &&
         context.fs.QueryId(second.Get(), other) == ERROR_SUCCESS && one == other;
}

DWORD CFileChange::HoldNewFile(ItemContext& context) {
  if (m_newFile) return ERROR_SUCCESS;
  // Shared with every reader, a virus scanner's included: from here on
  // nobody can hold the new file in a way that stops its rename.
  return context.fs.OpenFile(m_folder, WorkName(WorkFileKind::NewFile), Access::Change, m_newFile);
}

DWORD CFileChange::MakeName(ItemContext& context, WorkFileKind kind, const std::function<DWORD()>& call) {
  DWORD error = call();
  if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return error;
  DWORD removed = ERROR_SUCCESS;
  const Removal removal = RemoveWorkName(context, m_folder, WorkName(kind), removed);
  return removal == Removal::Kept ? removed : call();
}

ULONGLONG CFileChange::IdAt(ItemContext& context, const std::wstring& name) const {
  UniqueHandle file;
  ULONGLONG id = 0;
  if (context.fs.OpenFile(m_folder, name, Access::Look, file) != ERROR_SUCCESS ||
      context.fs.QueryId(file.Get(), id) != ERROR_SUCCESS)
    return 0;
  return id;
}

DWORD CFileChange::RenameAway(ItemContext& context, Step& step) {
  step = Step::RenameAway;
  UniqueHandle target;
  DWORD error = context.fs.OpenFile(m_folder, Name(), Access::Change, target);
  if (error == ERROR_SUCCESS) {
    error = MakeName(context, WorkFileKind::OldAway,
                     [&] { return context.fs.Rename(target.Get(), m_folder, WorkName(WorkFileKind::OldAway), false); });
  }
  if (error != ERROR_SUCCESS) return error;
  m_state = State::Away;
  m_away = true;
  context.events.Note(
      {m_kind == PlanKind::Drop ? TransactionEventKind::FileSetAside : TransactionEventKind::RenamedAway, m_relative});
  return ERROR_SUCCESS;
}

DWORD CFileChange::StepForward(ItemContext& context, Step& step) {
  IFileSystem& fs = context.fs;
  if (m_kind == PlanKind::Drop) {
    // A dropped file: renamed away, nothing takes its place. One that went
    // since it was planned is away already.
    if (m_state != State::Untouched) return IsDone() ? ERROR_SUCCESS : ERROR_INVALID_STATE;
    if (m_kept) return ERROR_SUCCESS;
    // Written since the update found it as installed (a user's edit while
    // the update staged), or a run that cannot tell: the file stays.
    UniqueHandle target;
    FILE_BASIC_INFO info = {};
    const DWORD opened = context.fs.OpenFile(m_folder, Name(), Access::Look, target);
    if (opened == ERROR_SUCCESS && context.fs.QueryBasicInfo(target.Get(), info) != ERROR_SUCCESS) info = {};
    if (opened == ERROR_SUCCESS &&
        (m_oldWritten == 0 || static_cast<ULONGLONG>(info.LastWriteTime.QuadPart) != m_oldWritten)) {
      m_kept = true;
      context.events.Note({TransactionEventKind::DropKept, m_relative});
      return ERROR_SUCCESS;
    }
    const DWORD error = RenameAway(context, step);
    if (!IsMissing(error)) return error;
    m_state = State::Away;
    return ERROR_SUCCESS;
  }
  switch (m_state) {
    case State::Untouched: {
      step = Step::OpenTarget;
      DWORD error = HoldNewFile(context);
      if (error != ERROR_SUCCESS) return error;
      if (m_kind == PlanKind::Add) {
        step = Step::RenameIntoPlace;
        error = fs.Rename(m_newFile.Get(), m_folder, Name(), false);
        if (error != ERROR_SUCCESS) return error;
        m_newFile.Reset();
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
        return RenameAway(context, step);
      }
      step = Step::Link;
      error = MakeName(context, WorkFileKind::OldLink,
                       [&] { return fs.Link(target.Get(), m_folder, WorkName(WorkFileKind::OldLink)); });
      target.Reset();
      if (IsNoHardLinks(error)) return RenameAway(context, step);
      if (error != ERROR_SUCCESS) return error;
      m_state = State::Linked;
      m_linked = true;
      return ERROR_SUCCESS;
    }
    case State::Linked: {
      step = Step::OpenTarget;
      DWORD error = HoldNewFile(context);
      if (error != ERROR_SUCCESS) return error;
      step = Step::RenameIntoPlace;
      error = fs.Rename(m_newFile.Get(), m_folder, Name(), true);
      // A program that runs, a DLL that is loaded, a file that another
      // process has open: it may be renamed, not replaced.
      if (error == ERROR_ACCESS_DENIED) return RenameAway(context, step);
      if (error != ERROR_SUCCESS) return error;
      m_newFile.Reset();
      m_state = State::Placed;
      return ERROR_SUCCESS;
    }
    case State::Away: {
      // The target's name is free: taken at once.
      step = Step::RenameIntoPlace;
      DWORD error = HoldNewFile(context);
      if (error == ERROR_SUCCESS) error = fs.Rename(m_newFile.Get(), m_folder, Name(), false);
      if (error != ERROR_SUCCESS) return error;
      m_newFile.Reset();
      m_state = State::Placed;
      return ERROR_SUCCESS;
    }
    case State::Placed:
    case State::Finished:
      return ERROR_SUCCESS;
    case State::Lost:
      // The new file is no longer anywhere the commit can take it from.
      step = Step::RenameIntoPlace;
      return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_INVALID_STATE;
}

DWORD CFileChange::Restore(ItemContext& context, bool replace) {
  // From L where the old file has both names: A is then only another name of
  // it, left to delete.
  const WorkFileKind from = m_linked ? WorkFileKind::OldLink : WorkFileKind::OldAway;
  UniqueHandle old;
  DWORD error = context.fs.OpenFile(m_folder, WorkName(from), Access::Change, old);
  if (error == ERROR_SUCCESS) error = context.fs.Rename(old.Get(), m_folder, Name(), replace);
  if (error != ERROR_SUCCESS) return error;
  (m_linked ? m_linked : m_away) = false;
  return ERROR_SUCCESS;
}

DWORD CFileChange::StepBack(ItemContext& context, Step& step) {
  step = Step::Undo;
  m_newFile.Reset();
  IFileSystem& fs = context.fs;
  switch (m_state) {
    case State::Untouched:
      return ERROR_SUCCESS;
    case State::Linked: {
      // The target still holds the old file: L is only its second name, and
      // one still in use (a loaded DLL's) goes when Windows next starts.
      DWORD error = ERROR_SUCCESS;
      if (RemoveWorkName(context, m_folder, WorkName(WorkFileKind::OldLink), error) == Removal::Kept) return error;
      m_linked = false;
      m_state = State::Untouched;
      return ERROR_SUCCESS;
    }
    case State::Away: {
      if (m_kind == PlanKind::Drop) {
        // Nothing set aside is nothing to put back.
        const DWORD error = m_away ? Restore(context, false) : ERROR_SUCCESS;
        if (error == ERROR_SUCCESS) m_state = State::Untouched;
        return error;
      }
      // The new file never took the target's name: the old one takes it
      // back from A, and L (when there is one) is its second name again.
      if (!m_linked && !m_away) {
        m_state = State::Untouched;
        return ERROR_SUCCESS;
      }
      if (m_away && m_linked) {
        UniqueHandle old;
        DWORD error = fs.OpenFile(m_folder, WorkName(WorkFileKind::OldAway), Access::Change, old);
        if (error == ERROR_SUCCESS) error = fs.Rename(old.Get(), m_folder, Name(), false);
        if (error != ERROR_SUCCESS) return error;
        m_away = false;
        m_state = State::Linked;
        return ERROR_SUCCESS;
      }
      const DWORD error = Restore(context, false);
      if (error == ERROR_SUCCESS) m_state = State::Untouched;
      return error;
    }
    case State::Finished:
      // The old file is gone: only a file where there was none goes back.
      if (m_kind != PlanKind::Add) return ERROR_INVALID_STATE;
      [[fallthrough]];
    case State::Placed: {
      if (m_kind == PlanKind::Add || (!m_linked && !m_away)) {
        // No old file: the new one goes back to its work name, and the
        // target's name is free as it was.
        UniqueHandle placed;
        DWORD error = fs.OpenFile(m_folder, Name(), Access::Change, placed);
        if (error == ERROR_SUCCESS) {
          error = MakeName(context, WorkFileKind::NewFile,
                           [&] { return fs.Rename(placed.Get(), m_folder, WorkName(WorkFileKind::NewFile), false); });
        }
        if (IsMissing(error)) error = ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) return error;
        m_state = State::Untouched;
        return ERROR_SUCCESS;
      }
      // The old file replaces the new one in one rename. Where the new one
      // cannot be replaced in place, it goes back to its work name first.
      DWORD error = Restore(context, true);
      if (error == ERROR_SUCCESS) {
        m_state = State::Untouched;
        return ERROR_SUCCESS;
      }
      if (error != ERROR_ACCESS_DENIED) return error;
      UniqueHandle placed;
      error = fs.OpenFile(m_folder, Name(), Access::Change, placed);
      if (error == ERROR_SUCCESS) {
        error = MakeName(context, WorkFileKind::NewFile,
                         [&] { return fs.Rename(placed.Get(), m_folder, WorkName(WorkFileKind::NewFile), false); });
      }
      if (error != ERROR_SUCCESS) return error;
      m_state = State::Away;
      return ERROR_SUCCESS;
    }
    case State::Lost: {
      // The new file is gone; where the old one is away, it comes back.
      if (IsUndone()) return ERROR_SUCCESS;
      const DWORD error = Restore(context, false);
      if (error == ERROR_SUCCESS) m_lostTarget = true;
      return error;
    }
  }
  return ERROR_INVALID_STATE;
}

void CFileChange::RemoveOldName(ItemContext& context, WorkFileKind kind, bool report) {
  DWORD error = ERROR_SUCCESS;
  switch (RemoveWorkName(context, m_folder, WorkName(kind), error)) {
    case Removal::AtRestart:
      if (report) context.events.Note({TransactionEventKind::OldFileScheduled, m_relative});
      break;
    case Removal::Kept:
      context.events.Note({TransactionEventKind::OldFileNotDeleted, m_relative, error});
      return;
    case Removal::Deleted:
    case Removal::Gone:
      break;
  }
  (kind == WorkFileKind::OldLink ? m_linked : m_away) = false;
}

void CFileChange::Finish(ItemContext& context) {
  if (!IsDone()) return;
  if (m_linked) RemoveOldName(context, WorkFileKind::OldLink, true);
  if (m_away) RemoveOldName(context, WorkFileKind::OldAway, true);
  if (!m_linked && !m_away) m_state = State::Finished;
}

void CFileChange::Discard(ItemContext& context) {
  m_newFile.Reset();
  if (!IsUndone()) return;
  if (m_kind != PlanKind::Drop) {
    DWORD error = ERROR_SUCCESS;
    RemoveWorkName(context, m_folder, WorkName(WorkFileKind::NewFile), error);
  }
  // Names of the old file left beside the target, which holds it again: its
  // bits are the target's, and a name is removed only while it is the
  // target's own file.
  for (WorkFileKind kind : {WorkFileKind::OldLink, WorkFileKind::OldAway}) {
    if (!(kind == WorkFileKind::OldLink ? m_linked : m_away)) continue;
    if (!IsSameFile(context, Name(), WorkName(kind))) continue;
    RemoveOldName(context, kind, true);
  }
}

void CFileChange::ReadStateByIds(ItemContext& context) {
  const ULONGLONG target = IdAt(context, Name());
  const ULONGLONG fresh = m_kind == PlanKind::Drop ? 0 : IdAt(context, WorkName(WorkFileKind::NewFile));
  // A name of the old file only where it holds the old file: anything else
  // at one of these names is someone else's.
  m_linked = m_oldId != 0 && IdAt(context, WorkName(WorkFileKind::OldLink)) == m_oldId;
  m_away = m_oldId != 0 && IdAt(context, WorkName(WorkFileKind::OldAway)) == m_oldId;
  const bool oldAtTarget = m_oldId != 0 && target == m_oldId;
  if (m_kind == PlanKind::Drop) {
    m_linked = false;
    m_state = oldAtTarget ? State::Untouched : m_away ? State::Away : State::Finished;
    return;
  }
  if (target == m_newId) {
    m_state = m_linked || m_away ? State::Placed : State::Finished;
  } else if (fresh == m_newId) {
    // The new file is not in the target's place: the target holds the old
    // file (with its second name, or not yet), or is free.
    if (target != 0) {
      m_state = m_linked && oldAtTarget ? State::Linked : State::Untouched;
      if (m_state == State::Untouched) m_linked = false;
    } else {
      m_state = m_kind == PlanKind::Add && !m_linked && !m_away ? State::Untouched : State::Away;
    }
  } else {
    // The new file is nowhere: only the way back is left.
    m_state = State::Lost;
    m_lostTarget = target != 0;
  }
}

void CFileChange::ReadState(ItemContext& context, Direction direction) {
  m_newFile.Reset();
  m_lostTarget = false;
  // Where the numbers are known, they tell; else the names.
  if (m_newId != 0 && (m_kind == PlanKind::Add || m_oldId != 0) && StableFileIds(context.root)) {
    ReadStateByIds(context);
    return;
  }
  IFileSystem& fs = context.fs;
  UniqueHandle target;
  const bool hasTarget = !IsMissing(fs.OpenFile(m_folder, Name(), Access::Look, target));
  m_linked = Exists(context, WorkName(WorkFileKind::OldLink));
  m_away = Exists(context, WorkName(WorkFileKind::OldAway));
  if (m_kind == PlanKind::Drop) {
    // A dropped file whose name is free is away, or deleted already after
    // the commit (or by someone else): nothing is left to take away.
    m_linked = false;
    m_state = hasTarget ? State::Untouched : m_away ? State::Away : State::Finished;
    return;
  }
  if (Exists(context, WorkName(WorkFileKind::NewFile))) {
    // The new file is not in the target's place. A second name is the old
    // file's only while it is the target's own file.
    if (hasTarget) {
      m_linked = m_linked && IsSameFile(context, Name(), WorkName(WorkFileKind::OldLink));
      m_state = m_linked ? State::Linked : State::Untouched;
    } else {
      m_state = m_kind == PlanKind::Add && !m_linked && !m_away ? State::Untouched : State::Away;
    }
    return;
  }
  // The new file is in the target's place, or nowhere.
  bool isNew = false;
  if (hasTarget) {
    ULONGLONG id = 0;
    if (m_newId != 0 && StableFileIds(context.root) && fs.QueryId(target.Get(), id) == ERROR_SUCCESS) {
      isNew = id == m_newId;
    } else if (m_linked || m_away) {
      // The old file's names tell: the target is new unless it is one of them.
      isNew = !IsSameFile(context, Name(), WorkName(m_linked ? WorkFileKind::OldLink : WorkFileKind::OldAway));
    } else {
      // Only the target, and nothing to tell it by: what the journal says.
      isNew = direction != Direction::Back;
    }
  }
  if (isNew) {
    m_state = m_linked || m_away ? State::Placed : State::Finished;
    return;
  }
  m_state = State::Lost;
  m_lostTarget = hasTarget;
}
