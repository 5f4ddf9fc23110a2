// What the end-to-end tests of TavroUpdate.exe share: the scratch install
// folder with the stand-in main program, the updater found from the stand-in's
// record, and a watcher of the status line.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/FileIdentity.h"
#include "job/UpdateJob.h"
#include "program/CommandLine.h"
#include "resource.h"
#include "tests/support/Files.h"
#include "tests/support/PackageFacts.h"
#include "tests/support/ProgramPaths.h"
#include "tests/support/TestProcess.h"
#include "tests/support/Ui.h"

namespace e2e {

constexpr DWORD kWait = 20000;
constexpr wchar_t kMainProgramDone[] = L"notified 0 0";

// The updater as built; a test runs a copy of it inside the install folder,
// as an installation has it: it works on the folder it runs from alone.
inline std::wstring Updater() { return TAVRO_PROGRAM(TAVROUPDATE); }
inline std::wstring StandIn() { return TAVRO_PROGRAM(STANDIN_TAVRO); }

// What an install folder holds beside the package's own files: the backup of
// the main program, the updater and its log.
inline TreeSnapshot WithoutBackupAndLog(TreeSnapshot tree) {
  tree.erase(L"bak_tavro.exe");
  tree.erase(L"TavroUpdate.exe");
  tree.erase(L"TavroUpdate.log");
  return tree;
}

inline bool Contains(const std::string& text, const std::wstring& line) {
  return text.find(WideToUtf8(line)) != std::string::npos;
}

// Every text the status line shows, in order. Two threads keep a WM_GETTEXT
// pending nearly all the time; the window answers sent messages before it takes
// the next posted one, so even the last text, which the window shows only
// until it handles the close that follows it, is seen.
class StatusWatcher {
 public:
  explicit StatusWatcher(HWND dialog) : m_status(::GetDlgItem(dialog, IDC_UPDATE_STATUS)) {
    for (auto& t : m_threads) t = std::thread([this] { Poll(); });
  }
  ~StatusWatcher() { Stop(); }

  void Stop() {
    m_stop = true;
    for (auto& t : m_threads)
      if (t.joinable()) t.join();
  }
  std::vector<std::wstring> Texts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts.size();
  }

 private:
  void Poll() {
    wchar_t buffer[MAX_PATH + 1];
    while (!m_stop && ::IsWindow(m_status)) {
      DWORD_PTR length = 0;
      if (!::SendMessageTimeoutW(m_status, WM_GETTEXT, MAX_PATH + 1, reinterpret_cast<LPARAM>(buffer), SMTO_NORMAL,
                                 2000, &length)) {
        continue;
      }
      std::wstring text(buffer, std::min<size_t>(length, MAX_PATH));
      std::lock_guard<std::mutex> lock(m_mutex);
      if (std::find(m_texts.begin(), m_texts.end(), text) == m_texts.end()) m_texts.push_back(text);
    }
  }

  HWND m_status;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::wstring> m_texts;
  std::thread m_threads[2];
};

// Tavro as the updater started it again, from its line in the record.
struct Restart {
  DWORD pid = 0;
  std::wstring program;      // its own path
  std::wstring folder;       // its current directory
  std::wstring commandLine;  // as it was given
};

// A scratch install folder holding a copy of the stand-in main program, a
// download folder with a copy of a test package, and the stand-in's record.
class UpdaterE2eTest : public testing::Test {
 protected:
  void TearDown() override { WaitForWhatTheUpdaterStarted(); }

  void SetUp() override {
    ASSERT_TRUE(m_root.IsValid());
    m_install = m_root / L"Tavro install";
    ASSERT_TRUE(CreateDirectories(m_install));
    ASSERT_TRUE(CreateDirectories(m_root / L"download"));
    ASSERT_TRUE(::CopyFileW(StandIn().c_str(), MainExe().c_str(), FALSE));
    m_oldMain = ReadWholeFile(MainExe()).value_or("");
    ASSERT_FALSE(m_oldMain.empty());
  }

  std::wstring MainExe() const { return m_install + L"\\Tavro.exe"; }
  std::wstring InstalledUpdater() const { return m_install + L"\\TavroUpdate.exe"; }
  // Puts the updater into the install folder, where it runs from.
  void InstallUpdater() {
    if (FileExists(InstalledUpdater())) return;
    ASSERT_TRUE(::CopyFileW(Updater().c_str(), InstalledUpdater().c_str(), FALSE));
  }
  std::wstring Backup() const { return m_install + L"\\bak_tavro.exe"; }
  // The stand-ins' record (tests/standins/Tavro.cpp): beside the install
  // folder, where Tavro started with no arguments finds it too.
  std::wstring Record() const { return m_root / L"record.txt"; }
  std::string RecordText() const { return ReadWholeFile(Record()).value_or(""); }
  std::string Log() const { return ReadWholeFile(m_install + L"\\TavroUpdate.log").value_or(""); }
  // The log of the last run alone, from its start line on.
  std::string LastRunLog() const {
    const std::string log = Log();
    const size_t start = log.rfind(" started: ");
    return start == std::string::npos ? log : log.substr(start);
  }

  // Every start of Tavro with no arguments since the update began.
  std::vector<Restart> Restarts() const {
    std::vector<Restart> restarts;
    for (const std::string& line : LinesOf(RecordText(), "\n")) {
      std::vector<std::wstring> fields;
      const std::wstring text = Utf8ToWide(line);
      for (size_t start = 0, bar = 0; bar != std::wstring::npos; start = bar + 1) {
        bar = text.find(L'|', start);
        fields.push_back(text.substr(start, bar == std::wstring::npos ? bar : bar - start));
      }
      if (fields.size() == 5 && fields[0] == L"restarted")
        restarts.push_back({static_cast<DWORD>(std::stoul(fields[1])), fields[2], fields[3], fields[4]});
    }
    return restarts;
  }

  // Waits for the processes the last updater started, once it has ended:
  // Tavro started again holds its program file, which the next step may
  // replace or remove. (Wine starts a program file that is no program, as
  // the packages' Tavro.exe mostly is, as a DOS program, which holds it a
  // moment too; Windows refuses it.)
  void WaitForWhatTheUpdaterStarted() {
    if (m_updater.Pid() == 0 || m_updater.IsRunning()) return;
    for (DWORD pid : ChildProcesses(m_updater.Pid())) {
      UniqueHandle child(::OpenProcess(SYNCHRONIZE, FALSE, pid));
      if (child) ::WaitForSingleObject(child.Get(), kWait);
    }
  }

  // Tavro started again by the updater that has ended: once, from the
  // install folder, with no arguments and that folder as its current
  // directory; as the desktop's user, as the log says.
  void ExpectStartedAgain() {
    ASSERT_FALSE(m_updater.IsRunning());
    ASSERT_TRUE(ui::WaitUntil([&] { return !Restarts().empty(); }, kWait)) << "not started again\n" << Log();
    WaitForWhatTheUpdaterStarted();
    const std::vector<Restart> restarts = Restarts();
    ASSERT_EQ(restarts.size(), 1u) << "started once";
    const Restart& restart = restarts[0];
    EXPECT_NE(restart.pid, m_main.Pid()) << "a new process";
    EXPECT_TRUE(IsSameFileOnDisk(restart.program, MainExe())) << WideToUtf8(restart.program);
    EXPECT_TRUE(IsSameFileOnDisk(restart.folder, m_install)) << WideToUtf8(restart.folder);
    EXPECT_EQ(restart.commandLine, Quote(restart.program)) << "no arguments";
    DWORD shell = 0;
    ::GetWindowThreadProcessId(::GetShellWindow(), &shell);
    const std::wstring line = L"main program started again: " + restart.program + L", process " +
                              std::to_wstring(restart.pid) +
                              L", as the desktop's user (CreateProcessWithTokenW with the token of the shell's "
                              L"process " +
                              std::to_wstring(shell) + L"), in ";
    EXPECT_TRUE(Contains(LastRunLog(), line)) << WideToUtf8(line) << " in\n" << LastRunLog();
  }

  // No Tavro started again by the updater that has ended, and the log says
  // why.
  void ExpectNotStartedAgain(const std::wstring& why) {
    ASSERT_FALSE(m_updater.IsRunning());
    WaitForWhatTheUpdaterStarted();
    EXPECT_TRUE(Restarts().empty());
    EXPECT_TRUE(Contains(LastRunLog(), L"main program not started again: " + why)) << LastRunLog();
  }

  // Starts the main program's update of the named package and finds the
  // updater's process from the record. options go to the stand-in (see
  // tests/standins/Tavro.cpp); standIn runs another copy of it than the
  // install folder's.
  void StartUpdate(const wchar_t* package, const std::wstring& options = L"", const std::wstring& standIn = L"") {
    WaitForWhatTheUpdaterStarted();
    ASSERT_NO_FATAL_FAILURE(InstallUpdater());
    m_package = m_root / (std::wstring(L"download\\") + package);
    ASSERT_TRUE(::CopyFileW(PackagePath(package).c_str(), m_package.c_str(), FALSE));
    ::DeleteFileW(Record().c_str());
    std::wstring args = L"--update " + Quote(m_package) + L" " + Quote(InstalledUpdater()) + L" " + Quote(Record());
    if (!options.empty()) args += L" " + options;
    ASSERT_TRUE(m_main.Start(standIn.empty() ? MainExe() : standIn, args, m_install));
    DWORD pid = 0;
    ASSERT_TRUE(ui::WaitUntil(
        [&] {
          std::string text = RecordText();
          size_t at = text.find("pid ");
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          pid = static_cast<DWORD>(std::stoul(text.substr(at + 4)));
          return true;
        },
        kWait));
    ASSERT_TRUE(m_updater.Attach(pid));
  }

  HWND WaitForProgressWindow(DWORD timeoutMs = kWait) {
    HWND found = nullptr;
    ui::WaitUntil(
        [&] {
          ui::WindowQuery query;
          query.pid = m_updater.Pid();
          query.caption = L"TavroUpdate";
          for (HWND w : ui::FindTopLevelWindows(query))
            if (!ui::IsMessageBox(w) && ::GetDlgItem(w, IDC_UPDATE_STATUS) != nullptr) found = w;
          return found != nullptr;
        },
        timeoutMs);
    return found;
  }

  // The progress window and the job's failure message, owned by it.
  void WaitForFailureBox(HWND& dialog, HWND& box, const std::wstring& message, DWORD timeoutMs = kWait) {
    dialog = WaitForProgressWindow();
    ASSERT_NE(dialog, nullptr);
    box = ui::WaitForMessageBox(m_updater.Pid(), timeoutMs);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(ui::MessageBoxText(box), message);
    EXPECT_EQ(ui::MessageBoxCaption(box), L"TavroUpdate");
    EXPECT_EQ(::GetWindow(box, GW_OWNER), dialog);
  }

  // Dismisses the failure box, then closes the window once the job has let
  // go of it (a close that comes before is ignored, as it should be), and
  // waits for what the updater started.
  void DismissAndClose(HWND dialog, HWND box) {
    ASSERT_TRUE(ui::PressOk(box));
    ASSERT_TRUE(ui::WaitForWindowGone(box, kWait));
    ASSERT_TRUE(ui::WaitUntil(
        [&] {
          ui::PostClose(dialog);
          return m_updater.WaitForExit(200);
        },
        kWait));
    WaitForWhatTheUpdaterStarted();
  }

  // many.zip applied: its Tavro.exe and every .txt file of its ten folders.
  // Starts the update of package (options and standIn as for StartUpdate)
  // and expects it to fail as failure says, naming failedName: the message
  // box over the window, then the window closed, and exit code 3.
  void ExpectNotApplied(const wchar_t* package, UpdateFailure failure, const std::wstring& failedName,
                        const std::wstring& options = L"", const std::wstring& standIn = L"") {
    StartUpdate(package, options, standIn);
    HWND dialog = nullptr, box = nullptr;
    UpdateResult expected;
    expected.failure = failure;
    expected.failedName = failedName;
    ASSERT_NO_FATAL_FAILURE(WaitForFailureBox(dialog, box, FailureMessage(expected)));
    ASSERT_NO_FATAL_FAILURE(DismissAndClose(dialog, box));
    EXPECT_EQ(m_updater.ExitCode(), static_cast<DWORD>(kExitNotApplied));
  }

  void ExpectPackageAppliedInFull() {
    size_t files = 0;
    for (const facts::Item& item : facts::Items(L"many.zip"))
      if (item.name.size() > 4 && item.name.compare(item.name.size() - 4, 4, L".txt") == 0) ++files;
    EXPECT_EQ(ReadWholeFile(Backup()), m_oldMain) << "the old program is the backup";
    std::string newMain = ReadWholeFile(MainExe()).value_or("");
    EXPECT_EQ(newMain.rfind(facts::Text("main_program.start"), 0), 0u) << "the package's Tavro.exe is in place";
    size_t found = 0;
    for (int d = 0; d < 10; ++d) {
      WIN32_FIND_DATAW data;
      std::wstring pattern = m_install + L"\\files" + std::to_wstring(d) + L"\\*.txt";
      UniqueFindHandle find(::FindFirstFileW(pattern.c_str(), &data));
      if (!find) continue;
      do ++found;
      while (::FindNextFileW(find.Get(), &data));
    }
    EXPECT_EQ(found, files);
    EXPECT_EQ(ReadWholeFile(m_install + L"\\files7\\f02997.txt").value_or("").substr(0, 9), "00002997;");
    EXPECT_FALSE(FileExists(m_package)) << "the package is deleted";
    EXPECT_FALSE(DirectoryExists(m_install + L"\\update"));
  }

  TempDir m_root;
  std::wstring m_install, m_package;
  std::string m_oldMain;
  TestProcess m_main;
  TestProcess m_updater;  // started by the stand-in main program
};

}  // namespace e2e
