// Stand-in for the desktop's shell, Explorer, which the tests' Wine desktop
// lacks: there GetShellWindow gives nothing, and the updater would find no
// user to start Tavro as after an update. Explorer runs unelevated under
// UAC, with the token linked to the administrator's full one; so does this
// stand-in.
//
//   DesktopShell.exe --start
//       Starts the shell (--run) with the unelevated token linked to its own,
//       and ends once the desktop's shell window is the shell's: 0, or 1
//       when it never is. A desktop that has a shell window keeps it (0).
//   DesktopShell.exe --run
//       The shell: a window of its own made the desktop's shell window,
//       until it is closed.
//   DesktopShell.exe --stop
//       Closes the desktop's shell window when it is this stand-in's, and
//       waits for its process to end.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/Handles.h"

namespace {

constexpr wchar_t kClassName[] = L"TavroStandinShell";
constexpr DWORD kWaitMs = 20000;

// user32's SetShellWindow: how Explorer makes its desktop window the
// shell's. It is not in the headers.
using SetShellWindowFn = BOOL(WINAPI*)(HWND);

DWORD ProcessOf(HWND window) {
  DWORD process = 0;
  if (window != nullptr) ::GetWindowThreadProcessId(window, &process);
  return process;
}

bool IsOurs(HWND window) {
  wchar_t name[64] = {};
  return window != nullptr && ::GetClassNameW(window, name, 64) > 0 && lstrcmpW(name, kClassName) == 0;
}

LRESULT CALLBACK ShellWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int Run() {
  const auto setShellWindow = reinterpret_cast<SetShellWindowFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetShellWindow")));
  WNDCLASSW wc = {};
  wc.lpfnWndProc = ShellWndProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  ::RegisterClassW(&wc);
  const HWND window =
      ::CreateWindowW(kClassName, L"Desktop shell", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
  if (window == nullptr || setShellWindow == nullptr || !setShellWindow(window)) return 3;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  return 0;
}

int Start() {
  if (::GetShellWindow() != nullptr) {
    std::printf("desktop shell: the desktop has one, process %lu\n", ProcessOf(::GetShellWindow()));
    return 0;
  }
  HANDLE opened = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) return 1;
  UniqueHandle own(opened);
  TOKEN_LINKED_TOKEN linked = {};
  DWORD size = 0;
  if (!::GetTokenInformation(own.Get(), TokenLinkedToken, &linked, sizeof(linked), &size)) {
    std::printf("desktop shell: this token has no unelevated one linked to it (error %lu)\n", ::GetLastError());
    return 1;
  }
  UniqueHandle limited(linked.LinkedToken);
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(limited.Get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary))
    return 1;
  UniqueHandle token(primary);

  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --run";
  // Its standard handles are none of ours: it outlives this process, and
  // whoever reads our output would wait for it.
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessAsUserW(token.Get(), self, &command[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                              nullptr, &startup, &started)) {
    std::printf("desktop shell: not started (error %lu)\n", ::GetLastError());
    return 1;
  }
  UniqueHandle thread(started.hThread), process(started.hProcess);
  for (DWORD waited = 0; waited < kWaitMs; waited += 50) {
    if (ProcessOf(::GetShellWindow()) == started.dwProcessId) {
      std::printf("desktop shell: process %lu\n", started.dwProcessId);
      return 0;
    }
    if (::WaitForSingleObject(process.Get(), 50) == WAIT_OBJECT_0) break;
  }
  std::printf("desktop shell: its window never became the desktop's shell window\n");
  return 1;
}

int Stop() {
  const HWND window = ::GetShellWindow();
  if (!IsOurs(window)) return 0;
  UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, ProcessOf(window)));
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  return !process || ::WaitForSingleObject(process.Get(), kWaitMs) == WAIT_OBJECT_0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && lstrcmpW(argv[1], L"--start") == 0) return Start();
  if (argc == 2 && lstrcmpW(argv[1], L"--run") == 0) return Run();
  if (argc == 2 && lstrcmpW(argv[1], L"--stop") == 0) return Stop();
  return 2;
}
