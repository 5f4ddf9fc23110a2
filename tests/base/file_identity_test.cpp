// Which file a path names: identities compared instead of texts, and the
// running program's own folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "base/FileIdentity.h"
#include "base/PathText.h"
#include "tests/support/Files.h"

namespace {

TEST(FileIdentity, PathsThatNameOneFileOrFolderAgreeWhateverTheirText) {
  TempDir root;
  ASSERT_TRUE(CreateDirectories(root / L"Install\\sub"));
  ASSERT_TRUE(WriteWholeFile(root / L"Install\\Tavro.exe", "main"));
  ASSERT_TRUE(WriteWholeFile(root / L"Install\\other.exe", "main"));
  const struct {
    std::wstring a, b;
    bool same;
  } cases[] = {
      {root / L"Install", root / L"install\\", true},
      {root / L"Install", root / L"Install\\sub\\..", true},
      {root / L"Install", root / L"Install\\.\\sub\\..\\.", true},
      {root / L"Install\\Tavro.exe", root / L"INSTALL\\tavro.EXE", true},
      {root / L"Install\\Tavro.exe", root / L"Install\\other.exe", false},  // the same bytes are not the same file
      {root / L"Install", root / L"Install\\sub", false},
      {root / L"Install", root / L"missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSameFileOnDisk(c.a, c.b), c.same) << WideToUtf8(c.a + L" | " + c.b);

  FileIdentity identity;
  DWORD error = ERROR_SUCCESS;
  EXPECT_FALSE(IdentityOfPath(root / L"missing", identity, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(FileIdentity, TheProgramsOwnFolderHoldsTheProgram) {
  const std::wstring program = OwnProgramPath(), folder = OwnFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), L'\\');
  EXPECT_EQ(program.compare(0, folder.size(), folder), 0);
  EXPECT_TRUE(IsExistingFile(program));
  EXPECT_FALSE(IsSameFileOnDisk(folder, folder + L".."));
}

}  // namespace
