// The main function of every test program: GoogleTest's run, and then the
// checks that keep a test from passing by not running at all. The run fails
//  - when a pattern of the filter (--gtest_filter, or GTEST_FILTER in the
//    environment) names no test of the program: a test or a suite renamed
//    cannot drop out of a run that names it;
//  - when a test was skipped, or is disabled: neither has asserted anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// GoogleTest's own wildcards: '*' any run of characters, '?' any one.
bool MatchesPattern(const char* name, const char* pattern) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

std::vector<std::string> SplitPatterns(const std::string& patterns) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = patterns.find(':', start)) != std::string::npos; start = end + 1) {
    parts.push_back(patterns.substr(start, end - start));
  }
  parts.push_back(patterns.substr(start));
  return parts;
}

struct TestName {
  std::string fullName;
  bool ran;
};

std::vector<TestName> AllTests() {
  std::vector<TestName> tests;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& info = *suite.GetTestInfo(j);
      tests.push_back({std::string(info.test_suite_name()) + "." + info.name(), info.should_run()});
    }
  }
  return tests;
}

// Every pattern of the filter matches a test: one that ran for a pattern
// that selects, any test of the program for one after the '-' that leaves
// tests out.
bool EveryPatternNamesATest(const std::vector<TestName>& tests) {
  const std::string filter = GTEST_FLAG_GET(filter);
  const size_t minus = filter.find('-');
  const std::string selecting = filter.substr(0, minus);
  const std::string leavingOut = minus == std::string::npos ? std::string() : filter.substr(minus + 1);
  bool ok = true;
  for (const auto& [patterns, mustHaveRun] : {std::make_pair(selecting, true), std::make_pair(leavingOut, false)}) {
    for (const std::string& pattern : SplitPatterns(patterns)) {
      if (pattern.empty()) continue;
      bool found = false;
      for (const TestName& test : tests) {
        found = found || ((test.ran || !mustHaveRun) && MatchesPattern(test.fullName.c_str(), pattern.c_str()));
      }
      if (!found) {
        std::fprintf(stderr, "FAILED: the filter pattern \"%s%s\" %s no test of this program\n", mustHaveRun ? "" : "-",
                     pattern.c_str(), mustHaveRun ? "selects" : "leaves out");
        ok = false;
      }
    }
  }
  return ok;
}

bool NothingSkippedOrDisabled() {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  bool ok = true;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& info = *suite.GetTestInfo(j);
      if (info.result()->Skipped()) {
        std::fprintf(stderr, "FAILED: %s.%s was skipped: it asserted nothing\n", info.test_suite_name(), info.name());
        ok = false;
      }
    }
  }
  if (unit.disabled_test_count() > 0) {
    std::fprintf(stderr, "FAILED: %d disabled test(s): they assert nothing\n", unit.disabled_test_count());
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (GTEST_FLAG_GET(list_tests)) return result;
  const std::vector<TestName> tests = AllTests();
  const bool patternsOk = EveryPatternNamesATest(tests);
  const bool skipsOk = NothingSkippedOrDisabled();
  return patternsOk && skipsOk ? result : 1;
}
