// TavroUpdate's application object: reads the update request from the command
// line and runs the progress window.
#pragma once

#include "program/CommandLine.h"
#include "base/LogFile.h"
#include "framework/Framework.h"
#include "package/PackageFile.h"

class CTavroUpdateApp : public CWinApp {
 public:
  CTavroUpdateApp();
  ~CTavroUpdateApp() override;

  BOOL InitInstance() override;
  // A restart by Windows (after it has restarted itself, say) only
  // recovers: the package and the main program's window may be long gone.
  std::wstring RestartArguments() const override;

  // The update request as a copy for one stage of the work.
  UpdateRequest GetRequest() const;

  // The update request, written once before any window exists.
  CString m_strPackagePath;
  CString m_strMainExePath;
  CString m_strInstallDir;
  HWND m_hNotifyWnd;
  bool m_bRestartMainProgram = true;
  // The package, opened (and, in a build with the vendor's key, checked)
  // before any window exists; what the job reads and deletes.
  CPackageFile m_packageFile;

  // The install folder, the one the program runs from, held from the start
  // to the end of the run (m_strInstallDir is its final path), and the
  // program's own final path.
  UniqueHandle m_installFolder;
  CString m_strProgramPath;

  // TavroUpdate.log in the install folder, once the command line is accepted.
  CLogFile m_log;
  // Whether this build carries the vendor's key for packages.
  bool m_bKeyed = false;

 private:
  // Opens and holds the folder the program runs from; false when it cannot.
  bool HoldOwnFolder();
  // "--recover": what a killed run left is finished or undone, without a
  // window, and the process ends.
  BOOL RecoverOnly();
  // "--verify": the install folder compared with its release record, on
  // standard output and in the log; nothing is touched.
  BOOL VerifyOnly();

  DECLARE_MESSAGE_MAP()
};

extern CTavroUpdateApp theApp;
