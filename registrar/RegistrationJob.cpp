#include "RegistrationJob.h"

#include <utility>

#include "RegistrationTexts.h"
#include "resource.h"

namespace {

// How long a text may wait for the window's thread to take it. The thread
// pumps messages all the time, so this only matters when it has stopped.
constexpr UINT kSendTimeoutMs = 5000;

}  // namespace

CRegistrationJob::CRegistrationJob(HWND hWnd, std::wstring command, std::wstring proxyPath, BOOL bChinese)
    : m_hWnd(hWnd), m_strCommand(std::move(command)), m_strProxyPath(std::move(proxyPath)), m_bChinese(bChinese) {}

HWND CRegistrationJob::LiveWindow() const {
  HWND hWnd = m_hWnd.load();
  return hWnd != nullptr && ::IsWindow(hWnd) ? hWnd : nullptr;
}

HWND CRegistrationJob::FindStatusLine() const {
  HWND hWnd = LiveWindow();
  return hWnd != nullptr ? ::GetDlgItem(hWnd, IDC_REGISTER_STATUS) : nullptr;
}

void CRegistrationJob::ShowVerdict(HWND hStatusLine, RegistrationVerdict verdict) {
  m_nVerdict.store(verdict);
  LPCWSTR text = RegistrationText(verdict == kVerdictSuccess ? kTextSuccess : kTextFailure, m_bChinese);
  if (LiveWindow() == nullptr) return;
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(hStatusLine, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), SMTO_NORMAL | SMTO_ABORTIFHUNG,
                        kSendTimeoutMs, &result);
}

void CRegistrationJob::BringWindowToFront() const {
  if (HWND hWnd = LiveWindow(); hWnd != nullptr) ::SetForegroundWindow(hWnd);
}
