#include "framework/CString.h"

#include "framework/CWinApp.h"

CString::CString(const wchar_t* psz) : m_str(psz != nullptr ? psz : L"") {}

BOOL CString::LoadString(UINT nID) {
  // With a zero buffer size the loader hands back a pointer to the resource
  // text itself, so the string's true length is known and nothing is cut off.
  const wchar_t* text = nullptr;
  int n = ::LoadStringW(AfxGetResourceHandle(), nID, reinterpret_cast<LPWSTR>(&text), 0);
  if (n <= 0 || text == nullptr) {
    m_str.clear();
    return FALSE;
  }
  m_str.assign(text, static_cast<size_t>(n));
  return TRUE;
}
