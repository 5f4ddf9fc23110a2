// The package held as one file from the check to the delete: the reader over
// a handle it is given, what others can do to the package while it is held,
// and the delete through the handle.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/Handles.h"
#include "base/PathText.h"
#include "package/PackageArchive.h"
#include "package/PackageFile.h"
#include "tests/support/Files.h"
#include "tests/support/PackageFacts.h"
#include "tests/support/PackageReader.h"

namespace {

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

// Through a handle it does not own, the reader gives what it gives by name:
// the same items, described and inflated alike, with the handle's file
// pointer moved away before and between its reads.
TEST(PackageOverHandle, ReadsAsByNameWithoutTheHandlesFilePointer) {
  // Written by a tool; bytes in front of the archive; data descriptors; a
  // bare end record.
  for (const wchar_t* package : {L"infozip.zip", L"prefixed.zip", L"descriptor.zip", L"empty.zip"}) {
    const std::string label = testing::PrintToString(std::wstring(package));
    TempDir scratch;
    UniqueHandle file(
        ::CreateFileW(PackagePath(package).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.IsValid()) << label;
    MoveFilePointer(file.Get(), 7);
    ArchivePtr archive(CPackageArchive::OpenHandle(file.Get()));
    ArchivePtr reference = OpenArchive(PackagePath(package));
    ASSERT_TRUE(archive && reference) << label;
    PACKAGE_ITEM count = {};
    EXPECT_PKG_EQ(archive->GetItem(-1, count), PKG_OK);
    ASSERT_EQ(count.nIndex, facts::Count(package)) << label;
    for (LONG i = 0; i < count.nIndex; ++i) {
      MoveFilePointer(file.Get(), 3 + i);
      PACKAGE_ITEM item = {}, expected = {};
      ASSERT_PKG_EQ(archive->GetItem(i, item), PKG_OK);
      ASSERT_PKG_EQ(reference->GetItem(i, expected), PKG_OK);
      EXPECT_EQ(memcmp(&item, &expected, sizeof(item)), 0) << label << " item " << i;
      MoveFilePointer(file.Get(), 0);
      const InflatedItem byHandle = InflateToFile(*archive, i, scratch / L"by_handle");
      const InflatedItem byName = InflateToFile(*reference, i, scratch / L"by_name");
      ASSERT_PKG_EQ(byHandle.result, PKG_OK);
      ASSERT_PKG_EQ(byName.result, PKG_OK);
      EXPECT_EQ(byHandle.bytes, byName.bytes) << label << " " << testing::PrintToString(std::wstring(item.szName));
      EXPECT_EQ(byHandle.bytes.size(), item.dwUncompressedSize) << label << " item " << i;
    }
    EXPECT_PKG_EQ(archive->Close(), PKG_OK);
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
  PACKAGE_ITEM count = {};
  EXPECT_PKG_EQ(archive->GetItem(-1, count), PKG_OK);
  EXPECT_EQ(count.nIndex, facts::Count(L"seed.zip"));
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
    ASSERT_PKG_EQ(archive->GetItem(1, item), PKG_OK);
    EXPECT_PKG_EQ(InflateToFile(*archive, 1, m_scratch / L"a.txt").result, PKG_OK);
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

  // Another program reads it without sharing its deletion: it is held for
  // reading, nobody can change it, and it is kept at the end.
  UniqueHandle reader(::CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader.IsValid());
  ASSERT_TRUE(m_file.Open(m_path, error)) << error;
  EXPECT_FALSE(::DeleteFileW(m_path.c_str()));
  EXPECT_FALSE(
      UniqueHandle(::CreateFileW(m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr))
          .IsValid());
  EXPECT_TRUE(ArchivePtr(CPackageArchive::OpenHandle(m_file.Handle())));
  reader.Reset();
  EXPECT_FALSE(m_file.Delete(error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  m_file.Close();
  EXPECT_TRUE(FileExists(m_path));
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
