/*
 * Finds windows by polling, reads their texts with time-limited messages and acts on them with
 * posted ones. The waits all go through WaitUntil, and the searches through FindTopLevelWindows,
 * whose callback filters each window; the message box helpers narrow that search to dialogs with a
 * text control. Since posting returns before the target has reacted, a caller follows an act with
 * one of the waits to see its effect. No state is kept between calls.
 */
#include "tests/support/Ui.h"

namespace ui {

namespace {

// Bounds each message separately; WindowText sends two, so a slow window can hold it for about 10
// s.
constexpr UINT kSendTimeoutMs = 5000;
// The id MessageBox gives the static control that holds its text.
constexpr int kMessageBoxTextId = 0xFFFF;

// EnumWindows passes its callback a single LPARAM, so the query and the result list travel
// together; both belong to the caller and outlive the enumeration.
struct FindState {
  const WindowQuery* query;
  std::vector<HWND>* found;
};

// Returns TRUE for rejected windows too, since FALSE would end the enumeration. The caption is
// compared last because reading it sends messages to the window and may wait.
BOOL CALLBACK CollectTopLevel(HWND hWnd, LPARAM lParam) {
  auto* state = reinterpret_cast<FindState*>(lParam);
  const WindowQuery& q = *state->query;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hWnd, &pid);
  if (q.pid != 0 && pid != q.pid) return TRUE;
  if (q.visibleOnly && !::IsWindowVisible(hWnd)) return TRUE;
  if (!q.className.empty() && ClassName(hWnd) != q.className) return TRUE;
  if (!q.caption.empty() && WindowText(hWnd) != q.caption) return TRUE;
  state->found->push_back(hWnd);
  return TRUE;
}

BOOL CALLBACK CollectChild(HWND hWnd, LPARAM lParam) {
  reinterpret_cast<std::vector<HWND>*>(lParam)->push_back(hWnd);
  return TRUE;
}

// The lParam of a key message: a repeat count of 1, the scan code in bits
// 16-23, Alt held in bit 29, and for a key going up the previous state and
// the transition in bits 30 and 31, both set.
LPARAM KeyLParam(UINT vk, bool up, bool alt) {
  // For Esc, scan code 1, key down gives 0x00010001 and key up 0xC0010001.
  UINT scan = ::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
  LPARAM l = 1 | (static_cast<LPARAM>(scan & 0xFF) << 16);
  if (alt) l |= LPARAM{1} << 29;
  if (up) l |= (LPARAM{1} << 30) | (LPARAM{1} << 31);
  return l;
}

bool PostKeyStroke(HWND hWnd, UINT vk, bool alt) {
  // Looked up once, so that down and up reach the same window even if the first moves the focus.
  HWND target = FocusWindow(hWnd);
  UINT down = alt ? WM_SYSKEYDOWN : WM_KEYDOWN;
  UINT up = alt ? WM_SYSKEYUP : WM_KEYUP;
  return ::PostMessageW(target, down, vk, KeyLParam(vk, false, alt)) &&
         ::PostMessageW(target, up, vk, KeyLParam(vk, true, alt));
}

}  // namespace

// pred is tried before the timeout is checked, so it runs at least once even with a timeout of 0.
// The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
bool WaitUntil(const std::function<bool()>& pred, DWORD timeoutMs) {
  DWORD start = ::GetTickCount();
  for (;;) {
    if (pred()) return true;
    if (::GetTickCount() - start >= timeoutMs) return false;
    ::Sleep(20);
  }
}

bool NeverHolds(const std::function<bool()>& pred, DWORD timeoutMs) { return !WaitUntil(pred, timeoutMs); }

std::vector<HWND> FindTopLevelWindows(const WindowQuery& query) {
  std::vector<HWND> found;
  FindState state{&query, &found};
  ::EnumWindows(&CollectTopLevel, reinterpret_cast<LPARAM>(&state));
  return found;
}

HWND WaitForWindow(const WindowQuery& query, DWORD timeoutMs) {
  HWND result = nullptr;
  WaitUntil(
      [&] {
        std::vector<HWND> found = FindTopLevelWindows(query);
        if (!found.empty()) result = found.front();
        return result != nullptr;
      },
      timeoutMs);
  return result;
}

bool WaitForWindowGone(HWND hWnd, DWORD timeoutMs) {
  return WaitUntil([&] { return !::IsWindow(hWnd); }, timeoutMs);
}

std::vector<HWND> ChildControls(HWND parent) {
  std::vector<HWND> children;
  ::EnumChildWindows(parent, &CollectChild, reinterpret_cast<LPARAM>(&children));
  return children;
}

std::wstring ClassName(HWND hWnd) {
  wchar_t name[256] = {};
  int n = ::GetClassNameW(hWnd, name, 256);
  return std::wstring(name, n > 0 ? static_cast<size_t>(n) : 0);
}

std::wstring WindowText(HWND hWnd) {
  DWORD_PTR length = 0;
  if (!::SendMessageTimeoutW(hWnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &length)) {
    return std::wstring();
  }
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!::SendMessageTimeoutW(hWnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG,
                             kSendTimeoutMs, &copied)) {
    return std::wstring();
  }
  // The text can change between the two messages, so the count is held to the buffer less its
  // terminator: for length 7 the buffer has 8 units, and a count of 8 or more is cut to 7.
  text.resize(copied < text.size() ? static_cast<size_t>(copied) : text.size() - 1);
  return text;
}

std::wstring ControlText(HWND dialog, int id) {
  HWND control = ::GetDlgItem(dialog, id);
  return control != nullptr ? WindowText(control) : std::wstring();
}

bool WaitForControlText(HWND dialog, int id, const std::wstring& expected, DWORD timeoutMs) {
  return WaitUntil([&] { return ControlText(dialog, id) == expected; }, timeoutMs);
}

DWORD Style(HWND hWnd) { return static_cast<DWORD>(::GetWindowLongPtrW(hWnd, GWL_STYLE)); }

DWORD ExStyle(HWND hWnd) { return static_cast<DWORD>(::GetWindowLongPtrW(hWnd, GWL_EXSTYLE)); }

bool IsMessageBox(HWND hWnd) {
  // Other dialogs share this class, so the text control must be there too.
  return ClassName(hWnd) == L"#32770" && ::GetDlgItem(hWnd, kMessageBoxTextId) != nullptr;
}

HWND FindMessageBox(DWORD pid) {
  WindowQuery query;
  query.pid = pid;
  query.className = L"#32770";
  for (HWND hWnd : FindTopLevelWindows(query)) {
    if (IsMessageBox(hWnd)) return hWnd;
  }
  return nullptr;
}

HWND WaitForMessageBox(DWORD pid, DWORD timeoutMs) {
  HWND box = nullptr;
  WaitUntil([&] { return (box = FindMessageBox(pid)) != nullptr; }, timeoutMs);
  return box;
}

std::wstring MessageBoxText(HWND box) { return ControlText(box, kMessageBoxTextId); }

std::wstring MessageBoxCaption(HWND box) { return WindowText(box); }

bool MessageBoxHasIcon(HWND box) {
  for (HWND child : ChildControls(box)) {
    // SS_ICON is one value of the type field, not a flag, so the other style bits are masked off
    // first.
    if (ClassName(child) == L"Static" && (Style(child) & SS_TYPEMASK) == SS_ICON && ::IsWindowVisible(child)) {
      return true;
    }
  }
  return false;
}

bool PressOk(HWND box) {
  HWND button = ::GetDlgItem(box, IDOK);
  return ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

bool ClickButton(HWND dialog, int id) {
  HWND button = ::GetDlgItem(dialog, id);
  return button != nullptr && ::PostMessageW(button, BM_CLICK, 0, 0);
}

bool PostCommand(HWND hWnd, int id) {
  // A missing control does not stop the post; lParam is then 0, as for a menu command.
  HWND control = ::GetDlgItem(hWnd, id);
  return ::PostMessageW(hWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

bool PostClose(HWND hWnd) { return ::PostMessageW(hWnd, WM_CLOSE, 0, 0); }

bool PostSysCommand(HWND hWnd, WPARAM command) { return ::PostMessageW(hWnd, WM_SYSCOMMAND, command, 0); }

HWND FocusWindow(HWND hWnd) {
  // GetFocus sees only the calling thread's queue; GetGUIThreadInfo can read another thread's, and
  // needs cbSize set.
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  DWORD thread = ::GetWindowThreadProcessId(hWnd, nullptr);
  if (::GetGUIThreadInfo(thread, &info) && info.hwndFocus != nullptr) return info.hwndFocus;
  return hWnd;
}

bool PostKey(HWND hWnd, UINT vk) { return PostKeyStroke(hWnd, vk, false); }

bool PostSysKey(HWND hWnd, UINT vk) { return PostKeyStroke(hWnd, vk, true); }

}  // namespace ui
