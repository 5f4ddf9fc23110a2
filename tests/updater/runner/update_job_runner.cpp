// Runs the update job, or a recovery, in a process of its own and ends that
// process at a chosen moment, as Task Manager, a forced log-off, a confirmed
// shutdown or a power cut would end the updater:
//
//   update_job_runner <package> <main exe path> <moment> <n>
//       moment: "staged" (the n-th item staged), "moved" (the n-th file moved
//       into place), "committed" (the commit on the disk, before the package
//       is deleted) or "none" (run to the end).
//
//   update_job_runner --steps <k> <record> [options] <package> <main exe path>
//   update_job_runner --steps <k> <record> [options] --recover <install folder>
//       The update (or the recovery) with its changes to the disk counted:
//       it ends right after the k-th (0: it runs to the end), and each one
//       is written to the file record as it runs. One item at a time, and a
//       file in use is not waited for: the steps come in one order.
//       options:
//         --power             what a power cut would lose is written down
//                             too (tests/support/PowerCut.h)
//         --fail <name>       the first rename whose step names name fails
//         --act <act> <at>    before step at, act as a user would
//                             (tests/support/UserActs.h); a file in use is
//                             then waited for, as the program waits
//
//   update_job_runner --recover
//       As the program's recovery start: the folder it runs from, recovered
//       with Windows' own file calls.
//
// Exit code 99 when ended at the moment, else the job's own.
#include <windows.h>

#include <cwchar>
#include <string>

#include "base/FileIdentity.h"
#include "base/PathText.h"
#include "base/LogFile.h"
#include "job/UpdateJob.h"
#include "job/UpdateLog.h"
#include "tests/support/Files.h"
#include "tests/support/SteppedFileSystem.h"
#include "tests/support/UserActs.h"

namespace {

constexpr UINT kKilledExitCode = 99;
static_assert(kKilledExitCode == CSteppedFileSystem::kStoppedExitCode, "one exit code for a run that was ended");

class KillingView : public IUpdateView {
 public:
  // Kills at the n-th item staged, or at the n-th transaction event of kind
  // at; never when not active.
  KillingView(bool active, bool staged, TransactionEventKind at, ULONGLONG n)
      : m_active(active), m_staged(staged), m_at(at), m_n(n) {}

  // What the run reports goes to log too, the log's lines, when given.
  void LogTo(const std::wstring& path) { m_log = CLogFile(path); }

  void SetProgressRange(WORD) override {}
  void SetProgressPos(int) override {}
  void SetStatusText(const wchar_t*) override {}
  void ShowFailure(const wchar_t*) override {}
  void Note(const UpdateEvent& event) override {
    Write(FormatUpdateEvent(event));
    if (m_staged && event.kind == UpdateEventKind::ItemStaged) Count();
  }
  void Note(const TransactionEvent& event) override {
    Write(FormatTransactionEvent(event));
    if (!m_staged && event.kind == m_at) Count();
  }

 private:
  void Write(const std::wstring& line) {
    if (!line.empty()) m_log.Write(line);
  }
  void Count() {
    if (m_active && ++m_seen >= m_n) ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
  }

  bool m_active;
  bool m_staged;
  TransactionEventKind m_at;
  ULONGLONG m_n;
  ULONGLONG m_seen = 0;
  CLogFile m_log;
};

// The install folder of mainExe, held as the program holds it, for the
// process's whole life.
HeldFolder g_install;

// The program the recovery start names, as the program names itself: this
// runner where it runs as the install folder's updater, else that updater.
std::wstring RecoveryProgram(const std::wstring& installDir) {
  UniqueHandle folder;
  std::wstring folderPath, programPath;
  DWORD error = ERROR_SUCCESS;
  if (OpenOwnFolder(folder, folderPath, programPath, error) && IsSamePathNoCase(folderPath, installDir))
    return programPath;
  return installDir + L"TavroUpdate.exe";
}

UpdateRequest RequestFor(const std::wstring& package, const std::wstring& mainExe) {
  g_install = HoldFolder(mainExe.substr(0, mainExe.find_last_of(L'\\') + 1));
  UpdateRequest request;
  request.packagePath = package;
  request.installDir = g_install.path;
  request.mainExePath = request.installDir + mainExe.substr(mainExe.find_last_of(L'\\') + 1);
  request.installFolder = g_install.handle.Get();
  return request;
}

int RunWithSteps(int argc, wchar_t** argv) {
  CSteppedFileSystem fs;
  fs.StopAfter(_wtoi(argv[2]));
  const std::wstring record = argv[3];
  fs.RecordTo(record);
  ::DeleteFileW(record.c_str());
  UpdateOptions options;
  options.fileSystem = &fs;
  options.itemWorkers = 0;
  options.wait.budgetMs = 0;
  int at = 4;
  CUserActs acts;
  while (at < argc && wcsncmp(argv[at], L"--", 2) == 0 && wcscmp(argv[at], L"--recover") != 0) {
    if (wcscmp(argv[at], L"--power") == 0) {
      fs.RecordForPowerCut();
      ++at;
    } else if (wcscmp(argv[at], L"--fail") == 0 && at + 1 < argc) {
      // The first rename of a name that holds this fails, as a disk that
      // stops taking writes would: the update is undone.
      fs.AddFault({CSteppedFileSystem::Kind::Rename, argv[at + 1], 1, ERROR_WRITE_FAULT});
      at += 2;
    } else if (wcscmp(argv[at], L"--act") == 0 && at + 2 < argc) {
      if (!acts.Choose(argv[at + 1], _wtoi(argv[at + 2]))) return 2;
      // The user lets go after a moment: the program waits for that, a
      // while longer than the moment.
      options.wait = InUseWait{6 * CUserActs::kMomentMs, 50, 400};
      acts.Attach(fs);
      at += 3;
    } else {
      return 2;
    }
  }
  KillingView view(false, false, TransactionEventKind::FileMoved, 0);
  // The run's own lines, beside its record.
  ::DeleteFileW((record + L".log").c_str());
  view.LogTo(record + L".log");
  if (argc == at + 2 && wcscmp(argv[at], L"--recover") == 0) {
    g_install = HoldFolder(argv[at + 1]);
    options.recoveryProgram = RecoveryProgram(g_install.path);
    acts.Watch(g_install.path);
    return ExitCodeOf(RunRecoveryJob(g_install.handle.Get(), g_install.path, view, options));
  }
  if (argc != at + 2) return 2;
  const UpdateRequest request = RequestFor(argv[at], argv[at + 1]);
  options.recoveryProgram = RecoveryProgram(request.installDir);
  acts.Watch(request.installDir);
  MainProgramNotice notice;
  CPackageFile package;
  DWORD error = ERROR_SUCCESS;
  package.Open(request.packagePath, error);
  return ExitCodeOf(RunUpdateJob(request, notice, package, view, options));
}

// As TavroUpdate.exe --recover: its own folder, the start naming itself.
int RecoverOwnFolder() {
  UniqueHandle folder;
  std::wstring folderPath, programPath;
  DWORD error = ERROR_SUCCESS;
  if (!OpenOwnFolder(folder, folderPath, programPath, error)) return 2;
  KillingView view(false, false, TransactionEventKind::FileMoved, 0);
  UpdateOptions options;
  options.recoveryProgram = programPath;
  return ExitCodeOf(RunRecoveryJob(folder.Get(), folderPath, view, options));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 4 && wcscmp(argv[1], L"--steps") == 0) return RunWithSteps(argc, argv);
  if (argc == 2 && wcscmp(argv[1], L"--recover") == 0) return RecoverOwnFolder();
  if (argc != 5) return 2;
  const UpdateRequest request = RequestFor(argv[1], argv[2]);
  const std::wstring moment = argv[3];
  const TransactionEventKind at =
      moment == L"committed" ? TransactionEventKind::Committed : TransactionEventKind::FileMoved;
  KillingView view(moment != L"none", moment == L"staged", at, _wtoi64(argv[4]));
  // As the program does: Windows runs the install folder's updater to
  // recover while the commit is under way.
  UpdateOptions options;
  options.recoveryProgram = request.installDir + L"TavroUpdate.exe";
  MainProgramNotice notice;
  CPackageFile package;
  DWORD error = ERROR_SUCCESS;
  package.Open(request.packagePath, error);
  return ExitCodeOf(RunUpdateJob(request, notice, package, view, options));
}
