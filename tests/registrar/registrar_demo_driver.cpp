// Drives TavroRegister for the demonstration script:
//
//   registrar_demo_driver run <TavroRegister.exe>
//       Starts the registrar in the current directory, waits until its window
//       shows the verdict and prints three lines: the window's place on the
//       screen (WxH+X+Y), the component line and the status line. The
//       registrar keeps running.
//   registrar_demo_driver close
//       Presses OK in the registrar's window and waits for it to close.
//
// Exit code 0 when all went as described, else 1.
#include <windows.h>

#include <string>

#include "RegistrationTexts.h"
#include "resource.h"
#include "base/Handles.h"
#include "base/PathText.h"
#include "tests/support/Ui.h"

namespace {

constexpr DWORD kWindowMs = 20000;
constexpr DWORD kVerdictMs = 60000;

void PrintLine(const std::wstring& line) {
  const std::string utf8 = WideToUtf8(line + L"\n");
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

HWND RegistrarWindow(DWORD pid) {
  ui::WindowQuery query;
  query.pid = pid;
  query.className = L"#32770";
  query.caption = L"TavroRegister";
  return ui::WaitForWindow(query, kWindowMs);
}

int Run(const std::wstring& registrar) {
  std::wstring commandLine = L"\"" + registrar + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(registrar.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    PrintLine(L"cannot start " + registrar);
    return 1;
  }
  UniqueHandle(info.hThread).Reset();
  UniqueHandle(info.hProcess).Reset();
  HWND window = RegistrarWindow(info.dwProcessId);
  if (window == nullptr) {
    PrintLine(L"no window");
    return 1;
  }
  const BOOL chinese = IsChineseCodePage(::GetOEMCP());
  const std::wstring pleaseWait = RegistrationText(RegistrationTextId::PleaseWait, chinese);
  ui::WaitUntil([&] { return ui::ControlText(window, IDC_REGISTER_STATUS) != pleaseWait; }, kVerdictMs);
  ::Sleep(300);  // let the window paint the last text before it is pictured
  RECT rect = {};
  ::GetWindowRect(window, &rect);
  PrintLine(std::to_wstring(rect.right - rect.left) + L"x" + std::to_wstring(rect.bottom - rect.top) + L"+" +
            std::to_wstring(rect.left) + L"+" + std::to_wstring(rect.top));
  PrintLine(ui::ControlText(window, IDC_REGISTER_COMPONENT));
  PrintLine(ui::ControlText(window, IDC_REGISTER_STATUS));
  return 0;
}

int Close() {
  HWND window = RegistrarWindow(0);
  if (window == nullptr || !ui::ClickButton(window, IDC_REGISTER_OK)) return 1;
  return ui::WaitForWindowGone(window, kWindowMs) ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"run") return Run(argv[2]);
  if (argc == 2 && std::wstring(argv[1]) == L"close") return Close();
  PrintLine(L"usage: registrar_demo_driver run <TavroRegister.exe> | close");
  return 1;
}
