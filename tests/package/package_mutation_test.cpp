// Damaged copies of a few packages go through the reader as the update job
// drives it: nothing may crash or hang, and the reader writes to no file but
// the one it is given.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/PathText.h"
#include "tests/support/Files.h"
#include "tests/support/PackageReader.h"

namespace {

// A damaged copy of a package, and what was done to it.
struct Mutant {
  std::string bytes;
  std::string what;  // "cut to 120 bytes", "byte 34 (0x22): 0x4B -> 0xB4"
};

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
  return text;
}

std::vector<Mutant> Mutants(const std::string& seed) {
  std::vector<Mutant> mutants;
  const size_t step = seed.size() / 100 + 1;
  for (size_t length = 0; length < seed.size(); length += step) {
    mutants.push_back({seed.substr(0, length), "cut to " + std::to_string(length) + " bytes"});
  }
  // Every other byte, in turn inverted, cleared and raised by one.
  for (size_t i = 0; i < seed.size(); i += 2) {
    std::string mutant = seed;
    char& ch = mutant[i];
    switch (i / 2 % 3) {
      case 0:
        ch = static_cast<char>(ch ^ 0xFF);
        break;
      case 1:
        ch = 0;
        break;
      default:
        ch = static_cast<char>(ch + 1);
        break;
    }
    if (mutant == seed) continue;
    const std::string what = "byte " + std::to_string(i) + " (" + Hex(static_cast<unsigned>(i), 1) +
                             "): " + Hex(static_cast<unsigned char>(seed[i]), 2) + " -> " +
                             Hex(static_cast<unsigned char>(ch), 2);
    mutants.push_back({std::move(mutant), what});
  }
  return mutants;
}

// The mutant under way, named on the error output when the reader crashes on
// it: a crash ends the program before any assertion can report. The program
// then ends at once, rather than wait for a debugger.
std::string g_mutantUnderWay;

LONG WINAPI NameTheMutantUnderWay(EXCEPTION_POINTERS* exception) {
  std::fprintf(stderr, "crashed (exception %s) on %s\n",
               Hex(static_cast<unsigned>(exception->ExceptionRecord->ExceptionCode), 8).c_str(),
               g_mutantUnderWay.c_str());
  std::fflush(stderr);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

TEST(PackageMutations, DamagedPackagesNeitherCrashNorWriteElsewhere) {
  TempDir scratch;
  const std::wstring mutantPath = scratch / L"mutant.zip";
  const std::wstring inflatedPath = scratch / L"inflated";
  const std::vector<std::wstring> ownFiles = {L"inflated"};
  ASSERT_TRUE(WriteWholeFile(inflatedPath, ""));

  ::SetUnhandledExceptionFilter(&NameTheMutantUnderWay);
  size_t mutantCount = 0, openedCount = 0, inflatedCount = 0;
  for (const wchar_t* seedName : {L"seed.zip", L"prefixed.zip", L"attrs.zip", L"ut.zip"}) {
    std::string seed;
    ASSERT_TRUE(ReadWholeFile(PackagePath(seedName), seed));
    for (const Mutant& mutant : Mutants(seed)) {
      g_mutantUnderWay = WideToUtf8(seedName) + ", " + mutant.what;
      SCOPED_TRACE(g_mutantUnderWay);
      ++mutantCount;
      ASSERT_TRUE(WriteWholeFile(mutantPath, mutant.bytes));
      ArchivePtr archive = OpenArchive(mutantPath);
      if (archive) {
        ++openedCount;
        PACKAGE_ITEM item = {};
        ASSERT_PKG_EQ(archive->GetItem(-1, item), PKG_OK);
        const LONG count = item.nIndex;
        ASSERT_GE(count, 0);
        for (LONG i = 0; i < count && i < 64; ++i) {
          if (archive->GetItem(i, item) != PKG_OK) continue;
          const std::wstring name = item.szName;
          ASSERT_FALSE(!name.empty() && IsPathSeparator(name[0]))
              << "item " << i << ": " << testing::PrintToString(name);
          ASSERT_FALSE(name.size() >= 2 && name[1] == L':') << "item " << i << ": " << testing::PrintToString(name);
          if (InflateToFile(*archive, i, inflatedPath).result == PKG_OK) ++inflatedCount;
        }
        EXPECT_PKG_EQ(archive->Close(), PKG_OK);
      }
      archive.reset();
      ASSERT_TRUE(DeleteFileW(mutantPath.c_str()));
      ASSERT_EQ(EntriesOf(scratch.Path()), ownFiles) << "a file the reader was not given";
    }
  }
  std::printf("%zu mutants, %zu opened, %zu items inflated\n", mutantCount, openedCount, inflatedCount);
  EXPECT_GT(openedCount, mutantCount / 4);
  EXPECT_GT(inflatedCount, mutantCount / 4);
}
