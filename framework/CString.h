// A small wide string with the members our programs use. Indexes and lengths
// are in UTF-16 units; out-of-range arguments are clamped, never undefined.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>

class CString {
 public:
  CString() = default;
  CString(const wchar_t* psz);  // NOLINT: implicit, like the framework's string
  CString(const wchar_t* pch, int nLength);
  CString(const std::wstring& s) : m_str(s) {}  // NOLINT

  CString& operator=(const wchar_t* psz);

  int GetLength() const { return static_cast<int>(m_str.size()); }
  bool IsEmpty() const { return m_str.empty(); }
  void Empty() { m_str.clear(); }
  wchar_t GetAt(int i) const { return m_str.at(static_cast<size_t>(i)); }
  wchar_t operator[](int i) const { return GetAt(i); }

  operator LPCWSTR() const { return m_str.c_str(); }  // NOLINT
  LPCWSTR GetString() const { return m_str.c_str(); }
  const std::wstring& Str() const { return m_str; }

  CString& operator+=(const CString& s);
  CString& operator+=(const wchar_t* psz);
  CString& operator+=(wchar_t ch);

  // printf-style formatting with the Windows C runtime's wide rules: %s takes a
  // wide string. The result is sized first, so nothing is ever cut off. A
  // malformed format leaves the string empty.
  void Format(LPCWSTR pszFormat, ...);
  void FormatV(LPCWSTR pszFormat, va_list args);
  void AppendFormat(LPCWSTR pszFormat, ...);

  // White space (iswspace) removed from both ends, from the start, from the end.
  CString& Trim();
  CString& TrimLeft();
  CString& TrimRight();

  CString Left(int nCount) const;
  CString Mid(int iFirst) const;
  CString Mid(int iFirst, int nCount) const;
  CString Right(int nCount) const;

  // Index of the first occurrence at or after iStart, or -1.
  int Find(wchar_t ch, int iStart = 0) const;
  int Find(LPCWSTR pszSub, int iStart = 0) const;
  // Index of the last occurrence, or -1.
  int ReverseFind(wchar_t ch) const;

  // Replaces every occurrence, left to right, without rescanning replaced text.
  // Returns the number of replacements; an empty pszOld replaces nothing.
  int Replace(wchar_t chOld, wchar_t chNew);
  int Replace(LPCWSTR pszOld, LPCWSTR pszNew);

  // <0, 0, >0. CompareNoCase folds case as the file system does (ordinal,
  // with the system's upper-case table), not by locale.
  int Compare(LPCWSTR psz) const;
  int CompareNoCase(LPCWSTR psz) const;

  // Loads string table entry nID from the application's resources. FALSE when
  // it does not exist (the string is then empty).
  BOOL LoadString(UINT nID);

 private:
  std::wstring m_str;
};

CString operator+(const CString& a, const CString& b);
CString operator+(const CString& a, const wchar_t* b);
CString operator+(const wchar_t* a, const CString& b);
CString operator+(const CString& a, wchar_t b);
bool operator==(const CString& a, const CString& b);
bool operator==(const CString& a, const wchar_t* b);
bool operator==(const wchar_t* a, const CString& b);
bool operator!=(const CString& a, const CString& b);
bool operator!=(const CString& a, const wchar_t* b);
bool operator!=(const wchar_t* a, const CString& b);
