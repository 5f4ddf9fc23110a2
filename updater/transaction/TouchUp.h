// What an item of the package gives its file beside its data: attributes and
// times. A staged file gets them when it is written; a target that holds the
// item's data already gets them in the commit, as an item (Item.h) of its own:
//
//   state      the disk                                    how it is left
//   Untouched  the target with its own times and attributes  SetBasicInfo -> Touched
//   Touched    the item's times and attributes               back: its own again
//
// A target with another name keeps its own: its times and attributes are
// those of a file that may be anyone's.
#pragma once

#include <windows.h>

#include <string>

#include "transaction/Item.h"

// The attributes and times of a file of the package (a zero time is left as
// the system sets it).
struct FileFacts {
  DWORD attributes = 0;
  FILETIME creation = {}, access = {}, write = {};
};

// The attributes that an item gives its file, and that Windows guards: a
// read-only file refuses to be replaced.
constexpr DWORD kItemAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The facts' times, as SetBasicInfo takes them (attributes left alone).
FILE_BASIC_INFO TimesToSet(const FileFacts& facts);
// Whether a file that has found already has what facts give it.
bool HasFacts(const FILE_BASIC_INFO& found, const FileFacts& facts);
// Gives an open file the item's guarded attributes, the others kept as they
// are now (see the definition for the order the bits change in).
DWORD SetItemAttributes(IFileSystem& fs, HANDLE file, DWORD now, DWORD wanted);

class CTouchUp : public CItem {
 public:
  CTouchUp(HANDLE folder, std::wstring relative, const FILE_BASIC_INFO& found, const FileFacts& wanted)
      : m_folder(folder), m_relative(std::move(relative)), m_found(found), m_wanted(wanted) {}

  const std::wstring& Relative() const override { return m_relative; }
  bool IsDone() const override { return m_state != State::Untouched; }
  bool IsUndone() const override { return m_state != State::Touched; }
  DWORD StepForward(ItemContext& context, Step& step) override;
  DWORD StepBack(ItemContext& context, Step& step) override;
  // Never in a journal: a run killed before it leaves the package, and the
  // next update gives the file its times again.
  void ReadState(ItemContext&, Direction) override {}

 private:
  enum class State { Untouched, Touched, Kept };
  // The target, open for changing its attributes, when it has no other name.
  DWORD OpenOwn(ItemContext& context, UniqueHandle& target);

  HANDLE m_folder;
  std::wstring m_relative;
  FILE_BASIC_INFO m_found;
  FileFacts m_wanted;
  State m_state = State::Untouched;
};
