#include <gtest/gtest.h>

#include "framework/AfxMessageBox.h"
#include "framework/CWinApp.h"

namespace {

TEST(AppName, IsTheExecutableFileNameWithoutExtension) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
  } cases[] = {
      {L"C:\\Program Files\\Tavro\\TavroUpdate.exe", L"TavroUpdate"},
      {L"Z:/work/build/TavroRegister.exe", L"TavroRegister"},
      {L"C:\\a.b\\prog", L"prog"},
      {L"C:\\x\\archive.tar.gz", L"archive.tar"},
      {L"C:\\x\\.hidden", L".hidden"},
      {L"plain.exe", L"plain"},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_STREQ(AppNameFromModulePath(c.path), c.name);
}

TEST(AppName, ComesFromTheModuleWhenNoneIsGiven) {
  CWinApp app;
  EXPECT_EQ(AfxGetApp(), &app);
  EXPECT_STREQ(app.m_pszAppName, L"framework_app_test");
  EXPECT_EQ(app.ExitInstance(), 0);
  app.SetExitCode(3);
  EXPECT_EQ(app.ExitInstance(), 3);
}

TEST(AppName, AGivenNameWins) {
  CWinApp app(L"Given");
  EXPECT_STREQ(app.m_pszAppName, L"Given");
}

TEST(MessageBoxStyle, AddsTheExclamationIconOnlyWhenNoIconIsNamed) {
  EXPECT_EQ(AfxMessageBoxStyle(MB_OK), static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
  EXPECT_EQ(AfxMessageBoxStyle(MB_YESNO), static_cast<UINT>(MB_YESNO | MB_ICONEXCLAMATION));
  EXPECT_EQ(AfxMessageBoxStyle(MB_OK | MB_ICONERROR), static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_EQ(AfxMessageBoxStyle(MB_ICONINFORMATION), static_cast<UINT>(MB_ICONINFORMATION));
}

}  // namespace
