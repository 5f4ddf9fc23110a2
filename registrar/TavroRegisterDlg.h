// The registrar window: shows which component is being registered and how it
// went, and runs the registration job on one worker thread.
#pragma once

#include <memory>
#include <string>

#include "RegistrationJob.h"
#include "framework/Framework.h"

class CTavroRegisterDlg : public CDialogEx {
 public:
  explicit CTavroRegisterDlg(CWnd* pParent = nullptr);
  ~CTavroRegisterDlg() override;

  // Esc and Enter never reach the window: neither can close it.
  BOOL PreTranslateMessage(MSG* pMsg) override;

  // How the job ended, once the window has closed.
  RegistrationVerdict GetVerdict() const;

 protected:
  BOOL OnInitDialog() override;

  afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnBnClickedOk();

  // User-interface thread: chooses the command, checks the component files,
  // writes the first texts and starts the worker.
  void PrepareRegistration();

  DECLARE_MESSAGE_MAP()

 private:
  class CJobState;
  class CJobView;

  // The worker thread; pParam is the worker's own reference to the job.
  static UINT RegisterThreadProc(LPVOID pParam);
  // The job proper, on the worker thread. It reaches the window only through
  // the shared state, never through this object.
  static void RunRegistration(CJobState& job);

  CWinThread* m_pWorkerThread = nullptr;  // for identification only
  std::shared_ptr<CJobState> m_pJob;      // holds the busy flag; null when no job started
  BOOL m_bChinese = FALSE;
  std::wstring m_strCommand;  // the command the job runs
  HICON m_hIcon;
};
