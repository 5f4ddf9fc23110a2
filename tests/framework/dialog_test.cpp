#include <gtest/gtest.h>

#include "framework/Framework.h"

namespace {

constexpr UINT kTemplate = 200;
// The test dialog's own messages, in the range the system leaves to programs.
constexpr UINT kTestEndMessage = WM_APP + 1;
constexpr UINT kTestNestedMessage = WM_APP + 2;
constexpr UINT kTestRedrawMessage = WM_APP + 3;
// What the test dialog answers WM_QUERYDRAGICON with: any value it can know again.
constexpr LONG_PTR kDragIcon = 0x1234;

// A dialog whose behaviour each test sets up through a few knobs, and which
// records what reached it.
class CTestDlg : public CDialogEx {
 public:
  CTestDlg() : CDialogEx(kTemplate) {}

  // Set up by the test.
  UINT postOnInit[4] = {};  // messages posted to the window at the end of OnInitDialog
  WPARAM postWParam[4] = {};
  bool consumeEscape = false;
  int closesToIgnore = 0;
  bool startWorker = false;
  bool runNested = false;

  // Recorded.
  int escapesSeen = 0;
  int closes = 0;
  int cancels = 0;
  int paints = 0;
  LRESULT dragIcon = 0;
  HWND nestedOwner = nullptr;
  BOOL ownerEnabledDuringNested = TRUE;
  BOOL ownerEnabledAfterNested = FALSE;
  CProgressCtrl m_progress;
  CStatic m_status;
  // Written by the worker.
  int workerPos = -1;
  int workerLow = -1;
  int workerHigh = -1;

  BOOL PreTranslateMessage(MSG* pMsg) override {
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE) {
      ++escapesSeen;
      if (consumeEscape) return TRUE;
    }
    return CDialogEx::PreTranslateMessage(pMsg);
  }

 protected:
  void DoDataExchange(CDataExchange* pDX) override {
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, 1000, m_progress);
    DDX_Control(pDX, 1001, m_status);
  }

  BOOL OnInitDialog() override {
    CDialogEx::OnInitDialog();
    dragIcon = SendMessage(WM_QUERYDRAGICON);
    if (startWorker) AfxBeginThread(&CTestDlg::Worker, this);
    for (int i = 0; i < 4 && postOnInit[i] != 0; ++i) ::PostMessageW(m_hWnd, postOnInit[i], postWParam[i], 0);
    return TRUE;
  }

  void OnCancel() override {
    ++cancels;
    CDialogEx::OnCancel();
  }

  afx_msg void OnPaint() {
    ++paints;
    CDialogEx::OnPaint();
  }
  afx_msg HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(kDragIcon); }
  afx_msg void OnClose() {
    ++closes;
    if (closesToIgnore > 0) {
      --closesToIgnore;
      return;
    }
    CDialogEx::OnClose();
  }
  afx_msg void OnGo() { EndDialog(7); }
  afx_msg LRESULT OnTestEnd(WPARAM wParam, LPARAM) {
    EndDialog(static_cast<int>(wParam));
    return 0;
  }
  afx_msg LRESULT OnTestNested(WPARAM, LPARAM);
  afx_msg LRESULT OnTestRedraw(WPARAM, LPARAM) {
    ::RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    return 0;
  }

  static UINT Worker(LPVOID param) {
    // Cross-thread calls: each is a SendMessage that the modal loop serves.
    CTestDlg* dlg = static_cast<CTestDlg*>(param);
    dlg->m_progress.SendMessage(PBM_SETRANGE32, 0, 50);
    dlg->m_progress.SendMessage(PBM_SETPOS, 20);
    dlg->workerPos = static_cast<int>(dlg->m_progress.SendMessage(PBM_GETPOS));
    PBRANGE range{};
    dlg->m_progress.SendMessage(PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    dlg->workerLow = range.iLow;
    dlg->workerHigh = range.iHigh;
    dlg->GetDlgItem(1001)->SetWindowText(L"更新完成!");
    ::PostMessageW(dlg->m_hWnd, WM_CLOSE, 0, 0);
    return 0;
  }

  DECLARE_MESSAGE_MAP()
};

// The nested dialog: no parent given, so its owner is the application's main window.
class CInnerDlg : public CDialogEx {
 public:
  CInnerDlg() : CDialogEx(kTemplate) {}
  HWND owner = nullptr;
  BOOL ownerEnabled = TRUE;

 protected:
  BOOL OnInitDialog() override {
    CDialogEx::OnInitDialog();
    owner = ::GetWindow(m_hWnd, GW_OWNER);
    ownerEnabled = ::IsWindowEnabled(owner);
    ::PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
    return TRUE;
  }
};

LRESULT CTestDlg::OnTestNested(WPARAM, LPARAM) {
  CInnerDlg inner;
  EXPECT_EQ(inner.DoModal(), IDCANCEL);
  nestedOwner = inner.owner;
  ownerEnabledDuringNested = inner.ownerEnabled;
  ownerEnabledAfterNested = ::IsWindowEnabled(m_hWnd);
  EndDialog(IDOK);
  return 0;
}

BEGIN_MESSAGE_MAP(CTestDlg, CDialogEx)
  ON_WM_PAINT()
  ON_WM_QUERYDRAGICON()
  ON_WM_CLOSE()
  ON_BN_CLICKED(1002, &CTestDlg::OnGo)
  ON_MESSAGE(kTestEndMessage, &CTestDlg::OnTestEnd)
  ON_MESSAGE(kTestNestedMessage, &CTestDlg::OnTestNested)
  ON_MESSAGE(kTestRedrawMessage, &CTestDlg::OnTestRedraw)
END_MESSAGE_MAP()

TEST(Dialog, CloseGoesThroughDefaultProcessingToCancel) {
  CTestDlg dlg;
  dlg.postOnInit[0] = kTestRedrawMessage;
  dlg.postOnInit[1] = WM_CLOSE;
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(dlg.closes, 1);
  EXPECT_EQ(dlg.cancels, 1);
  EXPECT_GE(dlg.paints, 1);
  EXPECT_EQ(dlg.dragIcon, kDragIcon);
  EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST(Dialog, AnIgnoredCloseLeavesTheDialogRunning) {
  CTestDlg dlg;
  dlg.closesToIgnore = 1;
  dlg.postOnInit[0] = WM_CLOSE;
  dlg.postOnInit[1] = WM_CLOSE;
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(dlg.closes, 2);
  EXPECT_EQ(dlg.cancels, 1);
}

TEST(Dialog, PreTranslateMessageSeesKeyDownsFirst) {
  {
    // Consumed: Esc never becomes the cancel command.
    CTestDlg dlg;
    dlg.consumeEscape = true;
    dlg.postOnInit[0] = WM_KEYDOWN;
    dlg.postWParam[0] = VK_ESCAPE;
    dlg.postOnInit[1] = kTestEndMessage;
    dlg.postWParam[1] = 42;
    EXPECT_EQ(dlg.DoModal(), 42);
    EXPECT_EQ(dlg.escapesSeen, 1);
    EXPECT_EQ(dlg.cancels, 0);
  }
  {
    // Passed on: the dialog manager turns Esc into the cancel command.
    CTestDlg dlg;
    dlg.postOnInit[0] = WM_KEYDOWN;
    dlg.postWParam[0] = VK_ESCAPE;
    dlg.postOnInit[1] = kTestEndMessage;
    dlg.postWParam[1] = 42;
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.escapesSeen, 1);
    EXPECT_EQ(dlg.cancels, 1);
  }
}

TEST(Dialog, ButtonClickReachesItsHandler) {
  CTestDlg dlg;
  dlg.postOnInit[0] = WM_COMMAND;
  dlg.postWParam[0] = MAKEWPARAM(1002, BN_CLICKED);
  EXPECT_EQ(dlg.DoModal(), 7);
}

TEST(Dialog, OkAndCancelCommandsEndTheDialog) {
  CTestDlg ok;
  ok.postOnInit[0] = WM_COMMAND;
  ok.postWParam[0] = IDOK;
  EXPECT_EQ(ok.DoModal(), IDOK);
  CTestDlg cancel;
  cancel.postOnInit[0] = WM_COMMAND;
  cancel.postWParam[0] = IDCANCEL;
  EXPECT_EQ(cancel.DoModal(), IDCANCEL);
  EXPECT_EQ(cancel.cancels, 1);
}

TEST(Dialog, BoundControlsServeAWorkerThread) {
  CTestDlg dlg;
  dlg.startWorker = true;
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(dlg.workerPos, 20);
  EXPECT_EQ(dlg.workerLow, 0);
  EXPECT_EQ(dlg.workerHigh, 50);
}

TEST(Dialog, NestedDialogIsOwnedByTheMainWindowAndDisablesIt) {
  CWinApp app;
  CTestDlg dlg;
  app.m_pMainWnd = &dlg;
  dlg.postOnInit[0] = kTestNestedMessage;
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_NE(dlg.nestedOwner, nullptr);
  EXPECT_FALSE(dlg.ownerEnabledDuringNested);
  EXPECT_TRUE(dlg.ownerEnabledAfterNested);
}

TEST(Dialog, MissingTemplateGivesMinusOne) {
  CDialog dlg(999);
  EXPECT_EQ(dlg.DoModal(), -1);
}

UINT ReturnParam(LPVOID param) { return static_cast<UINT>(reinterpret_cast<UINT_PTR>(param)); }

TEST(Thread, RunsWithItsPriorityAndDeletesItself) {
  CWinThread* thread = AfxBeginThread(&ReturnParam, reinterpret_cast<LPVOID>(UINT_PTR{9}), THREAD_PRIORITY_BELOW_NORMAL,
                                      0, CREATE_SUSPENDED);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(::GetThreadPriority(thread->m_hThread), THREAD_PRIORITY_BELOW_NORMAL);
  HANDLE own = thread->m_hThread;
  HANDLE copy = nullptr;
  ASSERT_TRUE(
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  UniqueHandle waitable(copy);
  ::ResumeThread(own);
  ASSERT_EQ(::WaitForSingleObject(waitable.Get(), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeThread(waitable.Get(), &code));
  EXPECT_EQ(code, 9u);
  // The object closed its own handle when it deleted itself.
  DWORD flags = 0;
  EXPECT_FALSE(::GetHandleInformation(own, &flags));
}

TEST(Handles, UniqueHandleClosesAndTreatsInvalidAsEmpty) {
  UniqueHandle none(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(none);
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    UniqueHandle owner(event);
    EXPECT_TRUE(owner);
    UniqueHandle moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.Get(), event);
  }
  DWORD flags = 0;
  EXPECT_FALSE(::GetHandleInformation(event, &flags));
}

}  // namespace
