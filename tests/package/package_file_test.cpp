// The package held as one file from the check to the delete: the reader over
// a handle it is given, what others can do to the package while it is held,
// and the delete through the handle.

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/Handles.h"
#include "base/PathText.h"
#include "package/PackageArchive.h"
#include "package/PackageFile.h"
#include "tests/support/Files.h"

namespace {

using ArchivePtr = std::unique_ptr<CPackageArchive>;

LONG CountOf(CPackageArchive& archive) {
  PACKAGE_ITEM item = {};
  EXPECT_EQ(archive.GetItem(-1, item), PKG_OK);
  return item.nIndex;
}

// Moves the handle's own file pointer somewhere the reader must not follow.
void MoveFilePointer(HANDLE file, LONGLONG to) {
  LARGE_INTEGER distance;
  distance.QuadPart = to;
  ASSERT_TRUE(::SetFilePointerEx(file, distance, nullptr, FILE_BEGIN));
}

// A copy of a fixture package in a scratch folder, held by a CPackageFile.
class HeldPackage : public testing::Test {
 protected:
  void Hold(const wchar_t* fixture) {
    ASSERT_TRUE(m_scratch.IsValid());
    m_path = m_scratch / L"package.zip";
    ASSERT_TRUE(::CopyFileW(PackagePath(fixture).c_str(), m_path.c_str(), FALSE));
    DWORD error = ERROR_SUCCESS;
    ASSERT_TRUE(m_file.Open(m_path, error)) << error;
  }

  TempDir m_scratch;
  std::wstring m_path;
  CPackageFile m_file;
};

// ---------------------------------------------------------------------------
// The reader over a handle

// The reader's behaviour through a handle it does not own, with the handle's
// file pointer moved away before and during the reading.
TEST(PackageOverHandle, ReadsAsByNameWithoutTheHandlesFilePointer) {
  const struct {
    const wchar_t* package;
    LONG count;
    LONG index;            // an item to extract
    const char* starting;  // how its content starts
  } cases[] = {
      {L"infozip.zip", 8, -1, nullptr},         // every item, compared below with the tool's sources
      {L"prefixed.zip", 3, 2, "stored"},        // bytes in front of the archive
      {L"descriptor.zip", 2, 1, "stored too"},  // data descriptors
      {L"empty.zip", 0, -1, nullptr},           // a bare end record
  };
  for (const auto& c : cases) {
    const std::string label = testing::PrintToString(std::wstring(c.package));
    TempDir scratch;
    UniqueHandle file(::CreateFileW(PackagePath(c.package).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.IsValid()) << label;
    MoveFilePointer(file.Get(), 7);
    ArchivePtr archive(CPackageArchive::OpenHandle(file.Get()));
    ASSERT_TRUE(archive) << label;
    ASSERT_EQ(CountOf(*archive), c.count) << label;
    for (LONG i = 0; i < c.count; ++i) {
      if (c.index >= 0 && i != c.index) continue;
      MoveFilePointer(file.Get(), 3 + i);
      PACKAGE_ITEM item = {};
      ASSERT_EQ(archive->GetItem(i, item), PKG_OK) << label << " item " << i;
      MoveFilePointer(file.Get(), 0);
      ASSERT_EQ(archive->ExtractItem(i, (scratch / item.szName).c_str()), PKG_OK) << label << " item " << i;
      if (item.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      std::string extracted;
      ASSERT_TRUE(ReadWholeFile(WithBackslashes(scratch / item.szName), extracted)) << label;
      if (c.starting) {
        EXPECT_EQ(extracted.rfind(c.starting, 0), 0u) << label;
      } else {
        EXPECT_EQ(extracted, ReadWholeFile(WithBackslashes(PackagePath(L"src\\" + std::wstring(item.szName)))))
            << label << " " << testing::PrintToString(std::wstring(item.szName));
      }
    }
    EXPECT_EQ(archive->Close(), PKG_OK);
    archive.reset();

    // The handle is still the caller's, open and readable.
    char head[2] = {};
    DWORD bytesRead = 0;
    MoveFilePointer(file.Get(), 0);
    EXPECT_TRUE(::ReadFile(file.Get(), head, sizeof(head), &bytesRead, nullptr)) << label;
    EXPECT_EQ(bytesRead, sizeof(head)) << label;
  }
}

TEST(PackageOverHandle, RefusesWhatIsNoArchiveAndLeavesTheHandleOpen) {
  UniqueHandle file(::CreateFileW(PackagePath(L"src\\update\\readme.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.IsValid());
  EXPECT_FALSE(ArchivePtr(CPackageArchive::OpenHandle(file.Get())));
  DWORD size = 0;
  EXPECT_NE(::GetFileSize(file.Get(), &size), INVALID_FILE_SIZE) << "the handle is not closed by the reader";

  EXPECT_FALSE(ArchivePtr(CPackageArchive::OpenHandle(nullptr)));
  EXPECT_FALSE(ArchivePtr(CPackageArchive::OpenHandle(INVALID_HANDLE_VALUE)));
}

// ---------------------------------------------------------------------------
// The package held from the check to the delete

TEST_F(HeldPackage, OthersCanNeitherWriteNorRenameNorReplaceNorDeleteIt) {
  ASSERT_NO_FATAL_FAILURE(Hold(L"seed.zip"));
  EXPECT_EQ(m_file.Size(), ReadWholeFile(PackagePath(L"seed.zip")).value_or("").size());
  const std::wstring other = m_scratch / L"other.zip";
  ASSERT_TRUE(WriteWholeFile(other, "a package of someone else's"));

  // A name that is open cannot be renamed onto: replacing fails with access
  // denied whatever the sharing.
  const struct {
    const char* what;
    DWORD error;
    bool (*attempt)(const std::wstring& package, const std::wstring& other);
  } attempts[] = {
      {"write", ERROR_SHARING_VIOLATION,
       [](const std::wstring& package, const std::wstring&) {
         return UniqueHandle(::CreateFileW(package.c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, 0, nullptr))
             .IsValid();
       }},
      {"read without sharing deletion", ERROR_SHARING_VIOLATION,
       [](const std::wstring& package, const std::wstring&) {
         return UniqueHandle(::CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr))
             .IsValid();
       }},
      {"rename", ERROR_SHARING_VIOLATION,
       [](const std::wstring& package, const std::wstring& other) {
         return ::MoveFileExW(package.c_str(), (other + L".moved").c_str(), 0) != FALSE;
       }},
      {"replace", ERROR_ACCESS_DENIED,
       [](const std::wstring& package, const std::wstring& other) {
         return ::MoveFileExW(other.c_str(), package.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
       }},
      {"delete", ERROR_SHARING_VIOLATION,
       [](const std::wstring& package, const std::wstring&) { return ::DeleteFileW(package.c_str()) != FALSE; }},
  };
  for (const auto& a : attempts) {
    const bool done = a.attempt(m_path, other);
    const DWORD error = ::GetLastError();
    EXPECT_FALSE(done) << a.what;
    EXPECT_EQ(error, a.error) << a.what;
  }

  // A reader that lets it be deleted may look, and the reader over the held
  // handle reads it.
  EXPECT_TRUE(UniqueHandle(::CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, 0, nullptr))
                  .IsValid());
  ArchivePtr archive(CPackageArchive::OpenHandle(m_file.Handle()));
  ASSERT_TRUE(archive);
  EXPECT_EQ(CountOf(*archive), 4);
  archive.reset();
  m_file.Close();
  EXPECT_EQ(ReadWholeFile(m_path), ReadWholeFile(PackagePath(L"seed.zip")));
  EXPECT_TRUE(FileExists(other));
}

TEST_F(HeldPackage, DeleteRemovesTheFileThatWasRead) {
  ASSERT_NO_FATAL_FAILURE(Hold(L"seed.zip"));
  {
    ArchivePtr archive(CPackageArchive::OpenHandle(m_file.Handle()));
    ASSERT_TRUE(archive);
    PACKAGE_ITEM item = {};
    ASSERT_EQ(archive->GetItem(1, item), PKG_OK);
    EXPECT_EQ(archive->ExtractItem(1, (m_scratch / L"a.txt").c_str()), PKG_OK);
  }
  DWORD error = ERROR_SUCCESS;
  ASSERT_TRUE(m_file.Delete(error)) << error;
  EXPECT_FALSE(PathExists(m_path));
  EXPECT_FALSE(m_file.IsOpen());
  EXPECT_FALSE(m_file.Delete(error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // A read-only package refuses to go, and is kept, still held.
  ASSERT_NO_FATAL_FAILURE(Hold(L"seed.zip"));
  m_file.Close();
  ASSERT_TRUE(::SetFileAttributesW(m_path.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(m_file.Open(m_path, error)) << error;
  EXPECT_FALSE(m_file.Delete(error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(m_file.IsOpen());
  m_file.Close();
  EXPECT_TRUE(FileExists(m_path));
  ::SetFileAttributesW(m_path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(PackageFileOpen, RefusesWhatCannotBeHeldAsOneFile) {
  TempDir scratch;
  const std::wstring written = scratch / L"written.zip";
  ASSERT_TRUE(WriteWholeFile(written, "being written"));
  UniqueHandle writer(::CreateFileW(written.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer.IsValid());
  // A pipe would give the check and the reading different bytes.
  const std::wstring pipeName = L"\\\\.\\pipe\\tavro-package-" + std::to_wstring(::GetCurrentProcessId());
  UniqueHandle pipe(
      ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(pipe.IsValid());

  const struct {
    std::wstring path;
    DWORD error;
  } cases[] = {
      {scratch / L"missing.zip", ERROR_FILE_NOT_FOUND},
      {scratch.Path(), ERROR_ACCESS_DENIED},
      {written, ERROR_SHARING_VIOLATION},
      {pipeName, ERROR_BAD_FILE_TYPE},
  };
  for (const auto& c : cases) {
    CPackageFile file;
    DWORD error = ERROR_SUCCESS;
    EXPECT_FALSE(file.Open(c.path, error)) << testing::PrintToString(c.path);
    EXPECT_EQ(error, c.error) << testing::PrintToString(c.path);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Handle(), nullptr);
  }
}

}  // namespace
