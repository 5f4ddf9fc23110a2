#include "program/CommandLine.h"

#include "base/PathText.h"
#include "transaction/OwnNames.h"
#include "base/FileIdentity.h"
#include "base/PathText.h"

#include <cwchar>

const wchar_t kMsgBadArguments[] = L"执行参数错误!";
const wchar_t kMsgBadRunDir[] = L"Tavro运行目录错误!";
const wchar_t kMsgBadPackage[] = L"Tavro升级包错误!";
const wchar_t kMsgPackageNotSigned[] = L"Tavro升级包没有官方的有效签名,未做任何更改!";
const wchar_t kRecoverSwitch[] = L"--recover";
const wchar_t kVerifySwitch[] = L"--verify";
const wchar_t kNoRestartSwitch[] = L"--no-restart";

namespace {

constexpr unsigned long kBroadcastHandle = 0xFFFF;

// How a plain argument reads when the rest holds no space.
enum class NoSpace { Empty, WholeRestKept, WholeRest };

// Reads one argument from the front of `rest` and leaves in `rest` what
// follows it.
std::wstring ReadArgument(std::wstring& rest, NoSpace noSpace) {
  rest = TrimWhiteSpace(rest);
  if (!rest.empty() && rest[0] == L'"') {
    size_t close = rest.find(L'"', 1);
    if (close == std::wstring::npos) return std::wstring();  // rest unchanged
    std::wstring arg = rest.substr(1, close - 1);
    rest.erase(0, close + 1);
    return arg;
  }
  size_t space = rest.find(L' ');
  if (space != std::wstring::npos) {
    std::wstring arg = rest.substr(0, space);
    rest.erase(0, space + 1);
    return arg;
  }
  switch (noSpace) {
    case NoSpace::Empty:
      return std::wstring();
    case NoSpace::WholeRestKept:
      return rest;
    case NoSpace::WholeRest:
      break;
  }
  std::wstring arg = rest;
  rest.clear();
  return arg;
}

}  // namespace

std::wstring NormaliseMainExePath(std::wstring path) {
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  FoldBackslashPairs(path);
  FoldBackslashPairs(path);
  return path;
}

unsigned long ParseWindowHandleText(const std::wstring& text) {
  std::wstring trimmed = TrimWhiteSpace(text);
  return wcstoul(trimmed.c_str(), nullptr, 10);
}

RequestTests SystemRequestTests(HANDLE ownFolder) {
  return {&IsExistingFile, [ownFolder](const std::wstring& folder) {
            FileIdentity own, given;
            DWORD error = ERROR_SUCCESS;
            return IdentityOfHandle(ownFolder, own, error) && IdentityOfPath(folder, given, error) && own == given;
          }};
}

bool IsRecoveryStart(const std::wstring& commandLine) {
  return TrimWhiteSpace(AfterOwnNameQuoteOrSpace(commandLine)) == kRecoverSwitch;
}

bool IsVerifyStart(const std::wstring& commandLine) {
  return TrimWhiteSpace(AfterOwnNameQuoteOrSpace(commandLine)) == kVerifySwitch;
}

const wchar_t* ParseUpdateRequest(const std::wstring& commandLine, const RequestTests& tests, UpdateRequest& request) {
  std::wstring rest = AfterOwnNameQuoteOrSpace(commandLine);
  std::wstring package = ReadArgument(rest, NoSpace::Empty);
  std::wstring mainExe = ReadArgument(rest, NoSpace::WholeRestKept);
  std::wstring handleText = ReadArgument(rest, NoSpace::WholeRest);
  const bool noRestart = ReadArgument(rest, NoSpace::WholeRest) == kNoRestartSwitch;
  if (mainExe.empty() || package.empty() || handleText.empty()) return kMsgBadArguments;

  // A path that starts with two separators names a network share or a device
  // (\\server\share, \\?\, \\.\); folding the pair would make it a path on the
  // current drive, and the update would be written there.
  const bool networkOrDevice = mainExe.size() >= 2 && IsPathSeparator(mainExe[0]) && IsPathSeparator(mainExe[1]);
  mainExe = NormaliseMainExePath(mainExe);

  unsigned long handle = ParseWindowHandleText(handleText);
  // 0xFFFF is HWND_BROADCAST: the notification would go, from an elevated
  // process, to every top-level window of the desktop.
  if (handle == 0 || handle == kBroadcastHandle) return kMsgBadArguments;

  size_t lastBackslash = mainExe.rfind(L'\\');
  if (networkOrDevice || lastBackslash == std::wstring::npos || lastBackslash == 0) return kMsgBadRunDir;
  const std::wstring installDir = mainExe.substr(0, lastBackslash + 1);
  // The updater runs elevated: an install folder other than its own would
  // let whoever starts it have an administrator change any folder.
  if (!tests.isOwnFolder(installDir)) return kMsgBadRunDir;
  if (!tests.isPackageFile(package)) return kMsgBadPackage;

  request.packagePath = package;
  request.mainExePath = mainExe;
  request.installDir = installDir;
  // Window handles carry 32 significant bits and are sign-extended when they
  // cross between 32-bit and 64-bit processes.
  request.notifyWnd = reinterpret_cast<HWND>(static_cast<LONG_PTR>(static_cast<LONG>(handle)));
  request.restartMainProgram = !noRestart;
  return nullptr;
}
