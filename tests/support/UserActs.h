// What a user (any program of theirs) can do between two steps of the
// updater, done in the updater's own process just before a chosen step of
// its stepped file system, as another program would:
//
//   hold     the file or folder the step works on, opened without sharing,
//            and let go of a moment later
//   swap     the folder of the step's file renamed away and a link to a
//            folder outside put in its place
//   link     a second name of a read-only file outside the install folder
//            put at every work name of the step's target that is free, and
//            at such a name in the install folder itself
//   journal  the journal held, shared for reading only, for a moment
//
// "Outside" is the folder "outside" beside the install folder, which the
// test lays out: a read-only "theirs.txt", and "elsewhere", a folder for a
// link to point to. Every act is tried; what Windows refuses is refused.
#pragma once

#include <windows.h>

#include <string>

#include "tests/support/SteppedFileSystem.h"

class CUserActs {
 public:
  // The act by its name above, before step. False for a name it does not know.
  bool Choose(const std::wstring& act, int step);
  // Acts through fs's hook.
  void Attach(CSteppedFileSystem& fs);
  // The install folder (its final path, ending in a backslash); an act
  // before step 0 happens now, before the run begins.
  void Watch(const std::wstring& installDir);

  static constexpr DWORD kMomentMs = 300;

 private:
  enum class Act { None, Hold, Swap, Link, Journal };
  void Do(const CSteppedFileSystem::StepPaths& paths);
  // Opens path as a program of the user's would, and lets go of it after a
  // moment, on a thread of its own.
  static void HoldForAMoment(const std::wstring& path, DWORD share);
  void Swap(const std::wstring& path);
  void PlantLinks(const CSteppedFileSystem::StepPaths& paths);

  Act m_act = Act::None;
  int m_step = 0;
  std::wstring m_installDir;
};

// The folder beside an install folder (a path ending in a backslash) that
// user acts reach out to.
std::wstring OutsideOf(const std::wstring& installDir);
