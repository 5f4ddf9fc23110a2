// Runs the update job, or a recovery, in a process of its own and ends that
// process at a chosen moment, as Task Manager, a forced log-off, a confirmed
// shutdown or a power cut would end the updater:
//
//   update_job_runner <package> <main exe path> <moment> <n>
//       moment: "staged" (the n-th item staged), "moved" (the n-th file moved
//       into place), "committed" (the commit on the disk, before the package
//       is deleted) or "none" (run to the end).
//
//   update_job_runner --steps <k> <record> <package> <main exe path>
//   update_job_runner --steps <k> <record> --recover <install folder>
//       The update (or the recovery) with its changes to the disk counted:
//       it ends right after the k-th (0: it runs to the end), and each one
//       is written to the file record as it runs. One item at a time, and a
//       file in use is not waited for: the steps come in one order.
//
// Exit code 99 when ended at the moment, else the job's own.
#include <windows.h>

#include <cwchar>
#include <string>

#include "job/UpdateJob.h"
#include "tests/support/SteppedFileSystem.h"

namespace {

constexpr UINT kKilledExitCode = 99;
static_assert(kKilledExitCode == CSteppedFileSystem::kStoppedExitCode, "one exit code for a run that was ended");

class KillingView : public IUpdateView {
 public:
  // Kills at the n-th item staged, or at the n-th transaction event of kind
  // at; never when not active.
  KillingView(bool active, bool staged, TransactionEventKind at, ULONGLONG n)
      : m_active(active), m_staged(staged), m_at(at), m_n(n) {}

  void SetProgressRange(WORD) override {}
  void SetProgressPos(int) override {}
  void SetStatusText(const wchar_t*) override {}
  void ShowFailure(const wchar_t*) override {}
  void Note(const UpdateEvent& event) override {
    if (m_staged && event.kind == UpdateEventKind::ItemStaged) Count();
  }
  void Note(const TransactionEvent& event) override {
    if (!m_staged && event.kind == m_at) Count();
  }

 private:
  void Count() {
    if (m_active && ++m_seen >= m_n) ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
  }

  bool m_active;
  bool m_staged;
  TransactionEventKind m_at;
  ULONGLONG m_n;
  ULONGLONG m_seen = 0;
};

UpdateRequest RequestFor(const std::wstring& package, const std::wstring& mainExe) {
  UpdateRequest request;
  request.packagePath = package;
  request.mainExePath = mainExe;
  request.installDir = mainExe.substr(0, mainExe.find_last_of(L'\\') + 1);
  return request;
}

int RunWithSteps(int argc, wchar_t** argv) {
  CSteppedFileSystem fs;
  fs.StopAfter(_wtoi(argv[2]));
  fs.RecordTo(argv[3]);
  ::DeleteFileW(argv[3]);
  UpdateOptions options;
  options.fileSystem = &fs;
  options.itemWorkers = 0;
  options.wait.budgetMs = 0;
  KillingView view(false, false, TransactionEventKind::FileMoved, 0);
  if (argc == 6 && wcscmp(argv[4], L"--recover") == 0) {
    std::wstring folder = argv[5];
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return ExitCodeOf(RunRecoveryJob(folder, view, options));
  }
  if (argc != 6) return 2;
  const UpdateRequest request = RequestFor(argv[4], argv[5]);
  MainProgramNotice notice;
  CPackageFile package;
  DWORD error = ERROR_SUCCESS;
  package.Open(request.packagePath, error);
  return ExitCodeOf(RunUpdateJob(request, notice, package, view, options));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 4 && wcscmp(argv[1], L"--steps") == 0) return RunWithSteps(argc, argv);
  if (argc != 5) return 2;
  const UpdateRequest request = RequestFor(argv[1], argv[2]);
  const std::wstring moment = argv[3];
  const TransactionEventKind at =
      moment == L"committed" ? TransactionEventKind::Committed : TransactionEventKind::FileMoved;
  KillingView view(moment != L"none", moment == L"staged", at, _wtoi64(argv[4]));
  // As the program does: Windows runs the install folder's updater to
  // recover while the commit is under way.
  UpdateOptions options;
  options.recoveryCommand = L"\"" + request.installDir + L"TavroUpdate.exe\" --recover";
  MainProgramNotice notice;
  CPackageFile package;
  DWORD error = ERROR_SUCCESS;
  package.Open(request.packagePath, error);
  return ExitCodeOf(RunUpdateJob(request, notice, package, view, options));
}
