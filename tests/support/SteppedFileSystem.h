// The update's file system with a hand on every step: each call that changes
// the disk is counted and written down, and a test can stop the process
// right after any one of them (as a kill would), or make one fail with an
// error of its choosing.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "transaction/FileSystem.h"

class CSteppedFileSystem : public IFileSystem {
 public:
  // What a step is.
  enum class Kind { MakeFolder, CreateFile, Link, Rename, Delete, SetBasicInfo, Append };

  // A step that fails instead of running: the n-th (1-based) of its kind
  // whose name contains nameHas, with error. n 0: every one.
  struct Fault {
    Kind kind;
    std::wstring nameHas;
    int n = 1;
    DWORD error = ERROR_ACCESS_DENIED;
  };

  CSteppedFileSystem() = default;

  // Ends the process (exit code kStoppedExitCode) right after step n has run;
  // 0: never.
  void StopAfter(int n) { m_stopAfter = n; }
  // Each step, as it runs, appended to a file: "<n> <kind> <name>" lines.
  void RecordTo(const std::wstring& path) { m_record = path; }
  void AddFault(const Fault& fault) { m_faults.push_back(fault); }
  // Called before each step with its description; for a test that acts in
  // the middle of a run.
  void BeforeStep(std::function<void(int step, Kind kind, const std::wstring& name)> hook) { m_hook = hook; }
  int Steps() const { return m_steps; }

  static constexpr UINT kStoppedExitCode = 99;

  DWORD OpenFolder(HANDLE parent, const std::wstring& parentPath, const std::wstring& name, Access access,
                   UniqueHandle& folder) override;
  DWORD OpenFile(HANDLE folder, const std::wstring& name, Access access, UniqueHandle& file) override;
  DWORD QueryBasicInfo(HANDLE file, FILE_BASIC_INFO& info) override;
  DWORD ListFolder(HANDLE folder, std::vector<FolderEntry>& entries) override;
  DWORD FlushFile(HANDLE file) override;
  DWORD OpenVolume(const std::wstring& folder, UniqueHandle& volume) override;
  DWORD MakeFolder(HANDLE parent, const std::wstring& name, UniqueHandle& folder) override;
  DWORD CreateFile(HANDLE folder, const std::wstring& name, UniqueHandle& file) override;
  DWORD Link(HANDLE file, HANDLE folder, const std::wstring& name) override;
  DWORD Rename(HANDLE file, HANDLE folder, const std::wstring& name, bool replace) override;
  DWORD Delete(HANDLE file) override;
  DWORD SetBasicInfo(HANDLE file, const FILE_BASIC_INFO& info) override;
  DWORD Append(HANDLE file, const std::string& bytes) override;
  DWORD DeleteAtRestart(const std::wstring& path) override;

  // A volume that can be flushed when the update begins and refuses at the
  // end, for the tests of the fall-back to flushing each file.
  void FailVolumeFlush(DWORD error) { m_volumeFlushError = error; }
  int VolumeFlushesFailed() const { return m_volumeFlushesFailed; }

 private:
  // Runs one step: a fault, or the call; then the record and the stop.
  DWORD Run(Kind kind, const std::wstring& name, const std::function<DWORD()>& call);

  CWindowsFileSystem m_windows;
  int m_steps = 0;
  int m_stopAfter = 0;
  std::wstring m_record;
  std::vector<Fault> m_faults;
  std::vector<int> m_seen;  // by fault: matching steps so far
  std::function<void(int, Kind, const std::wstring&)> m_hook;
  DWORD m_volumeFlushError = ERROR_SUCCESS;
  int m_volumeFlushesFailed = 0;
  int m_volumeFlushes = 0;
  HANDLE m_volume = nullptr;  // the stand-in volume's handle
};

const wchar_t* StepKindName(CSteppedFileSystem::Kind kind);
