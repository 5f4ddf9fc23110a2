// The release record read strictly, versions compared part by part, and the
// verdict on a package's release over the installed one.
#include <gtest/gtest.h>

#include "release/ReleaseCheck.h"
#include "release/ReleaseRecord.h"
#include "transaction/OwnNames.h"
#include "base/PathText.h"
#include "tests/support/Files.h"
#include "tests/support/ProgramPaths.h"

namespace {

const std::string kSha = std::string(64, 'a');
const std::string kOther = std::string(64, 'b');

std::string Record(const std::string& lines, const std::string& version = "2.4.0.1") {
  return "TavroRelease 1\nproduct Tavro\nversion " + version + "\n" + lines;
}

TEST(ReleaseRecord, ReadsTheRecordAndItsInstalledFormBack) {
  const std::string text =
      Record("file " + kSha + " 12 Tavro.exe\nfile " + kOther + " 0 lib/\xE4\xB8\xAD\xE6\x96\x87 a.dll\nend 2\n");
  ReleaseRecord record;
  ASSERT_TRUE(ParseReleaseRecord(text, record));
  EXPECT_EQ(record.product, "Tavro");
  EXPECT_EQ(record.version.Text(), L"2.4.0.1");
  EXPECT_FALSE(record.delta);
  ASSERT_EQ(record.entries.size(), 2u);
  EXPECT_EQ(record.entries[1].name, L"lib\\\u4e2d\u6587 a.dll");
  EXPECT_EQ(record.entries[1].size, 0u);
  EXPECT_EQ(record.entries[1].sha256, kOther);
  // Found by either separator, in any case.
  EXPECT_EQ(record.Find(L"LIB/\u4e2d\u6587 A.DLL"), &record.entries[1]);
  EXPECT_EQ(record.Find(L"lib"), nullptr);
  EXPECT_EQ(FormatInstalledRecord(record), text);
}

TEST(ReleaseRecord, AnythingElseIsNoRecord) {
  const std::string file = "file " + kSha + " 12 a.txt\n";
  const std::string patched = kSha + " 5 " + kOther + " 4 b.txt\nend 1\n";
  const struct {
    const char* what;
    std::string text;
    bool record;
  } cases[] = {
      {"a record", Record(file + "end 1\n"), true},
      {"no files", Record("end 0\n"), true},
      {"a delta's lines",
       Record("from 2.3.0.0\n" + file + "patch " + kSha + " 5 " + kOther + " 4 b.txt\nkeep " + kSha +
              " 5 c.txt\nend 3\n"),
       true},
      {"a patch without its source's size", Record("from 2.3.0.0\npatch " + kSha + " 5 " + kOther + " b.txt\nend 1\n"),
       false},
      {"a patch of a kind this updater does not know", Record("from 2.3.0.0\npatch x2 " + patched), true},
      {"a kind in upper case", Record("from 2.3.0.0\npatch Zstd " + patched), false},
      {"a kind starting with a digit", Record("from 2.3.0.0\npatch 2x " + patched), false},
      {"a kind of 33 characters", Record("from 2.3.0.0\npatch " + std::string(33, 'z') + " " + patched), false},
      {"two kinds", Record("from 2.3.0.0\npatch zstd zstd " + patched), false},
      {"a kind on a file line", Record("file zstd " + kSha + " 12 a.txt\nend 1\n"), false},
      {"empty", "", false},
      {"another header", "TavroRelease 2\nproduct Tavro\nversion 1.0.0.0\nend 0\n", false},
      {"CR LF", "TavroRelease 1\r\nproduct Tavro\r\nversion 1.0.0.0\r\nend 0\r\n", false},
      {"no end of line at the end", Record(file + "end 1"), false},
      {"a count that is not the files'", Record(file + "end 2\n"), false},
      {"a line after the end", Record(file + "end 1\n" + file), false},
      {"three-part version", Record(file + "end 1\n", "2.4.0"), false},
      {"a leading zero", Record(file + "end 1\n", "2.04.0.1"), false},
      {"a part past 65535", Record(file + "end 1\n", "65536.0.0.0"), false},
      {"a product with a blank", "TavroRelease 1\nproduct Tavro App\nversion 1.0.0.0\nend 0\n", false},
      {"an upper case hash", Record("file " + std::string(64, 'A') + " 12 a.txt\nend 1\n"), false},
      {"a short hash", Record("file " + kSha.substr(1) + " 12 a.txt\nend 1\n"), false},
      {"a size with a sign", Record("file " + kSha + " +12 a.txt\nend 1\n"), false},
      {"a name twice in other case", Record(file + "file " + kSha + " 12 A.TXT\nend 2\n"), false},
      {"a name out of the folder", Record("file " + kSha + " 1 ../a.txt\nend 1\n"), false},
      {"a drive", Record("file " + kSha + " 1 C:/Windows/a.dll\nend 1\n"), false},
      {"a device name", Record("file " + kSha + " 1 nul.txt\nend 1\n"), false},
      {"no name", Record("file " + kSha + " 1 \nend 1\n"), false},
      {"the updater's journal", Record("file " + kSha + " 1 TavroUpdate.journal\nend 1\n"), false},
      {"the backup", Record("file " + kSha + " 1 BAK_TAVRO.EXE\nend 1\n"), false},
      {"a work file", Record("file " + kSha + " 1 lib/~tav0000002a.del\nend 1\n"), false},
      {"a patch without a from line", Record("patch " + kSha + " 5 " + kOther + " 4 b.txt\nend 1\n"), false},
      {"an unknown line", Record("link " + kSha + " 5 b.txt\nend 1\n"), false},
      {"not UTF-8", Record("file " + kSha + " 1 \xFF.txt\nend 1\n"), false},
  };
  for (const auto& c : cases) {
    ReleaseRecord record;
    EXPECT_EQ(ParseReleaseRecord(c.text, record), c.record) << c.what;
  }
}

// Each patch line names how its item makes the file; one without a kind is a
// zstd patch, as every record was before kinds were named.
TEST(ReleaseRecord, ReadsEachPatchsKind) {
  const std::string tail = " " + kSha + " 5 " + kOther + " 4 ";
  ReleaseRecord record;
  ASSERT_TRUE(ParseReleaseRecord(Record("from 2.3.0.0\npatch" + tail + "a\npatch zstd" + tail + "b\npatch bsdiff-zstd" +
                                        tail + "c\npatch zstd-2" + tail + "d d\nend 4\n"),
                                 record));
  const struct {
    ReleasePatchKind kind;
    const char* named;
    const wchar_t* name;
  } expected[] = {{ReleasePatchKind::Zstd, "", L"a"},
                  {ReleasePatchKind::Zstd, "zstd", L"b"},
                  {ReleasePatchKind::BsdiffZstd, "bsdiff-zstd", L"c"},
                  {ReleasePatchKind::Unknown, "zstd-2", L"d d"}};
  ASSERT_EQ(record.entries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(record.entries[i].patchKind, expected[i].kind) << i;
    EXPECT_EQ(record.entries[i].patchKindName, expected[i].named) << i;
    EXPECT_EQ(record.entries[i].name, expected[i].name) << i;
    EXPECT_EQ(record.entries[i].sourceSize, 4u) << i;
  }
}

TEST(ReleaseVersion, ComparesPartByPart) {
  const struct {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"1.0.0.0", "2.0.0.0"}, {"1.9.0.0", "1.10.0.0"},    {"1.0.0.9", "1.0.1.0"},
      {"0.0.0.0", "0.0.0.1"}, {"2.3.65535.0", "2.4.0.0"},
  };
  for (const auto& c : cases) {
    ReleaseVersion lower, higher;
    ASSERT_TRUE(ParseReleaseVersion(c.lower, lower) && ParseReleaseVersion(c.higher, higher)) << c.lower;
    EXPECT_TRUE(lower < higher) << c.lower << " < " << c.higher;
    EXPECT_FALSE(higher < lower) << c.higher << " < " << c.lower;
    EXPECT_FALSE(lower < lower) << c.lower;
  }
}

TEST(JudgeRelease, NeverBackAndWithAKeyNeverWithoutARecord) {
  ReleaseRecord v2, v3, other;
  ASSERT_TRUE(ParseReleaseRecord(Record("end 0\n", "2.0.0.0"), v2));
  ASSERT_TRUE(ParseReleaseRecord(Record("end 0\n", "3.0.0.0"), v3));
  ASSERT_TRUE(ParseReleaseRecord("TavroRelease 1\nproduct Other\nversion 9.0.0.0\nend 0\n", other));
  InstalledRelease unknown, byRecord, byProgram;
  byRecord.known = byRecord.hasRecord = true;
  byRecord.record = v3;
  byRecord.version = v3.version;
  // A version from Tavro.exe's resource counts as much as a record's.
  byProgram.known = true;
  byProgram.version = v3.version;

  const struct {
    const char* what;
    bool keyed;
    const ReleaseRecord* package;
    const InstalledRelease& installed;
    ReleaseVerdict verdict;
  } cases[] = {
      {"newer", true, &v3, unknown, ReleaseVerdict::Accept},
      {"the same again", true, &v3, byRecord, ReleaseVerdict::Accept},
      {"older than the record", true, &v2, byRecord, ReleaseVerdict::Older},
      {"older than the program", false, &v2, byProgram, ReleaseVerdict::Older},
      {"nothing known installed", true, &v2, unknown, ReleaseVerdict::Accept},
      {"no record, with a key", true, nullptr, byRecord, ReleaseVerdict::NoRecord},
      {"no record, without a key", false, nullptr, byRecord, ReleaseVerdict::Accept},
      {"another product", false, &other, byRecord, ReleaseVerdict::OtherProduct},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReleaseVerdictName(JudgeRelease(c.keyed, c.package, c.installed)),
              std::wstring(ReleaseVerdictName(c.verdict)))
        << c.what;
  }
}

// What is installed: the record, when it is one; else the main program's
// version resource; else nothing known.
TEST(InstalledRelease, TheRecordElseTheMainProgramsVersion) {
  TempDir folder;
  ASSERT_TRUE(folder.IsValid());
  const HeldFolder held = HoldFolder(folder.Path());
  const std::wstring root = held.path, main = root + L"Tavro.exe";
  DWORD error = ERROR_SUCCESS;
  auto read = [&] {
    return ReadInstalledRelease(held.handle.Get(), root, L"Tavro.exe", InUseWait{200, 50, 100}, error);
  };
  EXPECT_FALSE(read().known) << "no program, no record";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));

  ASSERT_TRUE(::CopyFileW(WithBackslashes(TAVRO_PROGRAM_TAVROUPDATE).c_str(), main.c_str(), FALSE));
  InstalledRelease installed = read();
  EXPECT_TRUE(installed.known);
  EXPECT_FALSE(installed.hasRecord);
  EXPECT_EQ(installed.version.Text(), L"1.0.0.1") << "the FILEVERSION of res/updater";

  // A record that is not one counts as none.
  ASSERT_TRUE(WriteWholeFile(root + kReleaseRecordName, Record("end 1\n", "7.0.0.0")));
  EXPECT_FALSE(read().hasRecord);
  ASSERT_TRUE(WriteWholeFile(root + kReleaseRecordName, Record("end 0\n", "7.0.0.0")));
  installed = read();
  EXPECT_TRUE(installed.hasRecord);
  EXPECT_EQ(installed.version.Text(), L"7.0.0.0");
  EXPECT_EQ(installed.recordBytes, Record("end 0\n", "7.0.0.0"));

  // A record that is there and cannot be read is not "no record": held by
  // another program for the whole wait, nothing is known, and the reason is
  // given; let go of, it is read.
  {
    UniqueHandle holder(
        ::CreateFileW((root + kReleaseRecordName).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder.IsValid());
    installed = read();
    EXPECT_FALSE(installed.known);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_TRUE(read().hasRecord);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace
