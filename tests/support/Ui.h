// Driving the windows of another process: finding them, reading them and
// acting on them the way a user or the system would. Everything that acts is
// posted, never sent, so a handler that opens a modal box cannot block the test.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace ui {

// Polls pred every 20 ms; TRUE as soon as it holds, FALSE after timeoutMs.
bool WaitUntil(const std::function<bool()>& pred, DWORD timeoutMs);

// How long a check that something does not happen watches for it ("the window
// did not close", "no box appeared"): the bound it waits for the event with,
// where a test that waited a fixed time would only have slept.
constexpr DWORD kQuietMs = 1000;

// For such a check: TRUE when pred has not held once within timeoutMs; FALSE
// as soon as it holds.
bool NeverHolds(const std::function<bool()>& pred, DWORD timeoutMs = kQuietMs);

// Which top-level windows to look for; empty fields match anything.
struct WindowQuery {
  DWORD pid = 0;
  std::wstring className;
  std::wstring caption;
  bool visibleOnly = true;
};

std::vector<HWND> FindTopLevelWindows(const WindowQuery& query);
// The first match within timeoutMs, or nullptr.
HWND WaitForWindow(const WindowQuery& query, DWORD timeoutMs);
// TRUE when hWnd no longer exists within timeoutMs.
bool WaitForWindowGone(HWND hWnd, DWORD timeoutMs);

// Every descendant window, in Z order of each level (for dialogs: template order).
std::vector<HWND> ChildControls(HWND parent);
std::wstring ClassName(HWND hWnd);
// The window's text through WM_GETTEXT (works for controls of other processes).
std::wstring WindowText(HWND hWnd);
// Text of control id of dialog; empty when there is no such control.
std::wstring ControlText(HWND dialog, int id);
bool WaitForControlText(HWND dialog, int id, const std::wstring& expected, DWORD timeoutMs);
DWORD Style(HWND hWnd);
DWORD ExStyle(HWND hWnd);

// Message boxes: a dialog (#32770) whose text is the static control 0xFFFF.
bool IsMessageBox(HWND hWnd);
HWND FindMessageBox(DWORD pid);
HWND WaitForMessageBox(DWORD pid, DWORD timeoutMs);
std::wstring MessageBoxText(HWND box);
std::wstring MessageBoxCaption(HWND box);
// TRUE when the box shows an icon (a visible SS_ICON static).
bool MessageBoxHasIcon(HWND box);
// The box's OK command, as a click on its OK button would give.
bool PressOk(HWND box);

// Posts BM_CLICK to the button: the button itself then reports the click.
bool ClickButton(HWND dialog, int id);
// Posts WM_COMMAND (id, BN_CLICKED) to the window.
bool PostCommand(HWND hWnd, int id);
bool PostClose(HWND hWnd);
bool PostSysCommand(HWND hWnd, WPARAM command);

// The window that has the keyboard focus in hWnd's thread (hWnd when none).
HWND FocusWindow(HWND hWnd);
// Key down and up posted to the focus window of hWnd's thread, with the
// lParam a real key stroke carries.
bool PostKey(HWND hWnd, UINT vk);
// The same as a system key (Alt held), e.g. PostSysKey(w, VK_F4) for Alt+F4.
bool PostSysKey(HWND hWnd, UINT vk);

}  // namespace ui
