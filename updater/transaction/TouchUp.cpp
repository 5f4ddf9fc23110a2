#include "transaction/TouchUp.h"

#include "transaction/Folders.h"

namespace {

LARGE_INTEGER TimeOf(const FILETIME& time) {
  LARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = static_cast<LONG>(time.dwHighDateTime);
  return value;
}

bool SameTime(const FILETIME& wanted, const LARGE_INTEGER& found) {
  // A zero time is the item's "leave it as the system sets it".
  return (wanted.dwLowDateTime == 0 && wanted.dwHighDateTime == 0) ||
         (wanted.dwLowDateTime == found.LowPart && wanted.dwHighDateTime == static_cast<DWORD>(found.HighPart));
}

}  // namespace

FILE_BASIC_INFO TimesToSet(const FileFacts& facts) {
  FILE_BASIC_INFO times = {};
  times.CreationTime = TimeOf(facts.creation);
  times.LastAccessTime = TimeOf(facts.access);
  times.LastWriteTime = TimeOf(facts.write);
  return times;
}

bool HasFacts(const FILE_BASIC_INFO& found, const FileFacts& facts) {
  return (found.FileAttributes & kItemAttributes) == (facts.attributes & kItemAttributes) &&
         SameTime(facts.creation, found.CreationTime) && SameTime(facts.access, found.LastAccessTime) &&
         SameTime(facts.write, found.LastWriteTime);
}

DWORD SetItemAttributes(IFileSystem& fs, HANDLE file, DWORD now, DWORD wanted) {
  if ((now & kItemAttributes) == (wanted & kItemAttributes)) return ERROR_SUCCESS;
  auto set = [&](DWORD attributes) {
    FILE_BASIC_INFO info = {};
    info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return fs.SetBasicInfo(file, info);
  };
  // Where hidden and system are kept beside the file's data (Wine keeps them
  // in an extended attribute), a read-only file cannot take them any more:
  // the read-only bit comes off with the first call and goes on last.
  const DWORD writable =
      (now & ~(kItemAttributes | FILE_ATTRIBUTE_NORMAL)) | (wanted & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  DWORD error = set(writable);
  if (error == ERROR_SUCCESS && (wanted & FILE_ATTRIBUTE_READONLY)) error = set(writable | FILE_ATTRIBUTE_READONLY);
  return error;
}

DWORD CTouchUp::OpenOwn(ItemContext& context, UniqueHandle& target) {
  DWORD error = context.fs.OpenFile(m_folder, NameOf(m_relative), Access::Change, target);
  DWORD links = 0;
  if (error == ERROR_SUCCESS) error = context.fs.QueryLinks(target.Get(), links);
  if (error == ERROR_SUCCESS && links != 1) error = ERROR_ACCESS_DENIED;
  return error;
}

DWORD CTouchUp::StepForward(ItemContext& context, Step& step) {
  if (m_state != State::Untouched) return ERROR_SUCCESS;
  step = Step::FinishStaged;
  UniqueHandle target;
  // A file that cannot be touched up keeps its own times: the update does
  // not fail for them.
  if (OpenOwn(context, target) != ERROR_SUCCESS) {
    m_state = State::Kept;
    return ERROR_SUCCESS;
  }
  context.fs.SetBasicInfo(target.Get(), TimesToSet(m_wanted));
  SetItemAttributes(context.fs, target.Get(), m_found.FileAttributes, m_wanted.attributes);
  m_state = State::Touched;
  return ERROR_SUCCESS;
}

DWORD CTouchUp::StepBack(ItemContext& context, Step& step) {
  if (m_state != State::Touched) return ERROR_SUCCESS;
  step = Step::Undo;
  UniqueHandle target;
  if (OpenOwn(context, target) == ERROR_SUCCESS) {
    FILE_BASIC_INFO times = m_found;
    times.FileAttributes = 0;
    times.ChangeTime.QuadPart = 0;
    context.fs.SetBasicInfo(target.Get(), times);
    SetItemAttributes(context.fs, target.Get(), m_wanted.attributes, m_found.FileAttributes);
  }
  m_state = State::Untouched;
  return ERROR_SUCCESS;
}
