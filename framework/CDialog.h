// A dialog built from a dialog template, run modally by a message loop of its
// own so that the window's PreTranslateMessage sees every message first.
//
//   CMyDlg dlg;                 // template id given to the CDialog constructor
//   INT_PTR r = dlg.DoModal();  // IDOK, IDCANCEL, EndDialog's value, or -1
//
// Commands IDOK and IDCANCEL reach OnOK and OnCancel (through CDialog's map)
// unless a derived map takes them first. WM_CLOSE's default processing issues
// IDCANCEL, so a close ends the dialog through OnCancel. WM_QUIT is a close
// request too: the loop sends the window WM_CLOSE and hands the quit on to the
// loop outside once the dialog has ended, so a dialog that refuses to close
// (while it has work running) is not torn down under that work.
#pragma once

#include <atomic>

#include "framework/CDataExchange.h"
#include "framework/CWnd.h"

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  ~CDialog() override;

  // Creates the window (disabling the owner, if any), runs the loop until
  // EndDialog, destroys the window and returns the result; -1 when the window
  // cannot be created. The owner is pParentWnd, or else the application's main
  // window when that is a window other than this one.
  virtual INT_PTR DoModal();

  // Ends the modal loop with nResult; the window is destroyed by DoModal.
  // May be called from any thread.
  void EndDialog(int nResult);

  // Called for every message the modal loop takes, before it is dispatched.
  // TRUE consumes the message. The base hands keyboard messages for the dialog
  // and its controls to the dialog manager (Tab, Enter, Esc, mnemonics...).
  virtual BOOL PreTranslateMessage(MSG* pMsg);

  // The base binds the controls (DoDataExchange) and returns TRUE, so the
  // dialog manager puts the focus on the first tab stop. The dialog carries no
  // initialisation data and an empty dynamic layout: there is nothing else to do.
  virtual BOOL OnInitDialog();

 protected:
  virtual void DoDataExchange(CDataExchange* pDX);
  virtual void OnOK();      // EndDialog(IDOK)
  virtual void OnCancel();  // EndDialog(IDCANCEL)

  // What a minimised dialog paints from its WM_PAINT: its icon, centred in the
  // client area over the erased icon background.
  void PaintIconCentred(HICON hIcon);

  void PostNcDestroy() override;

  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  HWND FindOwner() const;
  void RunModalLoop();

  // Written by EndDialog, which may run on another thread.
  std::atomic<bool> m_bContinueModal{false};
  std::atomic<int> m_nModalResult{-1};

  DECLARE_MESSAGE_MAP()
};
