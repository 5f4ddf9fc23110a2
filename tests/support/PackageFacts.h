// What the fixtures wrote about the packages they made: facts.txt beside the
// packages (tests/support/zip_fixtures.py), "key value" lines in UTF-8. A test
// takes the counts, sizes, names and times it asserts from here instead of
// copying them; a fact that is not there fails the test that asks for it.
// Header only, like the reader's other test helpers.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/PathText.h"
#include "tests/support/Files.h"

namespace facts {

// Every value of key, in the order written; empty when there is none.
inline std::vector<std::string> All(const std::string& key) {
  static const std::multimap<std::string, std::string> kFacts = [] {
    std::multimap<std::string, std::string> read;
    const std::string text = ReadWholeFile(PackagePath(L"facts.txt")).value_or("");
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      const size_t space = line.find(' ');
      read.emplace(line.substr(0, space), space == std::string::npos ? std::string() : line.substr(space + 1));
    }
    return read;
  }();
  std::vector<std::string> values;
  for (auto [at, end] = kFacts.equal_range(key); at != end; ++at) values.push_back(at->second);
  if (values.empty()) ADD_FAILURE() << "no fact " << key << " in " << testing::PrintToString(PackagePath(L"facts.txt"));
  return values;
}

// The one value of key.
inline std::string Text(const std::string& key) {
  const std::vector<std::string> values = All(key);
  return values.empty() ? std::string() : values.front();
}

inline LONGLONG Number(const std::string& key) { return std::strtoll(Text(key).c_str(), nullptr, 10); }

// Every value of key as a name (UTF-8 decoded).
inline std::vector<std::wstring> Names(const std::string& key) {
  std::vector<std::wstring> names;
  for (const std::string& value : All(key)) names.push_back(Utf8ToWide(value));
  return names;
}

// The number of items of a package ("<package>.items").
inline LONG Count(const std::wstring& package) { return static_cast<LONG>(Number(WideToUtf8(package) + ".items")); }

struct Item {
  ULONGLONG size;
  std::wstring name;  // as stored in the package
};

// The items of a package, in order ("<package>.item SIZE NAME").
inline std::vector<Item> Items(const std::wstring& package) {
  std::vector<Item> items;
  for (const std::string& value : All(WideToUtf8(package) + ".item")) {
    const size_t space = value.find(' ');
    items.push_back({std::strtoull(value.c_str(), nullptr, 10), Utf8ToWide(value.substr(space + 1))});
  }
  return items;
}

// The index of the item stored under name in package; -1, and a failure, when
// there is none.
inline LONG ItemIndex(const std::wstring& package, const std::wstring& name) {
  const std::vector<Item> items = Items(package);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].name == name) return static_cast<LONG>(i);
  }
  ADD_FAILURE() << testing::PrintToString(package) << " has no item " << testing::PrintToString(name);
  return -1;
}

}  // namespace facts
