// The reader's plain conversions, case by case.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/PathText.h"
#include "package/PackageItemInfo.h"
#include "tests/support/Files.h"

namespace {

// CleanItemName works in place on a NUL-terminated buffer, so the name is copied into writable
// storage with a terminator added. The result is built from the pointer and so ends at the first
// NUL, which shows a shortened name at its new length. An empty name still hands over one valid
// character, the terminator.
std::wstring Cleaned(const std::wstring& name) {
  std::vector<WCHAR> buffer(name.begin(), name.end());
  buffer.push_back(L'\0');
  CleanItemName(buffer.data());
  return buffer.data();
}

// Packs a date and time the DOS way: years since 1980 from bit 25, month from 21, day from 16,
// hour from 11, minute from 5, and seconds halved in the low five bits. 2021-06-15 10:30:20
// becomes 0x52CF53CA. Nothing is range-checked, so the tests can build month 13 or hour 24, which
// still fit their bit fields.
DWORD DosStamp(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<DWORD>(year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) |
         (second / 2);
}

}  // namespace

// A parent step goes together with the folder before it: "pkg/../sub/f.dll" gives "sub/f.dll".
// Only ".." followed by a separator counts as a step, so "a/.." and "...\x" stay as they are. A
// trailing separator has to survive too, because ItemAttributes recognises a folder by it.
TEST(CleanItemName, StripsDrivesSeparatorsAndParentSteps) {
  struct Case {
    const wchar_t* stored;
    const wchar_t* cleaned;
  } const cases[] = {
      {L"C:\\a\\b.txt", L"a\\b.txt"},
      {L"//x/y", L"x/y"},
      {L"pkg/../sub/f.dll", L"sub/f.dll"},
      {L"a/../../x", L"x"},
      {L"..\\x", L"x"},
      {L"pkg/sub/", L"pkg/sub/"},
      {L"", L""},
      {L"/", L""},
      {L"\\/\\//", L""},
      {L"C:", L""},
      {L"C:/D:\\E:x", L"x"},
      {L"../../../etc/passwd", L"etc/passwd"},
      {L"a\\..\\b", L"b"},
      {L"a\\../b", L"b"},
      {L"a/..\\b", L"b"},
      {L"x/../y/../z", L"z"},
      {L"a/..", L"a/.."},
      {L"...\\x", L"...\\x"},
      {L"a/.../b", L"a/.../b"},
      {L"a..b/c", L"a..b/c"},
      {L"\\\\srv\\share\\f", L"srv\\share\\f"},
      {L"a:b", L"b"},
      {L"update/\x4e2d\x6587.txt", L"update/\x4e2d\x6587.txt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Cleaned(c.stored), c.cleaned) << "stored: " << testing::PrintToString(std::wstring(c.stored));
}

// Checks rules rather than fixed results, over all 5 + 25 + 125 + 625 + 3125 = 3905 names, to
// reach combinations the table above does not list.
TEST(CleanItemName, LeavesNoEscapeInAnyShortName) {
  // Every name of up to five characters from a small alphabet.
  const wchar_t alphabet[] = L"./\\:a";
  std::wstring name;
  // Indexes into the alphabet, used as a base-5 counter whose first digit changes fastest.
  std::vector<size_t> digits;
  for (size_t length = 1; length <= 5; ++length) {
    digits.assign(length, 0);
    for (;;) {
      name.clear();
      for (size_t d : digits) name += alphabet[d];
      const std::wstring cleaned = Cleaned(name);
      // ASSERT stops at the first bad name; one broken rule could otherwise print thousands of
      // failures.
      ASSERT_FALSE(!cleaned.empty() && IsPathSeparator(cleaned[0])) << testing::PrintToString(name);
      ASSERT_FALSE(cleaned.size() >= 2 && cleaned[1] == L':') << testing::PrintToString(name);
      // A name shorter than three characters simply compares unequal here, so a bare ".." is
      // accepted, in line with the "a/.." case above.
      ASSERT_NE(cleaned.compare(0, 3, L"../"), 0) << testing::PrintToString(name);
      ASSERT_NE(cleaned.compare(0, 3, L"..\\"), 0) << testing::PrintToString(name);
      // Both separators count, so a step has to be looked for in all four mixes of them.
      for (const wchar_t* step : {L"/../", L"\\..\\", L"/..\\", L"\\../"})
        ASSERT_EQ(cleaned.find(step), std::wstring::npos) << testing::PrintToString(name);
      // Adds one with carry: {4, 1} becomes {0, 2}. When every digit wraps, as {4, 4} does, i
      // reaches length and this length is done. The test of i comes first, so digits is not read
      // past its end.
      size_t i = 0;
      while (i < length && ++digits[i] == 5) digits[i++] = 0;
      if (i == length) break;
    }
  }
}

// The second byte of version selects the rule. For 0x00 the low byte of external is masked with
// 0x37, so 0xFF loses 0x08, 0x40 and 0x80. For 0x03 the upper 16 bits are a Unix mode, written
// here in octal: 0040555 is a directory without owner write, giving 0x20 | 0x10 | 0x01 = 0x31.
// With mode 0 the low byte is still ignored, hence 0x21 for an external value of 0x10.
TEST(AttributesFromZip, FollowTheHostThatMadeTheEntry) {
  struct Case {
    DWORD version;
    DWORD external;
    DWORD expected;
  } const cases[] = {
      // DOS-style hosts: FAT, VM/CMS... as the low byte says, other bits dropped.
      {0x0014, 0x00000027, 0x27},
      {0x0014, 0x000000FF, 0x37},
      {0x0714, 0x00000002, 0x02},
      {0x0B14, 0x00000010, 0x10},
      {0x0E14, 0x00000021, 0x21},
      {0x0014, 0x00000000, 0x00},
      // Unix and the rest: archive always, read-only without owner write, directory by type.
      {0x031E, 0100644u << 16, 0x20},
      {0x031E, 0100444u << 16, 0x21},
      {0x031E, 0040755u << 16, 0x30},
      {0x031E, 0040555u << 16, 0x31},
      {0x031E, 0x00000010, 0x21},
      {0x1314, 0100600u << 16, 0x20},
      {0x0A14, 0120777u << 16, 0x20},
      {0x031E, (0100644u << 16) | 0x06, 0x20},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AttributesFromZip(c.version, c.external), c.expected) << std::hex << c.version << " " << c.external;
}

// The separator adds the directory bit to what the host's rule gives and removes nothing: host 3
// with mode 0 yields 0x21, and "update/" makes it 0x31. The empty name has no last character to
// look at and must keep its plain attributes.
TEST(ItemAttributes, ANameEndingInASeparatorIsAFolder) {
  struct Case {
    DWORD version;
    DWORD external;
    const wchar_t* name;
    DWORD expected;
  } const cases[] = {
      // Folder entries of writers that leave the attributes at 0.
      {0x0014, 0x00000000, L"update/lib/", 0x10},
      {0x0014, 0x00000000, L"update\\lib\\", 0x10},
      {0x031E, 0x00000000, L"update/", 0x31},
      {0x031E, 0100644u << 16, L"update/", 0x30},
      // Everything else goes by the attributes, as before.
      {0x0014, 0x00000010, L"mac_dir_no_slash", 0x10},
      {0x031E, 0040755u << 16, L"unix_dir", 0x30},
      {0x0014, 0x00000000, L"update/file", 0x00},
      {0x0014, 0x00000021, L"update/ro.txt", 0x21},
      {0x0014, 0x00000000, L"", 0x00},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ItemAttributes(c.version, c.external, c.name), c.expected)
        << testing::PrintToString(std::wstring(c.name));
}

TEST(DosStampToFileTime, ConvertsValidStampsAndZeroesTheRest) {
  // The tests run with TZ=UTC, so local DOS times are UTC times.
  TIME_ZONE_INFORMATION timeZone;
  const DWORD zone = GetTimeZoneInformation(&timeZone);
  // On failure the Bias is not meaningful, so the return value is tested first. With another bias
  // every expected time below would be off by it, hence ASSERT.
  ASSERT_TRUE(zone != TIME_ZONE_ID_INVALID && timeZone.Bias == 0) << "the tests expect TZ=UTC";

  struct Case {
    DWORD stamp;
    // 0 marks a stamp that is no real date or time, such as 30 February or hour 24.
    ULONGLONG expected;
  } const cases[] = {
      {DosStamp(1980, 1, 1, 0, 0, 0), UnixTime(315532800)},
      {DosStamp(2021, 6, 15, 10, 30, 20), UnixTime(1623753020)},
      {DosStamp(2020, 2, 29, 23, 59, 58), UnixTime(1583020798)},
      {DosStamp(2107, 12, 31, 23, 59, 58), UnixTime(4354819198)},
      {DosStamp(2021, 0, 1, 0, 0, 0), 0},
      {DosStamp(2021, 13, 1, 0, 0, 0), 0},
      {DosStamp(2021, 1, 0, 0, 0, 0), 0},
      {DosStamp(2021, 2, 30, 0, 0, 0), 0},
      {DosStamp(2021, 4, 31, 0, 0, 0), 0},
      {DosStamp(2021, 1, 1, 24, 0, 0), 0},
      {DosStamp(2021, 1, 1, 0, 60, 0), 0},
      {DosStamp(2021, 1, 1, 0, 0, 0) | 30, 0},  // 60 seconds
      {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ToUInt64(DosStampToFileTime(c.stamp)), c.expected) << std::hex << c.stamp;
}

TEST(ApplyExtendedTimestamp, TakesOnlyTheTimesThatAreThere) {
  // The fallback differs from every time stored in the fields, so an untouched value can be told
  // from a taken one.
  const FILETIME dosTime = UnixTimeToFileTime(1000);
  const ULONGLONG dos = UnixTime(1000);
  struct Case {
    const char* label;
    std::vector<BYTE> field;
    // Bits of the times taken: 1 modification, 2 access, 4 creation.
    DWORD taken;
    ULONGLONG modification, access, creation;
  };
  // Low byte first, as the field stores it. Negative values keep their two's complement bytes:
  // -86400 is 0xFFFEAE80, stored as 80 AE FE FF.
  auto le32 = [](LONG v) { return std::vector<BYTE>{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; };
  auto cat = [](std::initializer_list<std::vector<BYTE>> parts) {
    std::vector<BYTE> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<BYTE> t1 = le32(1500000000), t2 = le32(1500000100), t3 = le32(1500000200);
  // A block is a two-byte id, a two-byte size and its data; for UT that is a flag byte, then four
  // bytes for each flagged time in fixed order. Three times need size 1 + 3 * 4 = 13. A time
  // counts only if it lies wholly within both the block and the field: size 5 with flags 7 yields
  // just the first, although more bytes follow.
  const Case cases[] = {
      {"all three", cat({{'U', 'T', 13, 0, 7}, t1, t2, t3}), 7, UnixTime(1500000000), UnixTime(1500000100),
       UnixTime(1500000200)},
      {"modification only", cat({{'U', 'T', 5, 0, 1}, t1}), 1, UnixTime(1500000000), dos, dos},
      {"access only", cat({{'U', 'T', 5, 0, 2}, t2}), 2, dos, UnixTime(1500000100), dos},
      {"access and creation", cat({{'U', 'T', 9, 0, 6}, t2, t3}), 6, dos, UnixTime(1500000100), UnixTime(1500000200)},
      {"flags announce three, block holds one", cat({{'U', 'T', 5, 0, 7}, t1, t2, t3}), 1, UnixTime(1500000000), dos,
       dos},
      {"block claims more than the field holds", cat({{'U', 'T', 13, 0, 7}, t1, t2}), 3, UnixTime(1500000000),
       UnixTime(1500000100), dos},
      {"time cut by the field's end", cat({{'U', 'T', 13, 0, 7}, t1, {1, 2}}), 1, UnixTime(1500000000), dos, dos},
      {"flags only", {'U', 'T', 1, 0, 7}, 0, dos, dos, dos},
      {"empty block data", cat({{'U', 'T', 0, 0, 1}, t1}), 0, dos, dos, dos},
      {"after another block", cat({{0x0A, 0, 2, 0, 9, 9, 'U', 'T', 5, 0, 1}, t1}), 1, UnixTime(1500000000), dos, dos},
      {"first UT block wins", cat({{'U', 'T', 5, 0, 1}, t1, {'U', 'T', 5, 0, 1}, t2}), 1, UnixTime(1500000000), dos,
       dos},
      {"four bytes are not examined", {'U', 'T', 1, 0}, 0, dos, dos, dos},
      {"no UT block", {0x75, 0x78, 3, 0, 1, 2, 3}, 0, dos, dos, dos},
      {"other block runs past the field", cat({{0x0A, 0, 40, 0, 'U', 'T', 5, 0, 1}, t1}), 0, dos, dos, dos},
      {"lower-case id is not UT", cat({{'u', 't', 5, 0, 1}, t1}), 0, dos, dos, dos},
      {"before 1970", cat({{'U', 'T', 5, 0, 1}, le32(-86400)}), 1, UnixTime(-86400), dos, dos},
      {"empty field", {}, 0, dos, dos, dos},
  };
  for (const Case& c : cases) {
    // The call changes these in place, so each case starts again from the DOS time.
    FILETIME modification = dosTime, access = dosTime, creation = dosTime;
    const DWORD taken =
        ApplyExtendedTimestamp(c.field.data(), static_cast<UINT>(c.field.size()), modification, access, creation);
    EXPECT_EQ(taken, c.taken) << c.label;
    EXPECT_EQ(ToUInt64(modification), c.modification) << c.label;
    EXPECT_EQ(ToUInt64(access), c.access) << c.label;
    EXPECT_EQ(ToUInt64(creation), c.creation) << c.label;
  }
}

// FILETIME counts 100 ns ticks from 1601, so one second is 10000000 and the constant is
// 1970-01-01. The last two lines take the ends of the signed 32-bit range, where the product needs
// 64 bits and negative times must count back from the epoch.
TEST(UnixTimeToFileTime, UsesTheFixedEpochOffset) {
  EXPECT_EQ(ToUInt64(UnixTimeToFileTime(0)), 0x019DB1DED53E8000ULL);
  EXPECT_EQ(ToUInt64(UnixTimeToFileTime(1)), 0x019DB1DED53E8000ULL + 10000000);
  EXPECT_EQ(ToUInt64(UnixTimeToFileTime(0x7FFFFFFF)), 0x019DB1DED53E8000ULL + 0x7FFFFFFFULL * 10000000);
  EXPECT_EQ(ToUInt64(UnixTimeToFileTime(-0x7FFFFFFF - 1)), 0x019DB1DED53E8000ULL - 0x80000000ULL * 10000000);
}
