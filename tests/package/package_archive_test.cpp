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

#include <zlib.h>

#include "base/Handles.h"
#include "base/PathText.h"
#include "package/PackageItemInfo.h"
#include "tests/support/Files.h"
#include "tests/support/PackageFacts.h"
#include "tests/support/PackageReader.h"

namespace {

ArchivePtr OpenPackage(const std::wstring& name) { return OpenArchive(PackagePath(name)); }

// Index -1 asks GetItem for the number of items, which it hands back in nIndex.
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
    // An item that cannot be described is passed over, not treated as the end of the search. Of
    // several items with one name the first is found.
    if (archive.GetItem(i, item) == PKG_OK && name == item.szName) return i;
  }
  return -1;
}

// A missing item is reported here but does not stop the test: the caller gets a zeroed item and
// its own comparisons still run.
PACKAGE_ITEM Describe(CPackageArchive& archive, const std::wstring& name) {
  PACKAGE_ITEM item = {};
  const LONG index = FindItem(archive, name);
  EXPECT_GE(index, 0) << testing::PrintToString(name);
  // The -1 of a missing item must not reach GetItem, which would take it as the request for the
  // count and succeed.
  if (index >= 0) {
    EXPECT_PKG_EQ(archive.GetItem(index, item), PKG_OK);
  }
  return item;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packages written by real tools

struct ToolCase {
  // Names the file under the packages folder, serves as the key to its recorded facts and, up to
  // the dot, becomes the name of the test.
  const wchar_t* package;
  bool recordsAccessTime;  // in a 'UT' field; without, the access time is the DOS stamp's
};

// GoogleTest picks this overload for the parameter in its messages; without it the struct would be
// printed as raw bytes, the pointer's value among them.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << testing::PrintToString(std::wstring(c.package)); }

class ToolPackage : public testing::TestWithParam<ToolCase> {};

// Reads all items in index order and closes the archive, then compares them by name with the
// source tree, so the order in which a tool stored its entries does not matter.
TEST_P(ToolPackage, DescribesAndInflatesEveryItem) {
  const ToolCase& tool = GetParam();
  TempDir scratch;
  ArchivePtr archive = OpenPackage(tool.package);
  ASSERT_TRUE(archive);
  const LONG count = CountOf(*archive);
  ASSERT_EQ(count, facts::Count(tool.package));
  const ULONGLONG modified = UnixTime(facts::Number("source.mtime"));
  const ULONGLONG accessed = tool.recordsAccessTime ? UnixTime(facts::Number("source.atime")) : modified;

  struct Read {
    PACKAGE_ITEM item;
    DWORD crc;
    std::string data;
  };
  std::map<std::wstring, Read> items;
  for (LONG i = 0; i < count; ++i) {
    Read read = {};
    ASSERT_PKG_EQ(archive->GetItem(i, read.item), PKG_OK) << i;
    EXPECT_EQ(read.item.nIndex, i);
    ASSERT_PKG_EQ(archive->ItemCrc32(i, read.crc), PKG_OK) << i;
    const InflatedItem inflated = InflateToFile(*archive, i, scratch / L"item");
    ASSERT_PKG_EQ(inflated.result, PKG_OK) << i;
    read.data = inflated.bytes;
    // A name that occurs twice overwrites the first entry here, and the size check after the loop
    // then fails.
    items[read.item.szName] = read;
  }
  EXPECT_PKG_EQ(archive->Close(), PKG_OK);

  const std::vector<std::wstring> directories = facts::Names("source.folder");
  const std::vector<std::wstring> files = facts::Names("source.file");
  const std::vector<std::wstring> readOnly = facts::Names("source.read_only");
  // The equal total, together with the lookup of each expected name below, rules out both missing
  // and surplus items.
  ASSERT_EQ(items.size(), directories.size() + files.size());
  for (const std::wstring& name : directories) {
    ASSERT_EQ(items.count(name), 1u) << testing::PrintToString(name);
    // Only the directory bit is compared, because a folder may carry others as well, such as the
    // archive bit.
    EXPECT_EQ(items[name].item.dwAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(items[name].data, "") << testing::PrintToString(name) << ": a folder has no data";
  }
  for (const std::wstring& name : files) {
    ASSERT_EQ(items.count(name), 1u) << testing::PrintToString(name);
    const Read& read = items[name];
    const bool isReadOnly = std::find(readOnly.begin(), readOnly.end(), name) != readOnly.end();
    // An ordinary file must have exactly 0x20 and a read-only one 0x21; a stray bit fails the
    // comparison.
    EXPECT_EQ(read.item.dwAttributes, FILE_ATTRIBUTE_ARCHIVE | (isReadOnly ? FILE_ATTRIBUTE_READONLY : 0))
        << testing::PrintToString(name);
    EXPECT_EQ(ToUInt64(read.item.ftLastWriteTime), modified) << testing::PrintToString(name);
    EXPECT_EQ(ToUInt64(read.item.ftLastAccessTime), accessed) << testing::PrintToString(name);

    std::string original;
    // Item names separate folders with forward slashes, so the joined path is turned to
    // backslashes before the source file is opened.
    ASSERT_TRUE(ReadWholeFile(WithBackslashes(PackagePath(L"src\\" + name)), original));
    EXPECT_EQ(read.data, original) << testing::PrintToString(name);
    EXPECT_EQ(read.item.dwUncompressedSize, original.size());
    // The checksum is computed from the source file itself, so the value ItemCrc32 reports is held
    // against the original data and not against what the package says.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(original.data()), static_cast<uInt>(original.size()));
    EXPECT_EQ(read.crc, static_cast<DWORD>(crc)) << testing::PrintToString(name);
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolPackage,
                         testing::Values(ToolCase{L"infozip.zip", true}, ToolCase{L"bsdtar.zip", true},
                                         ToolCase{L"7z.zip", false}, ToolCase{L"pyzip.zip", false}),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in a
                           // parameter's name, so the text from the dot on is cut: infozip.zip
                           // runs as infozip. Copying character by character is enough for these
                           // ASCII names.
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
  // The offsets patched below count from this signature. A package with a comment would move it,
  // and the cases would then damage other bytes than their labels say.
  ASSERT_EQ(zip.compare(end, 4, "PK\x05\x06"), 0);

  struct Case {
    const char* label;
    std::string content;
  };
  // Each call starts from a new copy, so every case has a single changed byte.
  auto patched = [&](size_t offset, char value) {
    std::string copy = zip;
    copy[offset] = value;
    return copy;
  };
  // Offsets in the end record: 4 is the disk number, 6 the disk of the central directory, 8 the
  // item count on this disk, with the total left alone at 10. Offset 15 is the top byte of the
  // directory's size, which 0x7F raises to at least 0x7F000000, about two billion bytes. The count
  // case needs a package that does not hold exactly one item.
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
    // Lets go of an archive that was opened against expectation, so that a failing delete below
    // points to a handle left behind by a refusal.
    archive.reset();
    // Refused or not, the file is not held open.
    EXPECT_TRUE(DeleteFileW(path.c_str())) << c.label;
  }
  EXPECT_FALSE(OpenArchive(scratch / L"missing.zip"));
  // The raw pointer goes into an ArchivePtr at once, so an unexpected archive would still be
  // freed.
  EXPECT_FALSE(ArchivePtr(CPackageArchive::Open(nullptr)));
}

TEST(PackageOpen, TakesArchivesWithBytesAroundThem) {
  TempDir scratch;
  ArchivePtr archive = OpenPackage(L"prefixed.zip");
  ASSERT_TRUE(archive);
  const std::vector<facts::Item> items = facts::Items(L"prefixed.zip");
  ASSERT_EQ(CountOf(*archive), static_cast<LONG>(items.size()));
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    const InflatedItem inflated = InflateToFile(*archive, i, scratch / L"item");
    ASSERT_PKG_EQ(inflated.result, PKG_OK) << i;
    EXPECT_EQ(inflated.bytes.size(), items[i].size) << i;
  }
  // The local 'UT' field is found although the archive starts 1000 bytes in.
  const PACKAGE_ITEM a = Describe(*archive, L"p/a.txt");
  EXPECT_EQ(ToUInt64(a.ftLastWriteTime), UnixTime(facts::Number("ut.modification")));
  EXPECT_EQ(ToUInt64(a.ftLastAccessTime), UnixTime(facts::Number("ut.access")));
  EXPECT_EQ(ToUInt64(a.ftCreationTime), UnixTime(facts::Number("ut.creation")));
  EXPECT_EQ(InflateToFile(*archive, FindItem(*archive, L"p/b.txt"), scratch / L"item").bytes, "stored");
  archive.reset();

  archive = OpenPackage(L"trailing.zip");
  ASSERT_TRUE(archive);
  const InflatedItem t = InflateToFile(*archive, 0, scratch / L"item");
  ASSERT_PKG_EQ(t.result, PKG_OK);
  EXPECT_EQ(t.bytes.size(), facts::Items(L"trailing.zip").at(0).size);
}

// ---------------------------------------------------------------------------
// Counting and indexes

TEST(PackageItems, CountAndIndexBounds) {
  TempDir scratch;
  ArchivePtr empty = OpenPackage(L"empty.zip");
  ASSERT_TRUE(empty);
  PACKAGE_ITEM item;
  // The fill pattern shows any field the call leaves unset: asking for the count must also clear
  // the name, attributes, sizes and times.
  memset(&item, 0x5A, sizeof(item));
  ASSERT_PKG_EQ(empty->GetItem(-1, item), PKG_OK);
  EXPECT_EQ(item.nIndex, 0);
  EXPECT_EQ(item.szName[0], L'\0');
  // The combined value is zero only if all three fields are, so one comparison covers them.
  EXPECT_EQ(item.dwAttributes | item.dwCompressedSize | item.dwUncompressedSize, 0u);
  EXPECT_EQ(ToUInt64(item.ftLastWriteTime) | ToUInt64(item.ftCreationTime) | ToUInt64(item.ftLastAccessTime), 0u);
  // With no items, index 0 equals the count and is already out of range.
  EXPECT_PKG_EQ(empty->GetItem(0, item), PKG_E_INDEX);
  EXPECT_PKG_EQ(InflateToFile(*empty, 0, scratch / L"x").result, PKG_E_INDEX);

  ArchivePtr archive = OpenPackage(L"descriptor.zip");
  ASSERT_TRUE(archive);
  const LONG count = facts::Count(L"descriptor.zip");
  ASSERT_EQ(CountOf(*archive), count);
  PACKAGE_ITEM untouched;
  memset(&untouched, 0x5A, sizeof(untouched));
  // One below the count request, one past the last item, and the largest and smallest LONG. The
  // smallest is written as a subtraction because the literal 0x80000000 is unsigned and would not
  // fit the list without narrowing.
  for (LONG index : std::initializer_list<LONG>{-2, count, 0x7FFFFFFF, -0x7FFFFFFF - 1}) {
    PACKAGE_ITEM probe = untouched;
    EXPECT_PKG_EQ(archive->GetItem(index, probe), PKG_E_INDEX) << index;
    // Comparing the whole struct shows that a refused index writes no field at all.
    EXPECT_EQ(memcmp(&probe, &untouched, sizeof(probe)), 0) << index;
    DWORD crc = 0x5A5A5A5A;
    EXPECT_PKG_EQ(archive->ItemCrc32(index, crc), PKG_E_INDEX) << index;
    EXPECT_EQ(crc, 0x5A5A5A5Au) << index;
  }
  // -1 counts for GetItem only.
  for (LONG index : std::initializer_list<LONG>{-1, count}) {
    // The file holds some bytes before the call, so a refusal that truncated or extended it would
    // be noticed.
    const InflatedItem inflated = InflateToFile(*archive, index, scratch / L"x", "kept");
    EXPECT_PKG_EQ(inflated.result, PKG_E_INDEX) << index;
    EXPECT_EQ(inflated.bytes, "kept") << index;
  }

  // Items with a data descriptor, visited backwards and forwards again.
  const std::vector<facts::Item> items = facts::Items(L"descriptor.zip");
  for (LONG index : {count - 1, 0L, count - 1}) {
    const InflatedItem inflated = InflateToFile(*archive, index, scratch / L"x");
    EXPECT_PKG_EQ(inflated.result, PKG_OK) << index;
    EXPECT_EQ(inflated.bytes.size(), items.at(index).size) << index;
  }
  EXPECT_EQ(InflateToFile(*archive, FindItem(*archive, L"s.txt"), scratch / L"x").bytes, "stored too");
}

// Entries of a central directory vary in length, and the next one is found only through the header
// before it. Everything from the broken entry on is therefore out of reach, while the count is
// still given in full and earlier entries can be read.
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
    // Taken anew in each round, so a failed call is compared with what the round before it left in
    // item.
    const PACKAGE_ITEM previous = item;
    const DWORD result = archive->GetItem(index, item);
    // With the broken entry at 2 of 5 the visits are 1, 2, 4, 4, 0, 4, 1, 2, and only 1, 0 and 1
    // succeed. Going back after a failure shows that a failed step does not spoil the reader's
    // position.
    EXPECT_PKG_EQ(result, index < broken ? PKG_OK : PKG_E_HEADER) << index;
    if (result == PKG_OK) {
      EXPECT_EQ(item.nIndex, index);
    } else {
      EXPECT_EQ(memcmp(&previous, &item, sizeof(item)), 0);
    }
  }
  TempDir scratch;
  const InflatedItem unreachable = InflateToFile(*archive, after, scratch / L"item");
  // Inflating an item behind the broken entry gives the same code as describing it, and no byte
  // reaches the file.
  EXPECT_PKG_EQ(unreachable.result, PKG_E_HEADER);
  EXPECT_EQ(unreachable.bytes, "");
  const InflatedItem first = InflateToFile(*archive, 0, scratch / L"item");
  EXPECT_PKG_EQ(first.result, PKG_OK);
  EXPECT_EQ(first.bytes, "0");
}

// ---------------------------------------------------------------------------
// Damaged and unusual items

// Each item inflated into a file that holds some bytes already: the data goes
// after them, and nothing else is written (no times, no attributes). An item
// refused before its data leaves the file as it was; LastError keeps the
// Windows error of a failure with the data for the caller's record.
TEST(PackageItems, FaultyItemsGiveTheirCodesAndErrors) {
  TempDir scratch;
  struct Case {
    const wchar_t* package;
    std::wstring item;     // as stored; empty: the index one past the last item
    DWORD describeResult;  // GetItem
    DWORD inflateResult;   // InflateItem
    DWORD error;           // LastError() after InflateItem
  } const cases[] = {
      {L"crc.zip", L"bad.txt", PKG_OK, PKG_E_DATA, ERROR_CRC},
      {L"crc.zip", L"badstored.txt", PKG_OK, PKG_E_DATA, ERROR_CRC},
      {L"crc.zip", L"good.txt", PKG_OK, PKG_OK, ERROR_SUCCESS},
      {L"crc.zip", L"", PKG_E_INDEX, PKG_E_INDEX, ERROR_SUCCESS},
      {L"method.zip", L"m12.bin", PKG_E_HEADER, PKG_E_HEADER, ERROR_SUCCESS},
      {L"method.zip", L"ok.txt", PKG_OK, PKG_OK, ERROR_SUCCESS},
      {L"encrypted.zip", L"secret.txt", PKG_OK, PKG_E_ENCRYPTED, ERROR_SUCCESS},
      {L"extra_past_end.zip", L"x.txt", PKG_E_READ, PKG_E_READ, ERROR_SUCCESS},
      {L"mismatch.zip", L"method.txt", PKG_E_HEADER, PKG_E_HEADER, ERROR_SUCCESS},
      {L"mismatch.zip", L"namelen.txt", PKG_E_HEADER, PKG_E_HEADER, ERROR_SUCCESS},
      {L"mismatch.zip", L"size.txt", PKG_E_HEADER, PKG_E_HEADER, ERROR_SUCCESS},
      {L"mismatch.zip", L"fine.txt", PKG_OK, PKG_OK, ERROR_SUCCESS},
      {L"short_stored.zip", L"short.txt", PKG_OK, PKG_E_DATA, ERROR_HANDLE_EOF},
      {L"longnames.zip", L"L/" + std::wstring(258, L'b'), PKG_E_HEADER, PKG_E_HEADER, ERROR_SUCCESS},
  };
  const std::string head = "head:";
  for (const Case& c : cases) {
    const LONG index = c.item.empty() ? facts::Count(c.package) : facts::ItemIndex(c.package, c.item);
    // The name is cut to 20 characters because one of the cases has a name of 260.
    const std::string label = testing::PrintToString(std::wstring(c.package)) + " item " + std::to_string(index) + " " +
                              testing::PrintToString(c.item.substr(0, 20));
    ArchivePtr archive = OpenPackage(c.package);
    ASSERT_TRUE(archive) << label;
    PACKAGE_ITEM item;
    memset(&item, 0x5A, sizeof(item));
    const PACKAGE_ITEM untouched = item;
    EXPECT_PKG_EQ(archive->GetItem(index, item), c.describeResult) << label;
    // A failing GetItem must leave the caller's struct untouched, down to the last byte of the
    // pattern.
    if (c.describeResult != PKG_OK) {
      EXPECT_EQ(memcmp(&item, &untouched, sizeof(item)), 0) << label;
    }

    const std::wstring path = scratch / L"inflated";
    const InflatedItem inflated = InflateToFile(*archive, index, path, head);
    EXPECT_PKG_EQ(inflated.result, c.inflateResult) << label;
    EXPECT_EQ(inflated.error, c.error) << label;
    // On success the data follows the head: 5 bytes of head and an item of 10 make a file of 15.
    // After PKG_E_DATA the content is not checked, since that failure comes up with the data
    // itself and part of it may already be written.
    if (c.inflateResult == PKG_OK) {
      EXPECT_EQ(inflated.bytes.substr(0, head.size()), head) << label;
      EXPECT_EQ(inflated.bytes.size(), head.size() + item.dwUncompressedSize) << label;
      // The file has just been written, so its own time differs from the one stored for the item
      // unless the reader had set it.
      EXPECT_NE(TimesOf(path).write, ToUInt64(item.ftLastWriteTime)) << label << ": the item's times are not given";
    } else if (c.inflateResult != PKG_E_DATA) {
      EXPECT_EQ(inflated.bytes, head) << label << ": refused before anything is written";
    }
  }
  EXPECT_EQ(EntriesOf(scratch.Path()), std::vector<std::wstring>{L"inflated"})
      << "the reader writes no file of its own";
}

TEST(PackageItems, NamesAreCleanedAndDecodedAsUtf8) {
  // Lined up with the item indexes of names.zip. None of the results starts with a separator, a
  // drive or a step upwards, while separators inside a name stay as they are, forward or backward.
  // The last name comes out empty, and GetItem still succeeds for it.
  const std::vector<std::wstring> expected = {
      L"evil1.txt", L"evil2.txt", L"evil3.txt", L"abs/evil4.txt", L"evil5.txt", L"x/y.txt", L"srv\\share\\evil6.txt",
      L"w.txt",     L""};
  ArchivePtr archive = OpenPackage(L"names.zip");
  ASSERT_TRUE(archive);
  ASSERT_EQ(CountOf(*archive), static_cast<LONG>(expected.size()));
  for (LONG i = 0; i < static_cast<LONG>(expected.size()); ++i) {
    PACKAGE_ITEM item = {};
    ASSERT_PKG_EQ(archive->GetItem(i, item), PKG_OK);
    EXPECT_EQ(std::wstring(item.szName), expected[i]);
  }

  archive = OpenPackage(L"legacy.zip");
  ASSERT_TRUE(archive);
  PACKAGE_ITEM item = {};
  ASSERT_PKG_EQ(archive->GetItem(0, item), PKG_OK);
  const std::wstring name = item.szName;
  // Bytes that are not valid UTF-8 become the replacement character U+FFFD instead of making the
  // item fail; the ASCII ending survives.
  EXPECT_NE(name.find(L'\xFFFD'), std::wstring::npos);
  EXPECT_EQ(name.substr(name.size() - 4), L".txt");

  // 259 bytes are taken whole (260 are refused: FaultyItemsGiveTheirCodesAndErrors).
  archive = OpenPackage(L"longnames.zip");
  ASSERT_TRUE(archive);
  ASSERT_PKG_EQ(archive->GetItem(0, item), PKG_OK);
  EXPECT_EQ(std::wstring(item.szName), facts::Items(L"longnames.zip").at(0).name);
}

TEST(PackageItems, TimesComeFromTheDosStampAndTheLocalUtField) {
  ArchivePtr archive = OpenPackage(L"ut.zip");
  ASSERT_TRUE(archive);
  // The items' DOS stamp, local time, and the tests run in UTC.
  const ULONGLONG dos = UnixTime(facts::Number("stamp.seconds"));
  const ULONGLONG t1 = UnixTime(facts::Number("ut.modification")), t2 = UnixTime(facts::Number("ut.access"));
  // Each of the three times falls back to the DOS stamp by itself: mod_only.txt takes its write
  // time from the field and the other two from the stamp, after_other.txt only its access time
  // from the field. A stamp that is no real date or hour, such as 30 February, gives zero times
  // and not an error.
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
    // A missing item would come back zeroed and match the cases that expect zeros; the check
    // inside Describe is what catches it.
    const PACKAGE_ITEM item = Describe(*archive, c.name);
    EXPECT_EQ(ToUInt64(item.ftLastWriteTime), c.modification) << testing::PrintToString(std::wstring(c.name));
    EXPECT_EQ(ToUInt64(item.ftLastAccessTime), c.access) << testing::PrintToString(std::wstring(c.name));
    EXPECT_EQ(ToUInt64(item.ftCreationTime), c.creation) << testing::PrintToString(std::wstring(c.name));
  }
}

TEST(PackageItems, AttributesComeFromTheHostOfTheEntry) {
  TempDir scratch;
  ArchivePtr archive = OpenPackage(L"attrs.zip");
  ASSERT_TRUE(archive);
  // The names are looked up as cleaned, and cleaning keeps a folder's closing slash. The folder
  // bit does not depend on that slash, as mac_dir_no_slash shows. Entries differ by host in the
  // archive bit: ntfs_dir/ comes without it, unix_dir/ with it.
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
  for (const auto& c : cases) {
    const std::string label = testing::PrintToString(std::wstring(c.name));
    const LONG index = FindItem(*archive, c.name);
    // The test must stop here for a missing item, because GetItem would answer -1 with the count
    // and the attributes of no item would be compared.
    ASSERT_GE(index, 0) << label;
    PACKAGE_ITEM item = {};
    ASSERT_PKG_EQ(archive->GetItem(index, item), PKG_OK);
    EXPECT_EQ(item.dwAttributes, c.attributes) << label;
    // A folder, with a slash or without, has no data to inflate.
    const InflatedItem inflated = InflateToFile(*archive, index, scratch / L"item");
    EXPECT_PKG_EQ(inflated.result, PKG_OK) << label;
    if (c.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      EXPECT_EQ(inflated.bytes, "") << label;
    } else {
      EXPECT_EQ(inflated.bytes.size(), item.dwUncompressedSize) << label;
    }
  }
  // An empty file still gets its write time from the time field, though there is nothing to
  // inflate.
  const PACKAGE_ITEM zero = Describe(*archive, L"zero.txt");
  EXPECT_EQ(zero.dwUncompressedSize, 0u);
  EXPECT_EQ(ToUInt64(zero.ftLastWriteTime), UnixTime(facts::Number("ut.modification")));
}

// ---------------------------------------------------------------------------
// Sharing

TEST(PackageFiles, PackageIsReadableButNotDeletableWhileOpen) {
  TempDir scratch;
  const std::wstring package = scratch / L"package.zip";
  // Works on a copy, since the test ends by deleting the package and other tests read the
  // original.
  ASSERT_TRUE(CopyFileW(PackagePath(L"descriptor.zip").c_str(), package.c_str(), FALSE));
  ArchivePtr archive = OpenArchive(package);
  ASSERT_TRUE(archive);

  // This handle shares reading only, so opening it also shows that the archive holds no write
  // access to the file.
  UniqueHandle reader(CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reader.IsValid());
  // Closed before the next steps, because its own share mode would refuse the writer and the
  // delete whatever the archive does.
  reader.Reset();
  // Sharing everything leaves the archive's own handle as the one reason for a sharing violation.
  UniqueHandle writer(CreateFileW(package.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  EXPECT_FALSE(writer.IsValid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(DeleteFileW(package.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  // Close alone must release the file: the archive object still exists when the delete succeeds.
  EXPECT_PKG_EQ(archive->Close(), PKG_OK);
  EXPECT_TRUE(DeleteFileW(package.c_str()));
}
