// The programs' log: the form of its lines, rotation at its bound, two
// threads writing at once, a log that cannot be written, which changes
// nothing but what Write returns, and a log with another name.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/LogFile.h"
#include "tests/support/Files.h"

namespace {

// "2026-12-16 12:34:56.789Z " before each line's text.
constexpr char kStampShape[] = "dddd-dd-dd dd:dd:dd.dddZ ";
constexpr size_t kStampLength = sizeof(kStampShape) - 1;

std::vector<std::string> LinesOfFile(const std::wstring& path) {
  return LinesOf(ReadWholeFile(path).value_or(""), "\r\n");
}

// The time a line's stamp names, in 100-ns units since 1601 (UTC); 0 when the
// line does not begin with a stamp of the shape.
ULONGLONG StampTime(const std::string& line) {
  if (line.size() < kStampLength) return 0;
  for (size_t i = 0; i < kStampLength; ++i) {
    const bool ok =
        kStampShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kStampShape[i];
    if (!ok) return 0;
  }
  auto field = [&](size_t at, size_t length) { return static_cast<WORD>(std::atoi(line.substr(at, length).c_str())); };
  SYSTEMTIME time = {};
  time.wYear = field(0, 4);
  time.wMonth = field(5, 2);
  time.wDay = field(8, 2);
  time.wHour = field(11, 2);
  time.wMinute = field(14, 2);
  time.wSecond = field(17, 2);
  time.wMilliseconds = field(20, 3);
  FILETIME fileTime;
  return ::SystemTimeToFileTime(&time, &fileTime) ? ToUInt64(fileTime) : 0;
}

ULONGLONG Now() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return ToUInt64(now);
}

TEST(LogFile, LinesAreUtf8AfterTheUtcTimeAndAppended) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  const std::wstring path = dir / L"Test.log";
  ASSERT_TRUE(WriteWholeFile(path, "an earlier run\r\n"));

  CLogFile log(path);
  EXPECT_EQ(log.Path(), path);
  const ULONGLONG before = Now() / 10000 * 10000;  // the stamp has milliseconds only
  ASSERT_TRUE(log.Write(L"注册成功: C:\\程序\\Tavro.exe"));
  ASSERT_TRUE(log.Write(L"one\r\ntwo\nthree\rfour\r\n"));
  ASSERT_TRUE(log.Write(L""));
  const ULONGLONG after = Now();

  const std::vector<std::string> lines = LinesOfFile(path);
  const std::string texts[] = {u8"注册成功: C:\\程序\\Tavro.exe", "one  two three four  ", ""};
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "an earlier run");
  ULONGLONG previous = before;
  for (size_t i = 0; i < 3; ++i) {
    const std::string& line = lines[i + 1];
    SCOPED_TRACE(line);
    const ULONGLONG time = StampTime(line);
    EXPECT_GE(time, previous);
    EXPECT_LE(time, after);
    previous = time;
    EXPECT_EQ(line.substr(kStampLength), texts[i]);
  }
}

TEST(LogFile, PastItsBoundTheLogBecomesDotOneAndANewOneBegins) {
  const struct {
    const char* what;
    DWORD size;
    bool olderDotOne;
    bool rotates;
  } kCases[] = {
      {"at the bound: appended to", kLogRotateBytes, true, false},
      {"just past it: rotated, replacing the older .1", kLogRotateBytes + 1, true, true},
      {"just past it, no .1 yet: rotated", kLogRotateBytes + 1, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.IsValid());
    const std::wstring path = dir / L"Test.log";
    const std::string full = std::string(c.size - 2, 'x') + "\r\n";
    ASSERT_TRUE(WriteWholeFile(path, full));
    if (c.olderDotOne) {
      ASSERT_TRUE(WriteWholeFile(path + L".1", "older"));
    }

    ASSERT_TRUE(CLogFile(path).Write(L"new"));
    const std::vector<std::string> lines = LinesOfFile(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(kStampLength), "new");
    if (c.rotates) {
      EXPECT_EQ(lines.size(), 1u);
      EXPECT_EQ(ReadWholeFile(path + L".1"), full);
      EXPECT_EQ(EntriesOf(dir.Path()), (std::vector<std::wstring>{L"Test.log", L"Test.log.1"}));
    } else {
      EXPECT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines.front(), full.substr(0, c.size - 2)) << "the log was not appended to";
      EXPECT_EQ(ReadWholeFile(path + L".1"), "older");
    }
  }
}

// Without one lock around rotation and append, both threads would find the
// log full: the second rename would move the new log over the first, or find
// it gone, and lines would be lost.
TEST(LogFile, TwoThreadsWriteWholeLinesAcrossARotation) {
  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  const std::wstring path = dir / L"Test.log";
  const std::string first(kLogRotateBytes - 2000, 'x');
  ASSERT_TRUE(WriteWholeFile(path, first + "\r\n"));

  constexpr int kLinesEach = 150;
  CLogFile log(path);
  auto writer = [&log](int thread, bool* allWritten) {
    *allWritten = true;
    for (int i = 0; i < kLinesEach; ++i) {
      if (!log.Write(L"thread " + std::to_wstring(thread) + L" line " + std::to_wstring(i))) *allWritten = false;
    }
  };
  bool written[2] = {false, false};
  std::thread one(writer, 0, &written[0]);
  std::thread two(writer, 1, &written[1]);
  one.join();
  two.join();
  EXPECT_TRUE(written[0] && written[1]);

  std::vector<std::string> lines = LinesOfFile(path + L".1");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), first);
  lines.erase(lines.begin());
  const std::vector<std::string> rest = LinesOfFile(path);
  EXPECT_FALSE(rest.empty()) << "the log was rotated once, and written to afterwards";
  lines.insert(lines.end(), rest.begin(), rest.end());
  // Every line whole, once, and each thread's in its own order.
  int next[2] = {0, 0};
  for (const std::string& line : lines) {
    const std::string text = line.substr(kStampLength);
    const int thread = text.rfind("thread 1 ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(text, "thread " + std::to_string(thread) + " line " + std::to_string(next[thread]));
    ++next[thread];
  }
  EXPECT_EQ(next[0], kLinesEach);
  EXPECT_EQ(next[1], kLinesEach);
}

// A log that cannot be written: Write says so, and nothing else happens. It
// does not try again later in the run, even once the way is clear.
TEST(LogFile, ALogThatCannotBeWrittenChangesNothing) {
  CLogFile none;
  EXPECT_TRUE(none.Path().empty());
  EXPECT_FALSE(none.Write(L"nowhere"));

  using Step = void (*)(const std::wstring& path);
  const struct {
    const char* what;
    const wchar_t* name;  // in the scratch folder
    Step block;
    Step clear;
  } kCases[] = {
      {"a folder of that name", L"Test.log",
       [](const std::wstring& path) { ::CreateDirectoryW(path.c_str(), nullptr); },
       [](const std::wstring& path) { ::RemoveDirectoryW(path.c_str()); }},
      {"a read-only file", L"Test.log",
       [](const std::wstring& path) {
         WriteWholeFile(path, "kept\r\n");
         ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
       },
       [](const std::wstring& path) { ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL); }},
      {"a full log whose .1 is a folder", L"Test.log",
       [](const std::wstring& path) {
         WriteWholeFile(path, std::string(kLogRotateBytes + 1, 'x'));
         ::CreateDirectoryW((path + L".1").c_str(), nullptr);
       },
       [](const std::wstring& path) { ::RemoveDirectoryW((path + L".1").c_str()); }},
      {"in a folder that does not exist", L"absent\\Test.log", [](const std::wstring&) {},
       [](const std::wstring& path) { ::CreateDirectoryW(path.substr(0, path.rfind(L'\\')).c_str(), nullptr); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.IsValid());
    const std::wstring path = dir / c.name;
    c.block(path);
    const std::vector<std::wstring> entries = EntriesOf(dir.Path());
    const std::optional<std::string> content = ReadWholeFile(path);

    CLogFile log(path);
    EXPECT_FALSE(log.Write(L"line"));
    EXPECT_EQ(EntriesOf(dir.Path()), entries);
    EXPECT_EQ(ReadWholeFile(path), content);

    c.clear(path);
    EXPECT_FALSE(log.Write(L"line"));
    EXPECT_EQ(ReadWholeFile(path), content);
  }
}

}  // namespace

// A log that has another name too may be any file of the volume: nothing is
// written into it. It is set aside as a full log is, and a new log begins;
// the other file keeps its bytes.
TEST(LogFile, ALogWithAnotherNameIsSetAsideAndNeverWrittenInto) {
  TempDir dir;
  const std::wstring other = dir / L"elsewhere.txt";
  const std::wstring path = dir / L"Test.log";
  ASSERT_TRUE(WriteWholeFile(other, "someone else's\r\n"));
  ASSERT_TRUE(::CreateHardLinkW(path.c_str(), other.c_str(), nullptr));

  CLogFile log(path);
  EXPECT_TRUE(log.Write(L"first line"));
  EXPECT_EQ(ReadWholeFile(other), std::optional<std::string>("someone else's\r\n"));
  EXPECT_EQ(ReadWholeFile(path + L".1"), std::optional<std::string>("someone else's\r\n"))
      << "the link's name, set aside";
  const std::vector<std::string> lines = LinesOfFile(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first line"), std::string::npos);
}
