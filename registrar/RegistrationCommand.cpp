/*
 * Works out command lines as text: which command to use, what name to show for it and which
 * executable to start. ApplicationForCommand extracts the program with ProgramOfCommand and sets
 * application only when isSameFile matches it to mainExePath; otherwise application stays as
 * constructed.
 */
#include "RegistrationCommand.h"

namespace {

constexpr size_t kMinCommandLength = 2;

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

}  // namespace

std::wstring CommandOrDefault(const std::wstring& command, const std::wstring& mainExePath) {
  // An empty or one-character command counts as not given.
  if (command.size() >= kMinCommandLength) return command;
  return Quoted(mainExePath) + L" --register";
}

std::wstring DisplayNameFromCommand(const std::wstring& command) {
  if (command.empty() || command[0] != L'"') return command;
  size_t close = command.find(L'"', 1);
  // Without a closing quote the whole command is shown, opening quote included.
  if (close == std::wstring::npos) return command;
  return command.substr(1, close - 1);
}

std::wstring ProgramOfCommand(const std::wstring& command) {
  if (!command.empty() && command[0] == L'"') {
    const size_t close = command.find(L'"', 1);
    return command.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
  }
  // An unquoted name ends at the first blank, so C:\A B\x.exe gives C:\A; without a blank the
  // whole command is taken.
  return command.substr(0, command.find_first_of(L" \t"));
}

CommandApplication ApplicationForCommand(const std::wstring& command, const std::wstring& mainExePath,
                                         const SameFileTest& isSameFile) {
  CommandApplication result;
  result.program = ProgramOfCommand(command);
  if (!result.program.empty() && !mainExePath.empty() && isSameFile(result.program, mainExePath)) {
    result.application = mainExePath;
  }
  return result;
}

bool FormRegsvrCommand(const std::wstring& systemDirectory, const std::wstring& proxyPath, RegsvrCommand& command) {
  // Checked before command is written, so a false return leaves it unchanged.
  if (systemDirectory.empty()) return false;
  std::wstring application = systemDirectory;
  if (application.back() != L'\\') application += L'\\';
  application += L"regsvr32.exe";
  command.commandLine = Quoted(application) + L" " + Quoted(proxyPath) + L" /s";
  command.application = application;
  return true;
}
