#include "RegistrationCommand.h"

namespace {

constexpr size_t kMinCommandLength = 2;

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

}  // namespace

std::wstring CommandOrDefault(const std::wstring& command, const std::wstring& mainExePath) {
  if (command.size() >= kMinCommandLength) return command;
  return Quoted(mainExePath) + L" --register";
}

std::wstring DisplayNameFromCommand(const std::wstring& command) {
  if (command.empty() || command[0] != L'"') return command;
  size_t close = command.find(L'"', 1);
  if (close == std::wstring::npos) return command;
  return command.substr(1, close - 1);
}

bool FormRegsvrCommand(const std::wstring& systemDirectory, const std::wstring& proxyPath, RegsvrCommand& command) {
  if (systemDirectory.empty()) return false;
  std::wstring application = systemDirectory;
  if (application.back() != L'\\') application += L'\\';
  application += L"regsvr32.exe";
  command.commandLine = Quoted(application) + L" " + Quoted(proxyPath) + L" /s";
  command.application = application;
  return true;
}
