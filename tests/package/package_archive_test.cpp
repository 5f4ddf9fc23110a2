// The reader against packages written by real zip tools and against hand-built
// packages with faults in them (see tests/support/zip_fixtures.py).

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/Handles.h"
#include "base/PathText.h"
#include "package/PackageItemInfo.h"
#include "tests/support/Files.h"
#include "tests/support/PackageFacts.h"
#include "tests/support/PackageReader.h"

namespace {

ArchivePtr OpenPackage(const std::wstring& name) { return OpenArchive(PackagePath(name)); }

LONG CountOf(CPackageArchive& archive) {
  PACKAGE_ITEM item = {};
  EXPECT_PKG_EQ(archive.GetItem(-1, item), PKG_OK);
  return item.nIndex;
}

// Index of the item with this cleaned name, or -1.
LONG FindItem(CPackageArchive& archive, const std::wstring& name) {
  const LONG count = CountOf(archive);
  for (LONG i = 0; i < count; ++i) {
    PACKAGE_ITEM item = {};
    if (archive.GetItem(i, item) == PKG_OK && name == item.szName) return i;
  }
  return -1;
}

PACKAGE_ITEM Describe(CPackageArchive& archive, const std::wstring& name) {
  PACKAGE_ITEM item = {};
  const LONG index = FindItem(archive, name);
  EXPECT_GE(index, 0) << testing::PrintToString(name);
  if (index >= 0) {
    EXPECT_PKG_EQ(archive.GetItem(index, item), PKG_OK);
  }
  return item;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packages written by real tools

struct ToolCase {
  const wchar_t* package;
  bool recordsAccessTime;  // in a 'UT' field; without, the access time is the DOS stamp's
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << testing::PrintToString(std::wstring(c.package)); }

class ToolPackage : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolPackage, ExtractsEveryItemWithContentAttributesAndTimes) {
  const ToolCase& tool = GetParam();
  TempDir scratch;
  ArchivePtr archive = OpenPackage(tool.package);
  ASSERT_TRUE(archive);
  const LONG count = CountOf(*archive);
  ASSERT_EQ(count, facts::Count(tool.package));
  const ULONGLONG modified = UnixTime(facts::Number("source.mtime"));
  const ULONGLONG accessed = tool.recordsAccessTime ? UnixTime(facts::Number("source.atime")) : modified;

  std::map<std::wstring, PACKAGE_ITEM> items;
  for (LONG i = 0; i < count; ++i) {
    PACKAGE_ITEM item = {};
    ASSERT_PKG_EQ(archive->GetItem(i, item), PKG_OK) << i;
    EXPECT_EQ(item.nIndex, i);
    ASSERT_PKG_EQ(archive->ExtractItem(i, (scratch / item.szName).c_str()), PKG_OK) << i;
    items[item.szName] = item;
  }
  EXPECT_PKG_EQ(archive->Close(), PKG_OK);

  const std::vector<std::wstring> directories = facts::Names("source.folder");
  const std::vector<std::wstring> files = facts::Names("source.file");
  const std::vector<std::wstring> readOnly = facts::Names("source.read_only");
  ASSERT_EQ(items.size(), directories.size() + files.size());
  for (const std::wstring& name : directories) {
    ASSERT_EQ(items.count(name), 1u) << testing::PrintToString(name);
    EXPECT_EQ(items[name].dwAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_NE(GetFileAttributesW((scratch / name).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  }
  for (const std::wstring& name : files) {
    ASSERT_EQ(items.count(name), 1u) << testing::PrintToString(name);
    const PACKAGE_ITEM& item = items[name];
    const std::wstring path = WithBackslashes(scratch / name);
    const bool isReadOnly = std::find(readOnly.begin(), readOnly.end(), name) != readOnly.end();
    EXPECT_EQ(item.dwAttributes, FILE_ATTRIBUTE_ARCHIVE | (isReadOnly ? FILE_ATTRIBUTE_READONLY : 0));
    EXPECT_EQ(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, isReadOnly ? FILE_ATTRIBUTE_READONLY : 0u);
    EXPECT_EQ(ToUInt64(item.ftLastWriteTime), modified);
    EXPECT_EQ(ToUInt64(item.ftLastAccessTime), accessed);
    // Times first: reading the file moves its access time.
    const FileTimes onDisk = TimesOf(path);
    EXPECT_EQ(onDisk.write, modified) << testing::PrintToString(name);
    EXPECT_EQ(onDisk.access, accessed) << testing::PrintToString(name);

    std::string extracted, original;
    ASSERT_TRUE(ReadWholeFile(path, extracted));
    ASSERT_TRUE(ReadWholeFile(WithBackslashes(PackagePath(L"src\\" + name)), original));
    EXPECT_EQ(extracted, original) << testing::PrintToString(name);
    EXPECT_EQ(item.dwUncompressedSize, original.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolPackage,
                         testing::Values(ToolCase{L"infozip.zip", true}, ToolCase{L"bsdtar.zip", true},
                                         ToolCase{L"7z.zip", false}, ToolCase{L"pyzip.zip", false}),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                           std::wstring name = info.param.package;
                           return std::string(name.begin(), name.begin() + name.find(L'.'));
                         });

// ---------------------------------------------------------------------------
// Opening

TEST(PackageOpen, RefusesWhatIsNoAcceptableArchive) {
  TempDir scratch;
  std::string zip;
  ASSERT_TRUE(ReadWholeFile(PackagePath(L"pyzip.zip"), zip));
  const size_t end = zip.size() - 22;  // the end record, no comment
  ASSERT_EQ(zip.compare(end, 4, "PK\x05\x06"), 0);

  struct Case {
    const char* label;
    std::string content;
  };
  auto patched = [&](size_t offset, char value) {
    std::string copy = zip;
    copy[offset] = value;
    return copy;
  };
  const Case cases[] = {
      {"not a zip", "just some text, no end record"},
      {"empty file", ""},
      {"cut before the end record", zip.substr(0, end + 10)},
      {"disk number", patched(end + 4, 1)},
      {"disk of the central directory", patched(end + 6, 1)},
      {"item counts differ", patched(end + 8, 1)},
      {"central directory ends after the record", patched(end + 15, 0x7F)},
  };
  for (const Case& c : cases) {
    const std::wstring path = scratch / L"bad.zip";
    ASSERT_TRUE(WriteWholeFile(path, c.content));
    ArchivePtr archive = OpenArchive(path);
    EXPECT_FALSE(archive) << c.label;
    archive.reset();
    // Refused or not, the file is not held open.
    EXPECT_TRUE(DeleteFileW(path.c_str())) << c.label;
  }
  EXPECT_FALSE(OpenArchive(scratch / L"missing.zip"));
  EXPECT_FALSE(ArchivePtr(CPackageArchive::Open(nullptr)));
}

TEST(PackageOpen, TakesArchivesWithBytesAroundThem) {
  TempDir scratch;
  ArchivePtr archive = OpenPackage(L"prefixed.zip");
  ASSERT_TRUE(archive);
  const LONG count = facts::Count(L"prefixed.zip");
  ASSERT_EQ(CountOf(*archive), count);
  for (LONG i = 0; i < count; ++i) {
    PACKAGE_ITEM item = {};
    ASSERT_PKG_EQ(archive->GetItem(i, item), PKG_OK);
    ASSERT_PKG_EQ(archive->ExtractItem(i, (scratch / item.szName).c_str()), PKG_OK);
  }
  // The local 'UT' field is found although the archive starts 1000 bytes in.
  const PACKAGE_ITEM a = Describe(*archive, L"p/a.txt");
  const ULONGLONG modified = UnixTime(facts::Number("ut.modification"));
  EXPECT_EQ(ToUInt64(a.ftLastWriteTime), modified);
  EXPECT_EQ(ToUInt64(a.ftLastAccessTime), UnixTime(facts::Number("ut.access")));
  EXPECT_EQ(ToUInt64(a.ftCreationTime), UnixTime(facts::Number("ut.creation")));
  EXPECT_EQ(TimesOf(scratch / L"p\\a.txt").write, modified);
  std::string content;
  ASSERT_TRUE(ReadWholeFile(scratch / L"p\\b.txt", content));
  EXPECT_EQ(content, "stored");
  archive.reset();

  archive = OpenPackage(L"trailing.zip");
  ASSERT_TRUE(archive);
  ASSERT_PKG_EQ(archive->ExtractItem(0, (scratch / L"t.txt").c_str()), PKG_OK);
  ASSERT_TRUE(ReadWholeFile(scratch / L"t.txt", content));
  EXPECT_EQ(content.size(), facts::Items(L"trailing.zip").at(0).size);
}

// ---------------------------------------------------------------------------
// Counting and indexes

TEST(PackageItems, CountAndIndexBounds) {
  TempDir scratch;
  ArchivePtr empty = OpenPackage(L"empty.zip");
  ASSERT_TRUE(empty);
  PACKAGE_ITEM item;
  memset(&item, 0x5A, sizeof(item));
  ASSERT_PKG_EQ(empty->GetItem(-1, item), PKG_OK);
  EXPECT_EQ(item.nIndex, 0);
  EXPECT_EQ(item.szName[0], L'\0');
  EXPECT_EQ(item.dwAttributes | item.dwCompressedSize | item.dwUncompressedSize, 0u);
  EXPECT_EQ(ToUInt64(item.ftLastWriteTime) | ToUInt64(item.ftCreationTime) | ToUInt64(item.ftLastAccessTime), 0u);
  EXPECT_PKG_EQ(empty->GetItem(0, item), PKG_E_INDEX);
  EXPECT_PKG_EQ(empty->ExtractItem(0, (scratch / L"x").c_str()), PKG_E_INDEX);

  ArchivePtr archive = OpenPackage(L"descriptor.zip");
  ASSERT_TRUE(archive);
  const LONG count = facts::Count(L"descriptor.zip");
  ASSERT_EQ(CountOf(*archive), count);
  PACKAGE_ITEM untouched;
  memset(&untouched, 0x5A, sizeof(untouched));
  for (LONG index : std::initializer_list<LONG>{-2, count, 0x7FFFFFFF, -0x7FFFFFFF - 1}) {
    PACKAGE_ITEM probe = untouched;
    EXPECT_PKG_EQ(archive->GetItem(index, probe), PKG_E_INDEX) << index;
    EXPECT_EQ(memcmp(&probe, &untouched, sizeof(probe)), 0) << index;
  }
  for (LONG index : std::initializer_list<LONG>{-1, count})
    EXPECT_PKG_EQ(archive->ExtractItem(index, (scratch / L"x").c_str()), PKG_E_INDEX);
  EXPECT_FALSE(PathExists(scratch / L"x"));

  // Items with a data descriptor, visited backwards and forwards again.
  for (LONG index : {count - 1, 0L, count - 1}) {
    PACKAGE_ITEM described = {};
    ASSERT_PKG_EQ(archive->GetItem(index, described), PKG_OK);
    EXPECT_PKG_EQ(archive->ExtractItem(index, (scratch / described.szName).c_str()), PKG_OK);
  }
  std::string content;
  ASSERT_TRUE(ReadWholeFile(scratch / L"s.txt", content));
  EXPECT_EQ(content, "stored too");
}

TEST(PackageItems, UnreadableCentralEntryFailsWithoutStepping) {
  ArchivePtr archive = OpenPackage(L"badcentral.zip");
  ASSERT_TRUE(archive);
  const LONG count = facts::Count(L"badcentral.zip");
  EXPECT_EQ(CountOf(*archive), count);
  // The entry with the broken central header, one before it and the last one
  // after it.
  const LONG broken = static_cast<LONG>(facts::Number("badcentral.zip.broken"));
  const LONG before = broken - 1, after = count - 1;
  ASSERT_TRUE(before >= 0 && after > broken) << "the test needs an entry on either side of the broken one";
  PACKAGE_ITEM item = {};
  // Every visit order ends in a code; entries before the broken one stay readable.
  for (LONG index : {before, broken, after, after, 0L, after, before, broken}) {
    const PACKAGE_ITEM previous = item;
    const DWORD result = archive->GetItem(index, item);
    EXPECT_PKG_EQ(result, index < broken ? PKG_OK : PKG_E_HEADER) << index;
    if (result == PKG_OK) {
      EXPECT_EQ(item.nIndex, index);
    } else {
      EXPECT_EQ(memcmp(&previous, &item, sizeof(item)), 0);
    }
  }
  TempDir scratch;
  EXPECT_PKG_EQ(archive->ExtractItem(after, (scratch / L"after.txt").c_str()), PKG_E_HEADER);
  EXPECT_FALSE(PathExists(scratch / L"after.txt"));
  EXPECT_PKG_EQ(archive->ExtractItem(0, (scratch / L"0.txt").c_str()), PKG_OK);
}

// ---------------------------------------------------------------------------
// Damaged and unusual items

TEST(PackageItems, FaultyItemsGiveTheirCodes) {
  TempDir scratch;
  struct Case {
    const wchar_t* package;
    std::wstring item;     // as stored
    DWORD describeResult;  // GetItem
    DWORD extractResult;   // ExtractItem
  } const cases[] = {
      {L"crc.zip", L"bad.txt", PKG_OK, PKG_E_DATA},
      {L"crc.zip", L"badstored.txt", PKG_OK, PKG_E_DATA},
      {L"crc.zip", L"good.txt", PKG_OK, PKG_OK},
      {L"method.zip", L"m12.bin", PKG_E_HEADER, PKG_E_HEADER},
      {L"method.zip", L"ok.txt", PKG_OK, PKG_OK},
      {L"encrypted.zip", L"secret.txt", PKG_OK, PKG_E_ENCRYPTED},
      {L"extra_past_end.zip", L"x.txt", PKG_E_READ, PKG_E_READ},
      {L"mismatch.zip", L"method.txt", PKG_E_HEADER, PKG_E_HEADER},
      {L"mismatch.zip", L"namelen.txt", PKG_E_HEADER, PKG_E_HEADER},
      {L"mismatch.zip", L"size.txt", PKG_E_HEADER, PKG_E_HEADER},
      {L"mismatch.zip", L"fine.txt", PKG_OK, PKG_OK},
      {L"short_stored.zip", L"short.txt", PKG_OK, PKG_E_DATA},
      {L"longnames.zip", L"L/" + std::wstring(258, L'b'), PKG_E_HEADER, PKG_E_HEADER},
  };
  for (const Case& c : cases) {
    const LONG index = facts::ItemIndex(c.package, c.item);
    const std::string label = testing::PrintToString(std::wstring(c.package)) + " item " + std::to_string(index) + " " +
                              testing::PrintToString(c.item.substr(0, 20));
    ArchivePtr archive = OpenPackage(c.package);
    ASSERT_TRUE(archive) << label;
    PACKAGE_ITEM item;
    memset(&item, 0x5A, sizeof(item));
    const PACKAGE_ITEM untouched = item;
    EXPECT_PKG_EQ(archive->GetItem(index, item), c.describeResult) << label;
    if (c.describeResult != PKG_OK) {
      EXPECT_EQ(memcmp(&item, &untouched, sizeof(item)), 0) << label;
    }

    // Where there was no file, a failed item leaves none; where there
    // was one, it is left exactly as it was.
    const std::wstring target = scratch / (L"out_" + std::to_wstring(index));
    RemoveTree(target);
    EXPECT_PKG_EQ(archive->ExtractItem(index, target.c_str()), c.extractResult) << label;
    EXPECT_EQ(PathExists(target), c.extractResult == PKG_OK) << label;

    ASSERT_TRUE(WriteWholeFile(target, "old content")) << label;
    const FileTimes before = TimesOf(target);
    EXPECT_PKG_EQ(archive->ExtractItem(index, target.c_str()), c.extractResult) << label;
    std::string content;
    ASSERT_TRUE(ReadWholeFile(target, content)) << label;
    if (c.extractResult == PKG_OK) {
      EXPECT_NE(content, "old content") << label;
    } else {
      EXPECT_EQ(content, "old content") << label;
      EXPECT_EQ(TimesOf(target).write, before.write) << label;
    }
    EXPECT_EQ(EntriesOf(scratch.Path()), std::vector<std::wstring>{L"out_" + std::to_wstring(index)})
        << label << ": nothing but the target is left in the folder";
    RemoveTree(target);
  }
}

TEST(PackageItems, EncryptedItemLeavesAnExistingFileAlone) {
  TempDir scratch;
  ASSERT_TRUE(WriteWholeFile(scratch / L"secret.txt", "old"));
  ArchivePtr archive = OpenPackage(L"encrypted.zip");
  ASSERT_TRUE(archive);
  EXPECT_PKG_EQ(archive->ExtractItem(0, (scratch / L"secret.txt").c_str()), PKG_E_ENCRYPTED);
  std::string content;
  ASSERT_TRUE(ReadWholeFile(scratch / L"secret.txt", content));
  EXPECT_EQ(content, "old");
}

TEST(PackageItems, NamesAreCleanedAndDecodedAsUtf8) {
  const std::vector<std::wstring> expected = {
      L"evil1.txt", L"evil2.txt", L"evil3.txt", L"abs/evil4.txt", L"evil5.txt", L"x/y.txt", L"srv\\share\\evil6.txt",
      L"w.txt",     L""};
  TempDir scratch;
  CurrentDirectoryGuard guard;
  const std::wstring package = PackagePath(L"names.zip");
  const std::wstring legacy = PackagePath(L"legacy.zip");
  const std::wstring longNames = PackagePath(L"longnames.zip");
  ASSERT_TRUE(SetCurrentDirectoryW(scratch.Path().c_str()));
  ArchivePtr archive = OpenArchive(package);
  ASSERT_TRUE(archive);
  ASSERT_EQ(CountOf(*archive), static_cast<LONG>(expected.size()));
  for (LONG i = 0; i < static_cast<LONG>(expected.size()) - 1; ++i) {
    PACKAGE_ITEM item = {};
    ASSERT_PKG_EQ(archive->GetItem(i, item), PKG_OK);
    EXPECT_EQ(std::wstring(item.szName), expected[i]);
    // Relative to the root: every item lands inside it.
    EXPECT_PKG_EQ(archive->ExtractItem(i, item.szName), PKG_OK);
    EXPECT_TRUE(PathExists(scratch / expected[i])) << i;
  }

  archive = OpenArchive(legacy);
  ASSERT_TRUE(archive);
  PACKAGE_ITEM item = {};
  ASSERT_PKG_EQ(archive->GetItem(0, item), PKG_OK);
  const std::wstring name = item.szName;
  EXPECT_NE(name.find(L'\xFFFD'), std::wstring::npos);
  EXPECT_EQ(name.substr(name.size() - 4), L".txt");

  // 259 bytes are taken whole; the root in front makes the target too long,
  // which is refused before anything is created.
  archive = OpenArchive(longNames);
  ASSERT_TRUE(archive);
  ASSERT_PKG_EQ(archive->GetItem(0, item), PKG_OK);
  EXPECT_EQ(std::wstring(item.szName), facts::Items(L"longnames.zip").at(0).name);
  EXPECT_PKG_EQ(archive->ExtractItem(0, item.szName), PKG_E_CREATE);
  EXPECT_FALSE(PathExists(scratch / L"L"));
}

TEST(PackageItems, TimesComeFromTheDosStampAndTheLocalUtField) {
  ArchivePtr archive = OpenPackage(L"ut.zip");
  ASSERT_TRUE(archive);
  // The items' DOS stamp, local time, and the tests run in UTC.
  const ULONGLONG dos = UnixTime(facts::Number("stamp.seconds"));
  const ULONGLONG t1 = UnixTime(facts::Number("ut.modification")), t2 = UnixTime(facts::Number("ut.access"));
  const struct {
    const wchar_t* name;
    ULONGLONG modification, access, creation;
  } cases[] = {
      {L"mod_only.txt", t1, dos, dos},
      {L"announces_three.txt", t1, dos, dos},
      {L"field_cut.txt", t1, t2, dos},
      {L"after_other.txt", dos, t2, dos},
      {L"four_bytes.txt", dos, dos, dos},
      {L"bad_stamp.txt", 0, 0, 0},
      {L"feb30.txt", 0, 0, 0},
      {L"hour24.txt", 0, 0, 0},
      {L"negative.txt", UnixTime(facts::Number("ut.negative")), dos, dos},
  };
  for (const auto& c : cases) {
    const PACKAGE_ITEM item = Describe(*archive, c.name);
    EXPECT_EQ(ToUInt64(item.ftLastWriteTime), c.modification) << testing::PrintToString(std::wstring(c.name));
    EXPECT_EQ(ToUInt64(item.ftLastAccessTime), c.access) << testing::PrintToString(std::wstring(c.name));
    EXPECT_EQ(ToUInt64(item.ftCreationTime), c.creation) << testing::PrintToString(std::wstring(c.name));
  }

  // A file whose stamp is no time keeps the time of its writing.
  TempDir scratch;
  const LONG index = FindItem(*archive, L"bad_stamp.txt");
  ASSERT_PKG_EQ(archive->ExtractItem(index, (scratch / L"bad.txt").c_str()), PKG_OK);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG written = TimesOf(scratch / L"bad.txt").write;
  EXPECT_LE(written, ToUInt64(now));
  EXPECT_GT(written + 600ULL * 10000000, ToUInt64(now));
}

TEST(PackageItems, WrittenFilesCarryAttributesAndTimes) {
  TempDir scratch;
  ArchivePtr archive = OpenPackage(L"attrs.zip");
  ASSERT_TRUE(archive);
  const struct {
    const wchar_t* name;
    DWORD attributes;
  } cases[] = {
      {L"hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {L"system_ro.txt", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
      {L"ntfs_dir/", FILE_ATTRIBUTE_DIRECTORY},
      {L"unix_ro.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
      {L"unix_dir/", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE},
      {L"unix_rw.txt", FILE_ATTRIBUTE_ARCHIVE},
      {L"mac_dir_no_slash", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
      {L"zero.txt", FILE_ATTRIBUTE_ARCHIVE},
  };
  const DWORD checkedAttributes =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
  for (const auto& c : cases) {
    const std::string label = testing::PrintToString(std::wstring(c.name));
    const LONG index = FindItem(*archive, c.name);
    ASSERT_GE(index, 0) << label;
    PACKAGE_ITEM item = {};
    ASSERT_PKG_EQ(archive->GetItem(index, item), PKG_OK);
    EXPECT_EQ(item.dwAttributes, c.attributes) << label;
    const std::wstring path = WithBackslashes(scratch / c.name);
    ASSERT_PKG_EQ(archive->ExtractItem(index, path.c_str()), PKG_OK) << label;
    const DWORD attributesOnDisk = GetFileAttributesW(path.c_str());
    ASSERT_NE(attributesOnDisk, INVALID_FILE_ATTRIBUTES) << label;
    if (c.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Directories get neither attributes nor times.
      EXPECT_EQ(attributesOnDisk & checkedAttributes, FILE_ATTRIBUTE_DIRECTORY) << label;
      continue;
    }
    EXPECT_EQ(attributesOnDisk & checkedAttributes, c.attributes & checkedAttributes) << label;
    const FileTimes times = TimesOf(path);
    EXPECT_EQ(times.write, ToUInt64(item.ftLastWriteTime)) << label;
    EXPECT_EQ(times.access, ToUInt64(item.ftLastAccessTime)) << label;
  }
  EXPECT_EQ(TimesOf(scratch / L"zero.txt").write, UnixTime(facts::Number("ut.modification")));
  std::string content = "x";
  ASSERT_TRUE(ReadWholeFile(scratch / L"zero.txt", content));
  EXPECT_TRUE(content.empty());
}

// ---------------------------------------------------------------------------
// Sharing, replacing and where targets land

TEST(PackageFiles, PackageIsReadableButNotDeletableWhileOpen) {
  TempDir scratch;
  const std::wstring package = scratch / L"package.zip";
  ASSERT_TRUE(CopyFileW(PackagePath(L"descriptor.zip").c_str(), package.c_str(), FALSE));
  ArchivePtr archive = OpenArchive(package);
  ASSERT_TRUE(archive);

  UniqueHandle reader(CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reader.IsValid());
  reader.Reset();
  UniqueHandle writer(CreateFileW(package.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  EXPECT_FALSE(writer.IsValid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(DeleteFileW(package.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  EXPECT_PKG_EQ(archive->Close(), PKG_OK);
  EXPECT_TRUE(DeleteFileW(package.c_str()));
}

TEST(PackageFiles, ReplacesFilesUnlessSomeoneHoldsThem) {
  TempDir scratch;
  ArchivePtr archive = OpenPackage(L"trailing.zip");
  ASSERT_TRUE(archive);
  PACKAGE_ITEM item = {};
  ASSERT_PKG_EQ(archive->GetItem(0, item), PKG_OK);
  const std::wstring target = scratch / L"t.txt";

  ASSERT_TRUE(WriteWholeFile(target, "old content"));
  {
    UniqueHandle holder(CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder.IsValid());
    EXPECT_PKG_EQ(archive->ExtractItem(0, target.c_str()), PKG_E_CREATE);
  }
  std::string content;
  ASSERT_TRUE(ReadWholeFile(target, content));
  EXPECT_EQ(content, "old content");

  EXPECT_PKG_EQ(archive->ExtractItem(0, target.c_str()), PKG_OK);
  EXPECT_EQ(TimesOf(target).write, ToUInt64(item.ftLastWriteTime));
  ASSERT_TRUE(ReadWholeFile(target, content));
  EXPECT_EQ(content.size(), item.dwUncompressedSize);

  // A directory where the file should go cannot be replaced.
  CreateDirectoryW((scratch / L"dir").c_str(), nullptr);
  EXPECT_PKG_EQ(archive->ExtractItem(0, (scratch / L"dir").c_str()), PKG_E_CREATE);

  // What an earlier update wrote read-only, hidden or system is replaced,
  // and the new file has the item's attributes, not the old ones.
  const DWORD checkedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (DWORD oldAttributes : {DWORD(FILE_ATTRIBUTE_READONLY), DWORD(FILE_ATTRIBUTE_HIDDEN),
                              DWORD(FILE_ATTRIBUTE_SYSTEM), checkedAttributes}) {
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(WriteWholeFile(target, "old content"));
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), oldAttributes));
    EXPECT_PKG_EQ(archive->ExtractItem(0, target.c_str()), PKG_OK) << oldAttributes;
    ASSERT_TRUE(ReadWholeFile(target, content));
    EXPECT_EQ(content.size(), item.dwUncompressedSize) << oldAttributes;
    EXPECT_EQ(GetFileAttributesW(target.c_str()) & checkedAttributes, item.dwAttributes & checkedAttributes)
        << oldAttributes;
  }

  // A read-only file that someone holds stays read-only and whole.
  ASSERT_TRUE(WriteWholeFile(target, "old content"));
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  {
    UniqueHandle holder(CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder.IsValid());
    EXPECT_PKG_EQ(archive->ExtractItem(0, target.c_str()), PKG_E_CREATE);
  }
  EXPECT_EQ(GetFileAttributesW(target.c_str()) & checkedAttributes, DWORD(FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(ReadWholeFile(target, content));
  EXPECT_EQ(content, "old content");
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(PackageFiles, RelativeTargetsStayUnderTheDirectoryOfOpen) {
  TempDir scratch;
  CurrentDirectoryGuard guard;
  const std::wstring root = scratch / L"root\\";
  const std::wstring elsewhere = scratch / L"elsewhere\\";
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW(elsewhere.c_str(), nullptr);
  const std::wstring package = PackagePath(L"seed.zip");

  ASSERT_TRUE(SetCurrentDirectoryW(root.c_str()));
  ArchivePtr archive = OpenArchive(package);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(SetCurrentDirectoryW(elsewhere.c_str()));
  ASSERT_TRUE(RemoveDirectoryW(root.c_str()));
  const LONG folder = facts::ItemIndex(L"seed.zip", L"seed/");
  const LONG file = facts::ItemIndex(L"seed.zip", L"seed/a.txt");
  const LONG storedFile = facts::ItemIndex(L"seed.zip", L"seed/b/c.bin");

  // A directory item with an empty target brings the root back.
  EXPECT_PKG_EQ(archive->ExtractItem(folder, L""), PKG_OK);
  EXPECT_TRUE(PathExists(root));
  // Missing nested folders are made on the way, under the root.
  EXPECT_PKG_EQ(archive->ExtractItem(storedFile, L"n1/n2\\n3/c.bin"), PKG_OK);
  EXPECT_TRUE(PathExists(root + L"n1\\n2\\n3\\c.bin"));
  EXPECT_PKG_EQ(archive->ExtractItem(folder, L"d1/d2/"), PKG_OK);
  EXPECT_TRUE(PathExists(root + L"d1\\d2"));
  // Absolute targets are taken as they are.
  EXPECT_PKG_EQ(archive->ExtractItem(file, (elsewhere + L"abs\\a.txt").c_str()), PKG_OK);
  EXPECT_TRUE(PathExists(elsewhere + L"abs\\a.txt"));

  EXPECT_EQ(EntriesOf(elsewhere), std::vector<std::wstring>{L"abs"});
}

TEST(PackageFiles, TargetsBeyondThePathLimitAreRefusedWhole) {
  TempDir scratch;
  CurrentDirectoryGuard guard;
  const std::wstring package = PackagePath(L"seed.zip");
  ASSERT_TRUE(SetCurrentDirectoryW(scratch.Path().c_str()));
  ArchivePtr archive = OpenArchive(package);
  ASSERT_TRUE(archive);
  const size_t rootLength = scratch.Path().size() + 1;  // the root ends in a separator
  ASSERT_LT(rootLength, 150u);
  const LONG folder = facts::ItemIndex(L"seed.zip", L"seed/");
  const LONG file = facts::ItemIndex(L"seed.zip", L"seed/a.txt");

  auto relativeOf = [&](size_t totalLength) {
    // "d\" and a file name, so that root + target has totalLength units.
    return L"d\\" + std::wstring(totalLength - rootLength - 2, L'f');
  };
  EXPECT_PKG_EQ(archive->ExtractItem(file, relativeOf(259).c_str()), PKG_OK);
  EXPECT_TRUE(PathExists(scratch / relativeOf(259)));
  RemoveTree(scratch / L"d");
  EXPECT_PKG_EQ(archive->ExtractItem(file, relativeOf(260).c_str()), PKG_E_CREATE);
  EXPECT_PKG_EQ(archive->ExtractItem(folder, (relativeOf(260) + L"\\").c_str()), PKG_E_CREATE);
  EXPECT_FALSE(PathExists(scratch / L"d"));

  const std::wstring absolute259 = scratch / relativeOf(259);
  const std::wstring absolute260 = scratch / relativeOf(260);
  EXPECT_PKG_EQ(archive->ExtractItem(file, absolute260.c_str()), PKG_E_CREATE);
  EXPECT_PKG_EQ(archive->ExtractItem(file, (absolute260 + std::wstring(400, L'x')).c_str()), PKG_E_CREATE);
  EXPECT_FALSE(PathExists(scratch / L"d"));
  EXPECT_PKG_EQ(archive->ExtractItem(file, absolute259.c_str()), PKG_OK);
  EXPECT_TRUE(PathExists(absolute259));
}

// Inflating into a file the caller holds: the data and nothing else, with the
// Windows error of a failure kept for the caller's record.
TEST(PackageItems, InflatesIntoAFileItIsGiven) {
  TempDir scratch;
  const struct {
    const wchar_t* package;
    const wchar_t* item;  // as stored; nullptr: the index one past the last item
    DWORD result;
    DWORD error;  // LastError() after a failure
  } cases[] = {
      {L"crc.zip", L"good.txt", PKG_OK, ERROR_SUCCESS},
      {L"crc.zip", L"bad.txt", PKG_E_DATA, ERROR_CRC},
      {L"short_stored.zip", L"short.txt", PKG_E_DATA, ERROR_HANDLE_EOF},
      {L"encrypted.zip", L"secret.txt", PKG_E_ENCRYPTED, ERROR_SUCCESS},
      {L"crc.zip", nullptr, PKG_E_INDEX, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    const LONG index = c.item != nullptr ? facts::ItemIndex(c.package, c.item) : facts::Count(c.package);
    const std::string label = testing::PrintToString(std::wstring(c.package)) + " item " + std::to_string(index);
    ArchivePtr archive = OpenPackage(c.package);
    ASSERT_TRUE(archive) << label;
    const std::wstring inflated = scratch / L"inflated", extracted = scratch / L"extracted";
    {
      UniqueHandle file(::CreateFileW(inflated.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      ASSERT_TRUE(file.IsValid()) << label;
      DWORD written = 0;
      ASSERT_TRUE(::WriteFile(file.Get(), "head:", 5, &written, nullptr));
      EXPECT_PKG_EQ(archive->InflateItem(index, file.Get()), c.result) << label;
      if (c.result != PKG_OK) {
        EXPECT_EQ(archive->LastError(), c.error) << label;
      }
    }
    if (c.result != PKG_OK) continue;
    ASSERT_PKG_EQ(archive->ExtractItem(index, extracted.c_str()), PKG_OK) << label;
    EXPECT_EQ(ReadWholeFile(inflated), "head:" + ReadWholeFile(extracted).value_or("?")) << label;
    EXPECT_NE(TimesOf(inflated).write, TimesOf(extracted).write) << label << ": the item's times are not given";
  }
}
