#include "framework/CString.h"

#include <cwctype>

#include "framework/CWinApp.h"

namespace {

// Clamps a caller's index or count into [0, limit].
size_t Clamp(int value, size_t limit) {
  if (value < 0) return 0;
  size_t v = static_cast<size_t>(value);
  return v > limit ? limit : v;
}

int ToIndex(size_t pos) { return pos == std::wstring::npos ? -1 : static_cast<int>(pos); }

}  // namespace

CString::CString(const wchar_t* psz) : m_str(psz != nullptr ? psz : L"") {}

CString::CString(const wchar_t* pch, int nLength) {
  if (pch != nullptr && nLength > 0) m_str.assign(pch, static_cast<size_t>(nLength));
}

wchar_t CString::operator[](int i) const {
  if (i < 0 || static_cast<size_t>(i) >= m_str.size()) return L'\0';
  return m_str[static_cast<size_t>(i)];
}

CString& CString::Trim() {
  size_t n = m_str.size();
  while (n > 0 && std::iswspace(m_str[n - 1])) --n;
  m_str.resize(n);
  size_t i = 0;
  while (i < m_str.size() && std::iswspace(m_str[i])) ++i;
  m_str.erase(0, i);
  return *this;
}

CString CString::Left(int nCount) const { return CString(m_str.substr(0, Clamp(nCount, m_str.size()))); }

CString CString::Mid(int iFirst) const { return CString(m_str.substr(Clamp(iFirst, m_str.size()))); }

int CString::Find(wchar_t ch, int iStart) const {
  if (iStart < 0) iStart = 0;
  return ToIndex(m_str.find(ch, static_cast<size_t>(iStart)));
}

int CString::ReverseFind(wchar_t ch) const { return ToIndex(m_str.rfind(ch)); }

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
