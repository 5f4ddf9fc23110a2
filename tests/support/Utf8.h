// Texts as UTF-8 bytes and back: what a test, a stand-in or a driver writes to
// a file or a pipe, and reads from one. Header only, so that the stand-ins,
// which are built without the test-support library, take it too.
#pragma once

#include <windows.h>

#include <string>

// UTF-16 as UTF-8; unpaired surrogates become U+FFFD.
inline std::string ToUtf8(const std::wstring& text) {
  const int length = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, &bytes[0], n, nullptr, nullptr);
  return bytes;
}

// UTF-8 as UTF-16; invalid bytes become U+FFFD.
inline std::wstring FromUtf8(const std::string& bytes) {
  const int length = static_cast<int>(bytes.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, nullptr, 0);
  std::wstring text(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, &text[0], n);
  return text;
}
