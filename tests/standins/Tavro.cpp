// Stand-in for the main program, Tavro.exe, in the end-to-end tests.
//
//   Tavro.exe
//       With no arguments, as the user starts Tavro and as the updater starts
//       it again after an update: appends to record.txt in the folder above
//       its own, when there is one (the end-to-end tests keep their record
//       beside the install folder), the line
//       "restarted|<process id>|<own path>|<current directory>|<command line>",
//       and ends.
//
//   Tavro.exe --register
//       Registers the automation ProgID the way the real program does
//       (HKCR\Tavro.Interface\CLSID) and exits. The environment chooses the
//       outcome: TAVRO_STANDIN_EXIT (exit code, default 0), TAVRO_STANDIN_SKIP_PROGID
//       (set: write nothing), TAVRO_STANDIN_SLEEP_MS (wait first),
//       TAVRO_STANDIN_RECORD (a file that gets the command line) and
//       TAVRO_STANDIN_STARTUP (a file that gets how it was asked to show its
//       window: the STARTUPINFO flags and show state, "<dwFlags> <wShowWindow>").
//
//   Tavro.exe --update <package> <updater> <record> [options]
//       Creates its main window, starts the updater as the real program does
//       ("updater" "package" "own path" window-handle) and records in <record>
//       the updater's process id, then each WM_UPDATER_NOTIFY it receives. It
//       exits once notified. Options:
//         --hang          never answer the message
//         --main <path>   give the updater this path as its own
//         --hold <path>   hold this file open, without delete sharing, until it ends
//         --load <path>   keep this DLL loaded until it ends
//         --slow <ms>     end only this long after the notify, as a program
//                         that saves its state on the way out
//         --remove <path> delete this file once notified, as another program
//                         that takes Tavro.exe away while the update runs
//         --no-restart    give the updater "--no-restart" after the handle
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/Handles.h"
#include "base/PathText.h"

namespace {

constexpr UINT kUpdaterNotify = WM_USER + 100;
constexpr wchar_t kProgIdKey[] = L"Tavro.Interface\\CLSID";
constexpr wchar_t kClsid[] = L"{6B1F3C52-8E0D-4A3B-9C61-2F4E7A9D1B30}";

std::wstring g_record;
bool g_hang = false;
DWORD g_slowMs = 0;
std::wstring g_remove;

// Appends bytes to the file at path, or replaces what it held.
void WriteToFile(const std::wstring& path, const std::string& bytes, bool append) {
  UniqueHandle file(CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  DWORD written = 0;
  WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void AppendRecord(const std::wstring& line) {
  if (g_record.empty()) return;
  WriteToFile(g_record, WideToUtf8(line) + "\n", true);
}

std::wstring Env(const wchar_t* name) {
  wchar_t buf[512];
  DWORD n = GetEnvironmentVariableW(name, buf, 512);
  return (n > 0 && n < 512) ? std::wstring(buf, n) : std::wstring();
}

void WriteStartup(const std::wstring& path) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  GetStartupInfoW(&startup);
  WriteToFile(path, std::to_string(startup.dwFlags) + " " + std::to_string(startup.wShowWindow), false);
}

int Register(const wchar_t* commandLine) {
  g_record = Env(L"TAVRO_STANDIN_RECORD");
  AppendRecord(commandLine);
  std::wstring startup = Env(L"TAVRO_STANDIN_STARTUP");
  if (!startup.empty()) WriteStartup(startup);
  std::wstring sleepMs = Env(L"TAVRO_STANDIN_SLEEP_MS");
  if (!sleepMs.empty()) Sleep(static_cast<DWORD>(_wtoi(sleepMs.c_str())));
  if (Env(L"TAVRO_STANDIN_SKIP_PROGID").empty()) {
    HKEY created = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kProgIdKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &created, nullptr) ==
        ERROR_SUCCESS) {
      UniqueRegKey key(created);
      RegSetValueExW(key.Get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kClsid), sizeof(kClsid));
    }
  }
  std::wstring code = Env(L"TAVRO_STANDIN_EXIT");
  return code.empty() ? 0 : _wtoi(code.c_str());
}

LRESULT CALLBACK MainWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kUpdaterNotify) {
    wchar_t line[96];
    swprintf(line, 96, L"notified %llu %lld", static_cast<unsigned long long>(wp), static_cast<long long>(lp));
    AppendRecord(line);
    if (!g_remove.empty() && ::DeleteFileW(g_remove.c_str())) AppendRecord(L"removed " + g_remove);
    if (g_hang) {
      for (;;) Sleep(1000);
    }
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int Update(int argc, wchar_t** argv) {
  if (argc < 5) return 2;
  const std::wstring package = argv[2], updater = argv[3];
  g_record = argv[4];
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring mainPath = self;
  UniqueHandle held;
  HMODULE loaded = nullptr;
  std::wstring afterHandle;
  for (int i = 5; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (lstrcmpW(argv[i], L"--hang") == 0) {
      g_hang = true;
    } else if (lstrcmpW(argv[i], L"--main") == 0 && hasValue) {
      mainPath = argv[++i];
    } else if (lstrcmpW(argv[i], L"--hold") == 0 && hasValue) {
      held.Reset(CreateFileW(argv[++i], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
      if (!held) return 5;
    } else if (lstrcmpW(argv[i], L"--load") == 0 && hasValue) {
      loaded = LoadLibraryW(argv[++i]);
      if (!loaded) return 6;
    } else if (lstrcmpW(argv[i], L"--slow") == 0 && hasValue) {
      g_slowMs = static_cast<DWORD>(_wtoi(argv[++i]));
    } else if (lstrcmpW(argv[i], L"--remove") == 0 && hasValue) {
      g_remove = argv[++i];
    } else if (lstrcmpW(argv[i], L"--no-restart") == 0) {
      afterHandle = L" --no-restart";
    } else {
      return 2;
    }
  }

  WNDCLASSW wc = {};
  wc.lpfnWndProc = MainWndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TavroStandinMain";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowW(wc.lpszClassName, L"Tavro", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                            wc.hInstance, nullptr);
  if (!hwnd) return 3;

  std::wstring cmd = L"\"" + updater + L"\" \"" + package + L"\" \"" + mainPath + L"\" " +
                     std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(hwnd))) + afterHandle;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    AppendRecord(L"start failed");
    return 4;
  }
  AppendRecord(L"pid " + std::to_wstring(pi.dwProcessId));
  UniqueHandle(pi.hThread).Reset();
  UniqueHandle(pi.hProcess).Reset();

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Still running, its files open, for a while after it answered.
  if (g_slowMs > 0) {
    AppendRecord(L"ending slowly");
    Sleep(g_slowMs);
  }
  AppendRecord(L"ended");
  if (loaded) FreeLibrary(loaded);
  return 0;
}

// Started as the user starts Tavro: on record, if the test keeps one.
int Started() {
  wchar_t self[MAX_PATH], current[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH || GetCurrentDirectoryW(MAX_PATH, current) == 0) return 1;
  const std::wstring own = self;
  const size_t folder = own.find_last_of(L'\\');
  const size_t above = folder == std::wstring::npos ? folder : own.find_last_of(L'\\', folder - 1);
  if (above == std::wstring::npos) return 0;
  const std::wstring record = own.substr(0, above + 1) + L"record.txt";
  if (!IsExistingFile(record)) return 0;
  g_record = record;
  AppendRecord(L"restarted|" + std::to_wstring(GetCurrentProcessId()) + L"|" + self + L"|" + current + L"|" +
               GetCommandLineW());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 1) return Started();
  if (argc >= 2 && lstrcmpW(argv[1], L"--register") == 0) return Register(GetCommandLineW());
  if (argc >= 2 && lstrcmpW(argv[1], L"--update") == 0) return Update(argc, argv);
  return 2;
}
