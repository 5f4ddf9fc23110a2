// Damaged copies of a few packages go through the reader as the update job
// drives it: nothing may crash, hang or write outside the extraction root.

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "UpdatePaths.h"
#include "package/PackagePaths.h"
#include "tests/support/Files.h"
#include "tests/support/PackageReader.h"

namespace {

// Cuts the seed short at evenly spaced lengths, then adds full-length copies that each differ from
// it in one byte.
std::vector<std::string> Mutants(const std::string& seed) {
  std::vector<std::string> mutants;
  // Adding one keeps the step above zero for seeds under 100 bytes, where the loop below would
  // never end. A seed of 1000 bytes gives a step of 11 and 91 cuts, from 0 to 990 bytes.
  const size_t step = seed.size() / 100 + 1;
  for (size_t length = 0; length < seed.size(); length += step) mutants.push_back(seed.substr(0, length));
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
    // Clearing a byte that is already zero leaves the seed as it was, and an undamaged copy tests
    // nothing.
    if (mutant != seed) mutants.push_back(mutant);
  }
  return mutants;
}

}  // namespace

TEST(PackageMutations, DamagedPackagesNeitherCrashNorEscapeTheRoot) {
  TempDir scratch;
  const std::wstring root = scratch / L"root\\";
  const std::wstring mutantPath = scratch / L"mutant.zip";
  CreateDirectoryW(root.c_str(), nullptr);

  size_t mutantCount = 0, openedCount = 0, extractedCount = 0;
  for (const wchar_t* seedName : {L"seed.zip", L"prefixed.zip", L"attrs.zip", L"ut.zip"}) {
    std::string seed;
    ASSERT_TRUE(ReadWholeFile(PackagePath(seedName), seed));
    for (const std::string& mutant : Mutants(seed)) {
      ++mutantCount;
      ASSERT_TRUE(WriteWholeFile(mutantPath, mutant));
      ArchivePtr archive = OpenArchive(mutantPath);
      if (archive) {
        ++openedCount;
        PACKAGE_ITEM item = {};
        ASSERT_PKG_EQ(archive->GetItem(-1, item), PKG_OK);
        const LONG count = item.nIndex;
        ASSERT_GE(count, 0);
        // A damaged package may claim a huge count, so at most 64 items of each are tried.
        for (LONG i = 0; i < count && i < 64; ++i) {
          if (archive->GetItem(i, item) != PKG_OK) continue;
          const std::wstring name = item.szName;
          ASSERT_FALSE(!name.empty() && IsPathSeparator(name[0]));
          ASSERT_FALSE(name.size() >= 2 && name[1] == L':');
          // The update job never extracts a name with a ".." step.
          if (HasDotDotComponent(name.c_str(), name.size())) continue;
          if (archive->ExtractItem(i, (root + name).c_str()) == PKG_OK) ++extractedCount;
        }
        EXPECT_PKG_EQ(archive->Close(), PKG_OK);
      }
      // The archive keeps its file open without delete sharing, so it must go before the file can
      // be deleted.
      archive.reset();
      ASSERT_TRUE(DeleteFileW(mutantPath.c_str()));
    }
  }
  // The mutant files are deleted by now, so a second entry next to the root would be something
  // written outside it.
  const std::vector<std::wstring> outside = EntriesOf(scratch.Path());
  EXPECT_EQ(outside, std::vector<std::wstring>{L"root"});
  std::printf("%zu mutants, %zu opened, %zu items extracted\n", mutantCount, openedCount, extractedCount);
  // Without these floors the test would also pass if the reader refused every mutant: 1000 mutants
  // need at least 251 opened.
  EXPECT_GT(openedCount, mutantCount / 4);
  EXPECT_GT(extractedCount, mutantCount / 4);
}
