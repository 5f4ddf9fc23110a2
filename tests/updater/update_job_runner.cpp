// Runs the update job in a process of its own and kills that process at a
// chosen moment, as Task Manager, a forced log-off or a confirmed shutdown
// would end the updater:
//
//   update_job_runner <package> <main exe path> <moment> <n>
//
// moment: "staged" (the n-th item staged), "moved" (the n-th file moved into
// place), "committed" (the commit on the disk, before the package is
// deleted) or "none" (run to the end). Exit code 99 when killed, else the
// job's own.
#include <windows.h>

#include <cwchar>

#include "UpdateJob.h"

namespace {

constexpr UINT kKilledExitCode = 99;

class KillingView : public IUpdateView {
 public:
  KillingView(bool active, UpdateEventKind at, ULONGLONG n) : m_active(active), m_at(at), m_n(n) {}

  void SetProgressRange(WORD) override {}
  void SetProgressPos(int) override {}
  void SetStatusText(const wchar_t*) override {}
  void ShowFailure(const wchar_t*) override {}
  void Note(const UpdateEvent& event) override {
    if (m_active && event.kind == m_at && ++m_seen >= m_n) ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
  }

 private:
  bool m_active;
  UpdateEventKind m_at;
  ULONGLONG m_n;
  ULONGLONG m_seen = 0;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  UpdateRequest request;
  request.packagePath = argv[1];
  request.mainExePath = argv[2];
  request.installDir = request.mainExePath.substr(0, request.mainExePath.find_last_of(L'\\') + 1);
  const std::wstring moment = argv[3];
  UpdateEventKind at = UpdateEventKind::ItemStaged;
  if (moment == L"staged") at = UpdateEventKind::ItemStaged;
  if (moment == L"moved") at = UpdateEventKind::FileMoved;
  if (moment == L"committed") at = UpdateEventKind::Committed;
  KillingView view(moment != L"none", at, _wtoi64(argv[4]));
  MainProgramNotice notice;
  CPackageFile package;
  DWORD error = ERROR_SUCCESS;
  package.Open(request.packagePath, error);
  return ExitCodeOf(RunUpdateJob(request, notice, package, view));
}
