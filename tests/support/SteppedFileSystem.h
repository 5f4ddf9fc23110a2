// The update's file system with a hand on every step: each call that changes
// the disk is counted and written down, and a test can stop the process
// right after any one of them (as a kill would), make one fail with an
// error of its choosing, or act in the middle (as a user between two steps
// would).
//
// For a power cut it also writes down what a power cut could take back
// (PowerCut.h reads it): each change to a name with what undoes it, and what
// of each file the run made was on the disk at each flush. Its volume is
// then one that can be flushed, as an administrator's on Windows is.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "transaction/FileSystem.h"

class CSteppedFileSystem : public IFileSystem {
 public:
  // What a step is.
  enum class Kind { MakeFolder, CreateFile, Link, Rename, Delete, SetBasicInfo, Append, CutBack };

  // A step that fails instead of running: the n-th (1-based) of its kind
  // whose name contains nameHas, with error. n 0: every one.
  struct Fault {
    Kind kind;
    std::wstring nameHas;
    int n = 1;
    DWORD error = ERROR_ACCESS_DENIED;
  };

  // What a step works on, by full path: the file or folder, and for a
  // rename, a link or a new file or folder the name it makes.
  struct StepPaths {
    std::wstring path;
    std::wstring to;
  };
  using Hook = std::function<void(int step, Kind kind, const std::wstring& name, const StepPaths& paths)>;

  CSteppedFileSystem() = default;

  // Ends the process (exit code kStoppedExitCode) right after step n has run;
  // 0: never.
  void StopAfter(int n) { m_stopAfter = n; }
  // Each step that changed the disk, as "<n> <kind> <name>" lines; and
  // each delete asked of Windows for its next start, as a path a line, in
  // "<path>.restart", added to across runs: Windows keeps one list for every
  // process, which other programs change at the same time.
  void RecordTo(const std::wstring& path) { m_record = path; }
  // Writes down, to "<record>.power", what a power cut could take back, and
  // keeps in "<record>.stash" what undoes a replace or a delete.
  void RecordForPowerCut() { m_power = true; }
  void AddFault(const Fault& fault) { m_faults.push_back(fault); }
  // Called before each step with its description; for a test that acts in
  // the middle of a run.
  void BeforeStep(Hook hook) { m_hook = std::move(hook); }
  int Steps() const { return m_steps; }

  static constexpr UINT kStoppedExitCode = 99;

  DWORD OpenFolder(HANDLE parent, const std::wstring& parentPath, const std::wstring& name, Access access,
                   UniqueHandle& folder) override;
  DWORD OpenFile(HANDLE folder, const std::wstring& name, Access access, UniqueHandle& file) override;
  DWORD QueryBasicInfo(HANDLE file, FILE_BASIC_INFO& info) override;
  DWORD QueryLinks(HANDLE file, DWORD& links) override;
  DWORD QueryId(HANDLE file, ULONGLONG& id) override;
  DWORD ListFolder(HANDLE folder, std::vector<FolderEntry>& entries) override;
  DWORD FlushFile(HANDLE file) override;
  DWORD OpenVolume(const std::wstring& folder, UniqueHandle& volume) override;
  DWORD MakeFolder(HANDLE parent, const std::wstring& name, UniqueHandle& folder) override;
  DWORD CreateFile(HANDLE folder, const std::wstring& name, UniqueHandle& file) override;
  DWORD Link(HANDLE file, HANDLE folder, const std::wstring& name) override;
  DWORD Rename(HANDLE file, HANDLE folder, const std::wstring& name, bool replace) override;
  DWORD Delete(HANDLE file, bool evenReadOnly) override;
  DWORD SetBasicInfo(HANDLE file, const FILE_BASIC_INFO& info) override;
  DWORD Append(HANDLE file, const std::string& bytes) override;
  DWORD CutBack(HANDLE file, ULONGLONG size) override;
  DWORD DeleteAtRestart(const std::wstring& path) override;

  // A volume that can be flushed when the update begins and refuses at the
  // end, for the tests of the fall-back to flushing each file.
  void FailVolumeFlush(DWORD error) { m_volumeFlushError = error; }
  int VolumeFlushesFailed() const { return m_volumeFlushesFailed; }

 private:
  // Runs one step: a fault, or the call; then the record and the stop.
  // before, when given, runs just before the call (after the hook) and
  // after just after it, when it succeeded.
  DWORD Run(Kind kind, const std::wstring& name, const StepPaths& paths, const std::function<DWORD()>& call,
            const std::function<void(int step)>& after = nullptr);
  void Power(const std::string& line);
  std::wstring Stash(const std::wstring& path);
  void NoteDurable(ULONGLONG id, const std::wstring& path);

  CWindowsFileSystem m_windows;
  int m_steps = 0;
  int m_stopAfter = 0;
  std::wstring m_record;
  bool m_power = false;
  int m_stashed = 0;
  std::map<ULONGLONG, std::wstring> m_made;  // the files the run made, by number, at their names now
  std::vector<Fault> m_faults;
  std::vector<int> m_seen;  // by fault: matching steps so far
  Hook m_hook;
  DWORD m_volumeFlushError = ERROR_SUCCESS;
  int m_volumeFlushesFailed = 0;
  int m_volumeFlushes = 0;
  HANDLE m_volume = nullptr;  // the stand-in volume's handle
};

const wchar_t* StepKindName(CSteppedFileSystem::Kind kind);
