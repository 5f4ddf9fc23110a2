// A small wide string with the members our programs use. Indexes and lengths
// are in UTF-16 units; out-of-range arguments are clamped, and a character read
// out of range is L'\0': nothing is undefined and nothing throws.
#pragma once

#include <windows.h>

#include <string>

class CString {
 public:
  CString() = default;
  CString(const wchar_t* psz);  // NOLINT: implicit, like the framework's string
  CString(const wchar_t* pch, int nLength);
  CString(const std::wstring& s) : m_str(s) {}  // NOLINT

  int GetLength() const { return static_cast<int>(m_str.size()); }
  bool IsEmpty() const { return m_str.empty(); }
  wchar_t operator[](int i) const;

  operator LPCWSTR() const { return m_str.c_str(); }  // NOLINT
  const std::wstring& Str() const { return m_str; }

  // White space (iswspace) removed from both ends.
  CString& Trim();

  CString Left(int nCount) const;
  CString Mid(int iFirst) const;

  // Index of the first occurrence at or after iStart, or -1.
  int Find(wchar_t ch, int iStart = 0) const;
  // Index of the last occurrence, or -1.
  int ReverseFind(wchar_t ch) const;

  // Loads string table entry nID from the application's resources. FALSE when
  // it does not exist (the string is then empty).
  BOOL LoadString(UINT nID);

 private:
  std::wstring m_str;
};
