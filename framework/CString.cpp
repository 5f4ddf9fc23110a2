#include "framework/CString.h"

#include <cwctype>
#include <stdio.h>
#include <vector>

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

CString& CString::operator=(const wchar_t* psz) {
  m_str = psz != nullptr ? psz : L"";
  return *this;
}

CString& CString::operator+=(const CString& s) {
  m_str += s.m_str;
  return *this;
}

CString& CString::operator+=(const wchar_t* psz) {
  if (psz != nullptr) m_str += psz;
  return *this;
}

CString& CString::operator+=(wchar_t ch) {
  m_str += ch;
  return *this;
}

void CString::Format(LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatV(pszFormat, args);
  va_end(args);
}

void CString::FormatV(LPCWSTR pszFormat, va_list args) {
  // Built in a buffer of its own: an argument may be this very string.
  std::wstring result;
  if (pszFormat != nullptr) {
    va_list counting;
    va_copy(counting, args);
    int needed = _vscwprintf(pszFormat, counting);
    va_end(counting);
    if (needed > 0) {
      std::vector<wchar_t> buffer(static_cast<size_t>(needed) + 1);
      int written = _vsnwprintf(buffer.data(), buffer.size(), pszFormat, args);
      if (written == needed) result.assign(buffer.data(), static_cast<size_t>(written));
    }
  }
  m_str.swap(result);
}

void CString::AppendFormat(LPCWSTR pszFormat, ...) {
  CString tail;
  va_list args;
  va_start(args, pszFormat);
  tail.FormatV(pszFormat, args);
  va_end(args);
  m_str += tail.m_str;
}

CString& CString::Trim() { return TrimRight().TrimLeft(); }

CString& CString::TrimLeft() {
  size_t i = 0;
  while (i < m_str.size() && std::iswspace(m_str[i])) ++i;
  m_str.erase(0, i);
  return *this;
}

CString& CString::TrimRight() {
  size_t n = m_str.size();
  while (n > 0 && std::iswspace(m_str[n - 1])) --n;
  m_str.resize(n);
  return *this;
}

CString CString::Left(int nCount) const { return CString(m_str.substr(0, Clamp(nCount, m_str.size()))); }

CString CString::Mid(int iFirst) const { return CString(m_str.substr(Clamp(iFirst, m_str.size()))); }

CString CString::Mid(int iFirst, int nCount) const {
  size_t first = Clamp(iFirst, m_str.size());
  return CString(m_str.substr(first, Clamp(nCount, m_str.size() - first)));
}

CString CString::Right(int nCount) const {
  size_t n = Clamp(nCount, m_str.size());
  return CString(m_str.substr(m_str.size() - n));
}

int CString::Find(wchar_t ch, int iStart) const {
  if (iStart < 0) iStart = 0;
  return ToIndex(m_str.find(ch, static_cast<size_t>(iStart)));
}

int CString::Find(LPCWSTR pszSub, int iStart) const {
  if (pszSub == nullptr || iStart < 0 || static_cast<size_t>(iStart) > m_str.size()) return -1;
  return ToIndex(m_str.find(pszSub, static_cast<size_t>(iStart)));
}

int CString::ReverseFind(wchar_t ch) const { return ToIndex(m_str.rfind(ch)); }

int CString::Replace(wchar_t chOld, wchar_t chNew) {
  int count = 0;
  for (wchar_t& c : m_str) {
    if (c == chOld) {
      c = chNew;
      ++count;
    }
  }
  return count;
}

int CString::Replace(LPCWSTR pszOld, LPCWSTR pszNew) {
  if (pszOld == nullptr || *pszOld == L'\0') return 0;
  const std::wstring from(pszOld);
  const std::wstring to(pszNew != nullptr ? pszNew : L"");
  std::wstring result;
  int count = 0;
  size_t pos = 0;
  for (size_t hit; (hit = m_str.find(from, pos)) != std::wstring::npos; pos = hit + from.size()) {
    result.append(m_str, pos, hit - pos).append(to);
    ++count;
  }
  if (count > 0) {
    result.append(m_str, pos, std::wstring::npos);
    m_str.swap(result);
  }
  return count;
}

int CString::Compare(LPCWSTR psz) const { return m_str.compare(psz != nullptr ? psz : L""); }

int CString::CompareNoCase(LPCWSTR psz) const {
  if (psz == nullptr) psz = L"";
  int r = ::CompareStringOrdinal(m_str.c_str(), static_cast<int>(m_str.size()), psz, -1, TRUE);
  return r == 0 ? Compare(psz) : r - CSTR_EQUAL;
}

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

CString operator+(const CString& a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}
CString operator+(const CString& a, const wchar_t* b) {
  CString r(a);
  r += b;
  return r;
}
CString operator+(const wchar_t* a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}
CString operator+(const CString& a, wchar_t b) {
  CString r(a);
  r += b;
  return r;
}
bool operator==(const CString& a, const CString& b) { return a.Str() == b.Str(); }
bool operator==(const CString& a, const wchar_t* b) { return a.Compare(b) == 0; }
bool operator==(const wchar_t* a, const CString& b) { return b.Compare(a) == 0; }
bool operator!=(const CString& a, const CString& b) { return !(a == b); }
bool operator!=(const CString& a, const wchar_t* b) { return !(a == b); }
bool operator!=(const wchar_t* a, const CString& b) { return !(a == b); }
