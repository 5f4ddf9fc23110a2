// The update progress window: a label, a progress bar and one status line.
// It runs the prepare step while it initialises and the update job on one
// worker thread, and cannot be closed while the job runs.
#pragma once

#include <atomic>
#include <memory>

#include "program/MainProgramRestart.h"
#include "program/ProgressQueue.h"
#include "job/UpdateJob.h"
#include "framework/Framework.h"
#include "resource.h"

class CTavroUpdateDlg : public CDialogEx {
 public:
  explicit CTavroUpdateDlg(CWnd* pParent = nullptr);
  ~CTavroUpdateDlg() override;

  enum { IDD = IDD_TAVROUPDATE_DIALOG };

  BOOL PreTranslateMessage(MSG* pMsg) override;

  // Tells the main program to end; on the user-interface thread, before the
  // worker exists.
  void PrepareUpdate();

  // The process exit code the run has earned so far.
  int GetExitCode() const { return m_nExitCode.load(); }
  // What the run saw of the main program: whether it was told to end, and
  // ended.
  const CMainProgramWatch& MainProgram() const { return m_mainProgram; }

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  // Held back while the job runs.
  void OnOK() override;
  void OnCancel() override;

  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnClose();
  afx_msg void OnTimer(UINT_PTR nIDEvent);
  afx_msg LRESULT OnApplyProgress(WPARAM wParam, LPARAM lParam);
  // FALSE while the job runs: the session waits for the update.
  afx_msg LRESULT OnQueryEndSession(WPARAM wParam, LPARAM lParam);

  DECLARE_MESSAGE_MAP()

 private:
  class CJobView;

  static UINT UpdateThreadProc(LPVOID pParam);
  // Shows what the job has queued since the last time; user-interface thread.
  void ApplyProgress();
  UINT RunUpdate();

  CWinThread* m_pWorkerThread;
  // 1 from just before the worker starts until the job has returned. Atomic:
  // the worker lowers it, the user-interface thread reads it.
  std::atomic<LONG> m_bBusy;
  CProgressCtrl m_progress;
  CStatic m_status;
  HICON m_hIcon;

  ProgressQueue m_progressQueue;      // from the worker to the controls
  std::unique_ptr<CJobView> m_pView;  // made before the prepare step, used by it and then by the worker
  MainProgramNotice m_notice;         // written by the prepare step, before the worker exists
  std::atomic<int> m_nExitCode;
  CMainProgramWatch m_mainProgram;  // fed by the view, on both threads
};
