/*
 * Turns paths, names and command lines into the exact forms their callers compare, open or write.
 * The functions keep no state between calls and build on each other: names are compared through
 * IsSamePathNoCase, components are split at IsPathSeparator, and TrimWhiteSpace finishes several
 * of the text results. Failure shows only in the result, as an empty string, as false or as the
 * input handed back unchanged, depending on the function, so a caller must know which of these to
 * expect.
 */
#include "base/PathText.h"

#include <cwchar>
#include <cwctype>

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring EndingInBackslash(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

std::wstring WithBackslashes(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::wstring TrimWhiteSpace(const std::wstring& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::iswspace(text[begin])) ++begin;
  while (end > begin && std::iswspace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string WideToUtf8(const std::wstring& text) {
  // Flags 0: no WC_ERR_INVALID_CHARS, so nothing is refused, only replaced.
  const int size = static_cast<int>(text.size());
  // The first call only measures. The length is passed explicitly, so no terminator is counted in
  // the result and a null inside the text is converted like any other character. Empty text
  // measures 0, which skips the second call.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(length > 0 ? length : 0, '\0');
  if (length > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &bytes[0], length, nullptr, nullptr);
  return bytes;
}

std::wstring Utf8ToWide(const std::string& bytes) {
  const int size = static_cast<int>(bytes.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
  std::wstring text(length > 0 ? length : 0, L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, &text[0], length);
  return text;
}

bool IsSamePathNoCase(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring ForCall(const std::wstring& path, size_t limit) {
  // The limit counts the terminator: with 260, a path of 259 units passes unchanged and one of 260
  // takes the long form.
  if (path.size() < limit) return path;
  if (path.compare(0, 4, L"\\\\?\\") == 0) return path;
  // The longest path Windows takes in the "\\?\" form, terminator included.
  constexpr DWORD kLongPathUnits = 32768;
  // Windows does not resolve dots, slashes or relative parts in a path that has the long prefix,
  // so GetFullPathNameW must do it before the prefix goes on.
  std::wstring full(kLongPathUnits, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), kLongPathUnits, &full[0], nullptr);
  // When the buffer is too small the call returns the size it needs, so a value at or above the
  // buffer's size means that no path was written.
  if (length == 0 || length >= kLongPathUnits) return std::wstring();
  full.resize(length);
  // A path on another machine is never one of ours: the updater refuses them
  // at start-up.
  if (full.compare(0, 2, L"\\\\") == 0) return std::wstring();
  return L"\\\\?\\" + full;
}

bool IsExistingFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {

// Where the rest begins after a name that ends at its closing quote or at the
// first space; npos when a quoted name has no closing quote.
size_t EndOfNameQuoteOrSpace(const std::wstring& commandLine) {
  if (!commandLine.empty() && commandLine[0] == L'"') {
    const size_t close = commandLine.find(L'"', 1);
    return close == std::wstring::npos ? std::wstring::npos : close + 1;
  }
  const size_t space = commandLine.find(L' ');
  // The space itself is skipped here, while the quoted branch stops right after the quote and
  // leaves the blank in front of the rest.
  return space == std::wstring::npos ? commandLine.size() : space + 1;
}

}  // namespace

std::wstring AfterOwnNameQuoteOrSpace(const std::wstring& commandLine) {
  const size_t rest = EndOfNameQuoteOrSpace(commandLine);
  return rest == std::wstring::npos ? commandLine : commandLine.substr(rest);
}

std::wstring ArgumentsAfterOwnNameQuoteOrSpace(const std::wstring& commandLine) {
  const size_t rest = EndOfNameQuoteOrSpace(commandLine);
  return rest == std::wstring::npos ? std::wstring() : TrimWhiteSpace(commandLine.substr(rest));
}

std::wstring ArgumentsAfterOwnNameOutsideQuotes(const std::wstring& commandLine) {
  size_t i = 0;
  // Quotes may open and close anywhere in the name: C:\"My App"\a.exe /r leaves "/r". After an
  // unclosed quote i runs to the end, where substr gives an empty string.
  for (bool inQuotes = false; i < commandLine.size(); ++i) {
    const wchar_t c = commandLine[i];
    if (c == L'"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && (c == L' ' || c == L'\t')) {
      break;
    }
  }
  return TrimWhiteSpace(commandLine.substr(i));
}

namespace {

bool IsReservedDeviceName(const wchar_t* name, size_t length) {
  // The device is named by what comes before the first dot, blanks at its end
  // not counted: "nul.txt" and "CON .log" are devices too.
  size_t baseLength = 0;
  while (baseLength < length && name[baseLength] != L'.') ++baseLength;
  while (baseLength > 0 && name[baseLength - 1] == L' ') --baseLength;
  const std::wstring base(name, baseLength);
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL"};
  for (const wchar_t* device : kDevices) {
    if (IsSamePathNoCase(base, device)) return true;
  }
  // Only COM and LPT with one digit are left to test, so "COM10", five units long, counts as an
  // ordinary name.
  if (baseLength != 4) return false;
  const std::wstring prefix = base.substr(0, 3);
  if (!IsSamePathNoCase(prefix, L"COM") && !IsSamePathNoCase(prefix, L"LPT")) return false;
  const wchar_t digit = base[3];
  return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
}

bool IsComponentWindowsCanHold(const wchar_t* name, size_t length) {
  if (length == 0) return true;
  for (size_t i = 0; i < length; ++i) {
    const wchar_t c = name[i];
    if (c < 32 || wcschr(L":<>\"|?*", c) != nullptr) return false;
  }
  const wchar_t last = name[length - 1];
  if (last == L'.' || last == L' ') return false;
  return !IsReservedDeviceName(name, length);
}

}  // namespace

bool IsPathWindowsCanHold(const wchar_t* path, size_t length) {
  size_t start = 0;
  // i runs one past the end so that the last component, which no separator follows, is tested too:
  // "a\nul" is cut at i = 1 and at i = 5. The bound is checked first, so path[length] is never
  // read.
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && !IsPathSeparator(path[i])) continue;
    if (!IsComponentWindowsCanHold(path + start, i - start)) return false;
    start = i + 1;
  }
  return true;
}

std::wstring WindowsErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // The words are copied out because the buffer belongs to the system's allocation and is freed on
  // the next line.
  std::wstring words = length != 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
  if (text != nullptr) ::LocalFree(text);
  for (wchar_t& c : words) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  return TrimWhiteSpace(words);
}

void FoldBackslashPairs(std::wstring& s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // Skips the second of a pair, so a run of three becomes two and a run of four becomes two. A
    // second pass brings both down to one, which is why BuildBackupPath folds twice.
    if (s[i] == L'\\' && i + 1 < s.size() && s[i + 1] == L'\\') ++i;
  }
  s.swap(out);
}

std::wstring BuildBackupPath(const std::wstring& installDir) {
  std::wstring path = installDir + L"\\bak_tavro.exe";
  FoldBackslashPairs(path);
  FoldBackslashPairs(path);
  return WithBackslashes(path);
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
  return (n > 0 && n < MAX_PATH) ? std::wstring(buffer, n) : path;
}

bool NamesTheSameFile(const std::wstring& a, const std::wstring& b) {
  return IsSamePathNoCase(FullPath(a), FullPath(b));
}

bool HasTopFolderPrefix(const wchar_t* name, size_t length, const wchar_t* top, size_t topLength) {
  // Keeps the copy of topLength units below from reading past the end of the name.
  if (length < topLength) return false;
  return IsSamePathNoCase(WithBackslashes(std::wstring(name, topLength)),
                          WithBackslashes(std::wstring(top, topLength)));
}

bool HasDotDotComponent(const wchar_t* name, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && !IsPathSeparator(name[i])) continue;
    // The length is tested first, which keeps both reads inside the component and lets names such
    // as "..." or "..a" through.
    if (i - start == 2 && name[start] == L'.' && name[start + 1] == L'.') return true;
    start = i + 1;
  }
  return false;
}

bool BuildTargetPath(const std::wstring& installDir, const wchar_t* relativeName, size_t length,
                     wchar_t (&target)[MAX_PATH]) {
  wmemset(target, 0, MAX_PATH);
  // Equality is refused to leave room for the terminator: 250 + 9 units fit, 250 + 10 do not. No
  // separator is added between the parts, so installDir must bring its own.
  if (installDir.size() + length >= MAX_PATH) return false;
  wmemcpy(target, installDir.data(), installDir.size());
  wmemcpy(target + installDir.size(), relativeName, length);
  return true;
}
