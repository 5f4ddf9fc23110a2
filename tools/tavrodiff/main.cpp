// tavrodiff: the vendor's maker of "bsdiff-zstd" patches, which
// scripts/make-package runs for each file that changed between two releases.
//
//   tavrodiff OLD NEW PATCH     writes the patch that makes NEW from OLD
//   tavrodiff --version         what makes its bytes: its own version, zstd's
//                               and libdivsufsort's
//
// The same files give the same patch, byte for byte, on Linux and on
// Windows, as long as the versions it prints are the same. Exit code 0 when
// the patch is written, 1 when it cannot be (the reason on standard error,
// no patch left), 2 for a command line it cannot read, 3 when the patch
// would hold more control entries than the updater takes (make-package then
// takes zstd's patch).
#include <cstdio>
#include <string>
#include <vector>

#include <divsufsort.h>
#include <zstd.h>

#include "DiffBuilder.h"
#include "package/DiffPatchFormat.h"

namespace {

// Raised when the format or the way runs are found changes, so that the
// vendor sees why the same releases give other patches.
constexpr int kToolVersion = 1;
constexpr int kLevel = 22;

#ifdef _WIN32
// Windows gives the command line in UTF-16: names outside the code page
// open as given.
using Name = const wchar_t*;
FILE* OpenFile(Name name, bool write) { return _wfopen(name, write ? L"wb" : L"rb"); }
int RemoveFile(Name name) { return _wremove(name); }
std::string Shown(Name name) {
  std::string shown;
  for (const wchar_t* c = name; *c; ++c) shown += *c < 128 ? static_cast<char>(*c) : '?';
  return shown;
}
#else
using Name = const char*;
FILE* OpenFile(Name name, bool write) { return std::fopen(name, write ? "wb" : "rb"); }
int RemoveFile(Name name) { return std::remove(name); }
std::string Shown(Name name) { return name; }
#endif

bool Fail(const std::string& message) {
  std::fprintf(stderr, "tavrodiff: %s\n", message.c_str());
  return false;
}

bool ReadFile(Name name, std::vector<uint8_t>& bytes) {
  FILE* file = OpenFile(name, false);
  if (file == nullptr) return Fail(Shown(name) + ": cannot be opened");
  bytes.clear();
  uint8_t buffer[1 << 16];
  size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.insert(bytes.end(), buffer, buffer + read);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? Fail(Shown(name) + ": cannot be read") : true;
}

bool WriteFile(Name name, const std::vector<uint8_t>& bytes) {
  FILE* file = OpenFile(name, true);
  if (file == nullptr) return Fail(Shown(name) + ": cannot be created");
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) == 0 && written) return true;
  RemoveFile(name);
  return Fail(Shown(name) + ": cannot be written");
}

int MakePatch(Name oldName, Name newName, Name patchName) {
  std::vector<uint8_t> source, target, patch;
  if (!ReadFile(oldName, source) || !ReadFile(newName, target)) return 1;
  DiffStreams streams;
  if (!FindDiffStreams(source.data(), source.size(), target.data(), target.size(), streams)) {
    Fail("no suffix array of " + Shown(oldName) + ": 2 GiB or more, or no memory for it");
    return 1;
  }
  if (streams.entries > kDiffControlEntriesMax) {
    Fail(std::to_string(streams.entries) + " control entries, more than the updater takes");
    return 3;
  }
  if (!WriteDiffPatch(streams, source.size(), target.size(), kLevel, patch)) {
    Fail("zstd cannot compress the streams");
    return 1;
  }
  return WriteFile(patchName, patch) ? 0 : 1;
}

template <typename Char>
bool Is(const Char* argument, const char* text) {
  for (; *argument && *text; ++argument, ++text) {
    if (*argument != static_cast<Char>(*text)) return false;
  }
  return *argument == 0 && *text == 0;
}

template <typename Char>
int Run(int argc, Char** argv) {
  if (argc == 2 && Is(argv[1], "--version")) {
    std::printf("tavrodiff %d zstd %s libdivsufsort %s\n", kToolVersion, ZSTD_versionString(), divsufsort_version());
    return 0;
  }
  if (argc != 4 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: tavrodiff OLD NEW PATCH\n       tavrodiff --version\n");
    return 2;
  }
  return MakePatch(argv[1], argv[2], argv[3]);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return Run(argc, argv); }
#else
int main(int argc, char** argv) { return Run(argc, argv); }
#endif
