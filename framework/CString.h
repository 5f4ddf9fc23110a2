// A small wide string with the members our programs use: it holds the
// application's texts and names and loads string table entries.
#pragma once

#include <windows.h>

#include <string>

class CString {
 public:
  CString() = default;
  CString(const wchar_t* psz);                  // NOLINT: implicit, like the framework's string
  CString(const std::wstring& s) : m_str(s) {}  // NOLINT

  bool IsEmpty() const { return m_str.empty(); }

  operator LPCWSTR() const { return m_str.c_str(); }  // NOLINT
  const std::wstring& Str() const { return m_str; }

  // Loads string table entry nID from the application's resources. FALSE when
  // it does not exist (the string is then empty).
  BOOL LoadString(UINT nID);

 private:
  std::wstring m_str;
};
