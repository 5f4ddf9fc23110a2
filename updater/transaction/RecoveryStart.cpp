#include "transaction/RecoveryStart.h"

#include <zlib.h>

#include <cwchar>

#include "base/Handles.h"
#include "base/PathText.h"

namespace {

constexpr wchar_t kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// The longest command line Windows runs from the entry.
constexpr size_t kLongestCommand = 260;

DWORD OpenRunOnce(REGSAM access, UniqueRegKey& key) {
  HKEY opened = nullptr;
  // The key Windows reads on 64-bit systems too; a 32-bit system ignores the
  // view flag.
  const LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           access | KEY_WOW64_64KEY, nullptr, &opened, nullptr);
  if (status == ERROR_SUCCESS) key.Reset(opened);
  return static_cast<DWORD>(status);
}

}  // namespace

std::wstring RecoveryStartName(const std::wstring& installDir) {
  std::wstring folder = WithBackslashes(installDir);
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  if (!folder.empty()) ::CharUpperBuffW(&folder[0], static_cast<DWORD>(folder.size()));
  const std::string bytes = WideToUtf8(folder);
  const unsigned long crc =
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  wchar_t name[48];
  swprintf(name, 48, L"!TavroUpdate recovery %08lX", crc);
  return name;
}

DWORD RegisterRecoveryStart(const std::wstring& installDir, const std::wstring& command) {
  if (command.empty() || command.size() > kLongestCommand) return ERROR_FILENAME_EXCED_RANGE;
  UniqueRegKey key;
  const DWORD error = OpenRunOnce(KEY_SET_VALUE, key);
  if (error != ERROR_SUCCESS) return error;
  const std::wstring name = RecoveryStartName(installDir);
  return static_cast<DWORD>(::RegSetValueExW(key.Get(), name.c_str(), 0, REG_SZ,
                                             reinterpret_cast<const BYTE*>(command.c_str()),
                                             static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))));
}

bool RemoveRecoveryStart(const std::wstring& installDir) {
  UniqueRegKey key;
  return OpenRunOnce(KEY_SET_VALUE, key) == ERROR_SUCCESS &&
         ::RegDeleteValueW(key.Get(), RecoveryStartName(installDir).c_str()) == ERROR_SUCCESS;
}

std::wstring RegisteredRecoveryStart(const std::wstring& installDir) {
  UniqueRegKey key;
  if (OpenRunOnce(KEY_QUERY_VALUE, key) != ERROR_SUCCESS) return std::wstring();
  wchar_t value[kLongestCommand + 2] = {};
  DWORD type = 0, size = sizeof(value) - sizeof(wchar_t);
  if (::RegQueryValueExW(key.Get(), RecoveryStartName(installDir).c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::wstring();
  return value;
}
