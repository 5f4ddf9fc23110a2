// The "bsdiff-zstd" patch both ways: what tavrodiff's builder makes from
// pairs of files, applied by the updater's sink in pieces of every size;
// patches spoilt one way each, which the sink refuses with nothing handed
// on; and valid patches mutated at random, a fixed number of times, which
// the sink either applies to a result of the record's size or refuses.
// The source always ends, and begins, at a page that cannot be read, so a
// read outside it ends the test.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "DiffBuilder.h"
#include "package/PackageDiffPatch.h"

namespace {

// The sink's output, gathered.
class CBytesOut : public IItemSink {
 public:
  DWORD Write(const BYTE* data, DWORD size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    return ERROR_SUCCESS;
  }
  std::string bytes;
};

// Bytes with a page that cannot be read or written right before them and
// right after them.
class GuardedBytes {
 public:
  explicit GuardedBytes(const std::string& bytes) : m_size(bytes.size()) {
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
    const size_t pages = (bytes.size() + page - 1) / page;
    m_base = static_cast<BYTE*>(::VirtualAlloc(nullptr, (pages + 2) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (m_base == nullptr) return;
    DWORD old = 0;
    ::VirtualProtect(m_base, page, PAGE_NOACCESS, &old);
    ::VirtualProtect(m_base + (pages + 1) * page, page, PAGE_NOACCESS, &old);
    m_data = m_base + (pages + 1) * page - bytes.size();
    memcpy(m_data, bytes.data(), bytes.size());
  }
  ~GuardedBytes() {
    if (m_base != nullptr) ::VirtualFree(m_base, 0, MEM_RELEASE);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  const BYTE* Data() const { return m_data; }
  size_t Size() const { return m_size; }

 private:
  BYTE* m_base = nullptr;
  BYTE* m_data = nullptr;
  size_t m_size;
};

struct Applied {
  DWORD error;
  std::string output;
};

// patch applied to source for a record that says resultSize, fed in pieces
// of at most piece bytes.
Applied Apply(const GuardedBytes& source, const std::string& patch, ULONGLONG resultSize, size_t piece) {
  CBytesOut out;
  CDiffPatchSink sink(source.Data(), source.Size(), resultSize, out);
  DWORD error = ERROR_SUCCESS;
  for (size_t at = 0; at < patch.size() && error == ERROR_SUCCESS; at += piece) {
    const size_t size = std::min(piece, patch.size() - at);
    error = sink.Write(reinterpret_cast<const BYTE*>(patch.data() + at), static_cast<DWORD>(size));
  }
  if (error == ERROR_SUCCESS) error = sink.Finish();
  return {error, out.bytes};
}

std::string Noise(unsigned seed, size_t size) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// data as a new build of a program changes it: sixteen bytes changed every
// few thousand, and a run inserted a third of the way in, which moves the
// rest.
std::string Rebuilt(const std::string& data, unsigned seed) {
  std::string changed = data;
  for (size_t at = 0; at + 16 <= changed.size(); at += 3000) changed.replace(at, 16, Noise(seed + at, 16));
  return changed.insert(changed.size() / 3, Noise(seed, 700));
}

std::string Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The patch tavrodiff makes of source into target.
std::string Built(const std::string& source, const std::string& target, int level = 3) {
  DiffStreams streams;
  std::vector<uint8_t> patch;
  const auto* s = reinterpret_cast<const uint8_t*>(source.data());
  const auto* t = reinterpret_cast<const uint8_t*>(target.data());
  EXPECT_TRUE(FindDiffStreams(s, source.size(), t, target.size(), streams));
  EXPECT_TRUE(WriteDiffPatch(streams, source.size(), target.size(), level, patch));
  return Bytes(patch);
}

// ---- Patches made by hand: the header, and each stream one frame.

struct FrameOptions {
  bool declaresSize = true;
  int windowLog = 0;  // 0: zstd's choice
};

std::string Frame(const std::string& content, FrameOptions options = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.declaresSize ? 1 : 0);
  if (options.windowLog != 0) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.windowLog);
  std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_outBuffer out = {&frame[0], frame.size(), 0};
  ZSTD_inBuffer in = {content.data(), content.size(), 0};
  // Streamed without its size given first: the frame declares its size
  // only when asked to.
  while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  frame.resize(out.pos);
  return frame;
}

// A frame's header rewritten to ask for a window of 2^windowLog bytes, its
// 4-byte content size and blocks as they were (a frame of one segment, as a
// small one is).
std::string WithWindow(const std::string& frame, int windowLog) {
  const BYTE descriptor = static_cast<BYTE>(frame[4]);
  EXPECT_EQ(descriptor & 0x20, 0x20) << "one segment";
  const size_t sizeBytes = (descriptor >> 6) == 0 ? 1 : (1u << (descriptor >> 6));
  ULONGLONG size = 0;
  for (size_t i = 0; i < sizeBytes; ++i) size |= static_cast<ULONGLONG>(static_cast<BYTE>(frame[5 + i])) << (8 * i);
  if (sizeBytes == 2) size += 256;
  std::string header = frame.substr(0, 4);
  header += static_cast<char>((2 << 6) | (descriptor & 0x04));  // 4-byte size, checksum flag kept, no dictionary
  header += static_cast<char>((windowLog - 10) << 3);
  for (int i = 0; i < 4; ++i) header += static_cast<char>(size >> (8 * i));
  return header + frame.substr(5 + sizeBytes);
}

struct Entry {
  ULONGLONG add, copy, seek;
};

std::string Control(const std::vector<Entry>& entries) {
  std::string control;
  for (const Entry& e : entries) {
    for (ULONGLONG value : {e.add, e.copy, e.seek}) {
      uint8_t bytes[8];
      WriteLittleEndian64(value, bytes);
      control.append(reinterpret_cast<const char*>(bytes), 8);
    }
  }
  return control;
}

// A patch of three frames, the header's fields as given, or as the frames
// and entries make them where a field is left at its mark.
constexpr ULONGLONG kAsMade = ~0ULL;
struct HandPatch {
  ULONGLONG resultSize = kAsMade, sourceSize = kAsMade, entries = kAsMade;
  ULONGLONG controlBytes = kAsMade, diffBytes = kAsMade, extraBytes = kAsMade;
};

std::string Assemble(const std::string& control, const std::string& diff, const std::string& extra,
                     ULONGLONG resultSize, ULONGLONG sourceSize, HandPatch fields = {}) {
  auto made = [](ULONGLONG field, ULONGLONG value) { return field == kAsMade ? value : field; };
  DiffPatchHeader header;
  header.resultSize = made(fields.resultSize, resultSize);
  header.sourceSize = made(fields.sourceSize, sourceSize);
  header.controlEntries = made(fields.entries, 0);
  header.controlBytes = made(fields.controlBytes, control.size());
  header.diffBytes = made(fields.diffBytes, diff.size());
  header.extraBytes = made(fields.extraBytes, extra.size());
  std::string bytes(kDiffPatchHeaderSize, '\0');
  WriteDiffPatchHeader(header, reinterpret_cast<uint8_t*>(&bytes[0]));
  return bytes + control + diff + extra;
}

// The source and result every hand-made patch is of: 64 bytes into 80.
const std::string kSource = "0123456789abcdef0123456789ABCDEF-the source's second half, 32 by";
constexpr ULONGLONG kResultSize = 80;

// A valid hand-made patch: the source's first 16 bytes, 8 new ones, its last
// 32, then 24 new ones; every diff byte 1 (so the added bytes come out one
// higher).
const std::vector<Entry> kEntries = {{16, 8, 16}, {32, 24, 0ULL - 64}};

std::string HandMade(const std::vector<Entry>& entries = kEntries, ULONGLONG diffSize = 48, ULONGLONG extraSize = 32,
                     HandPatch fields = {}) {
  if (fields.entries == kAsMade) fields.entries = entries.size();
  return Assemble(Frame(Control(entries)), Frame(std::string(static_cast<size_t>(diffSize), '\1')),
                  Frame(std::string(static_cast<size_t>(extraSize), 'x')), kResultSize, kSource.size(), fields);
}

std::string HandMadeResult() {
  std::string result;
  for (char c : kSource.substr(0, 16)) result += static_cast<char>(c + 1);
  result += std::string(8, 'x');
  for (char c : kSource.substr(32)) result += static_cast<char>(c + 1);
  return result + std::string(24, 'x');
}

const size_t kPieces[] = {1, 5, kDiffPatchHeaderSize, 4096, 1 << 30};

}  // namespace

// ---- Made by the builder, applied by the sink.

TEST(DiffPatch, TheBuildersPatchesGiveTheirTargetsInPiecesOfAnySize) {
  const std::string program = Noise(1, 120000);
  // An old file with a stretch of zeros that holds a few other bytes, and a
  // longer one that holds none: the new file's zeros match the second
  // exactly, and the first nearly, at every byte.
  std::string nearlyZeros(1 << 17, '\0');
  nearlyZeros[1000] = 1;
  nearlyZeros[70000] = 2;
  const std::string zeros =
      program.substr(0, 5000) + nearlyZeros + program.substr(5000, 5000) + std::string(1 << 18, '\0');
  const struct Case {
    const char* what;
    std::string source, target;
  } cases[] = {
      {"a program rebuilt", program, Rebuilt(program, 2)},
      {"the same file", program, program},
      {"no source", "", program.substr(0, 3000)},
      {"an empty result", program.substr(0, 3000), ""},
      {"nothing in common", Noise(3, 20000), Noise(4, 30000)},
      {"runs of zeros", zeros, program.substr(0, 5000) + std::string(1 << 17, '\0') + program.substr(5000, 5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string patch = Built(c.source, c.target);
    const GuardedBytes source(c.source);
    for (size_t piece : kPieces) {
      SCOPED_TRACE(piece);
      const Applied applied = Apply(source, patch, c.target.size(), piece);
      EXPECT_EQ(applied.error, static_cast<DWORD>(ERROR_SUCCESS));
      EXPECT_TRUE(applied.output == c.target) << applied.output.size() << " bytes made of " << c.target.size();
    }
  }
  // What the tool makes: its level, and a change that is a small patch.
  const std::string rebuilt = Rebuilt(program, 5);
  const std::string patch = Built(program, rebuilt, 22);
  EXPECT_LT(patch.size(), rebuilt.size() / 10);
  EXPECT_TRUE(Apply(GuardedBytes(program), patch, rebuilt.size(), 1 << 30).output == rebuilt);
}

TEST(DiffPatch, AHandMadePatchGivesItsResult) {
  const GuardedBytes source(kSource);
  for (size_t piece : kPieces) {
    const Applied applied = Apply(source, HandMade(), kResultSize, piece);
    EXPECT_EQ(applied.error, static_cast<DWORD>(ERROR_SUCCESS)) << piece;
    EXPECT_EQ(applied.output, HandMadeResult()) << piece;
  }
}

// ---- Spoilt patches: each refused, whole or in pieces, and nothing reaches
// the output.

struct Spoilt {
  const char* what;
  std::string patch;
  DWORD error;
  ULONGLONG resultSize = kResultSize;  // what the record says
};

void PrintTo(const Spoilt& c, std::ostream* os) { *os << c.what; }

class SpoiltPatch : public testing::TestWithParam<Spoilt> {};

TEST_P(SpoiltPatch, IsRefusedWithNothingHandedOn) {
  const Spoilt& c = GetParam();
  const GuardedBytes source(kSource);
  for (size_t piece : {size_t(1), size_t(7), size_t(1) << 30}) {
    const Applied applied = Apply(source, c.patch, c.resultSize, piece);
    EXPECT_EQ(applied.error, c.error) << piece;
    EXPECT_EQ(applied.output, "") << piece;
  }
}

namespace {

const ULONGLONG kMinus = 1ULL << 63;  // the most negative seek

std::string Cut(const std::string& patch, size_t size) { return patch.substr(0, size); }

std::vector<Spoilt> SpoiltPatches() {
  const std::string good = HandMade();
  const size_t control = Frame(Control(kEntries)).size(), diff = Frame(std::string(48, '\1')).size();
  const size_t streams = kDiffPatchHeaderSize;
  HandPatch huge;
  huge.resultSize = 1ULL << 62;
  HandPatch manyEntries;
  manyEntries.entries = 1ULL << 62;
  HandPatch overMost;
  overMost.entries = kDiffControlEntriesMax + 1;
  HandPatch oneMore, oneFewer, otherSource, emptyDiff, longControl, shortControl;
  oneMore.entries = kEntries.size() + 1;
  oneFewer.entries = kEntries.size() - 1;
  otherSource.sourceSize = kSource.size() + 1;
  emptyDiff.diffBytes = 0;
  longControl.controlBytes = control + 1;
  shortControl.controlBytes = control - 1;
  const std::string controlFrame = Frame(Control(kEntries)), diffFrame = Frame(std::string(48, '\1')),
                    extraFrame = Frame(std::string(32, 'x'));
  const std::string sizeless = Frame(Control(kEntries), {false, 0});
  std::string wrongMagic = good;
  wrongMagic[0] = 'X';
  std::string skippable = "\x50\x2a\x4d\x18";
  skippable += std::string("\x30\x00\x00\x00", 4) + Control(kEntries);
  const DWORD invalid = ERROR_INVALID_DATA, tooLarge = ERROR_FILE_TOO_LARGE;
  return {
      // Control entries that would read or write outside the source or the
      // result, or whose numbers wrap.
      {"an add past the result's end", HandMade({{16, 8, 0ULL - 16}, {57, 0, 0}}, 73, 8), invalid},
      {"an add past the source's end", HandMade({{16, 8, 16}, {33, 23, 0}}, 49, 31), invalid},
      {"a copy past the result's end", HandMade({{16, 8, 16}, {32, 25, 0}}, 48, 33), invalid},
      {"a seek before the source's start", HandMade({{16, 8, 0ULL - 17}, {32, 24, 0}}), invalid},
      {"a seek past the source's end", HandMade({{16, 8, 49}, {32, 24, 0}}), invalid},
      {"the most negative seek", HandMade({{16, 8, kMinus}, {32, 24, 0}}), invalid},
      {"the largest seek", HandMade({{16, 8, kMinus - 1}, {32, 24, 0}}), invalid},
      {"an add that wraps", HandMade({{16, 8, 16}, {~0ULL, 24, 0}}), invalid},
      {"a copy that wraps", HandMade({{16, 8, 16}, {32, ~0ULL - 40, 0}}), invalid},
      {"entries short of the result", HandMade({{16, 8, 16}, {32, 23, 0}}, 48, 31), invalid},
      {"a seek back after the last byte", HandMade({{16, 8, 16}, {32, 24, 0ULL - 65}}), invalid},
      {"a count of entries one more", HandMade(kEntries, 48, 32, oneMore), invalid},
      {"a count of entries one fewer", HandMade(kEntries, 48, 32, oneFewer), invalid},
      // The header.
      {"no magic", wrongMagic, invalid},
      {"a source size not the installed file's", HandMade(kEntries, 48, 32, otherSource), invalid},
      {"a result size not the record's", good, invalid, kResultSize + 1},
      {"a huge declared result", HandMade(kEntries, 48, 32, huge), invalid},
      {"a huge result in the record", good, tooLarge, 1ULL << 62},
      {"a huge count of entries", HandMade(kEntries, 48, 32, manyEntries), tooLarge},
      {"one entry past the bound", HandMade(kEntries, 48, 32, overMost), tooLarge},
      {"an empty stream", HandMade(kEntries, 48, 32, emptyDiff), invalid},
      // Streams cut short, too long, or not what their entries give.
      {"the header cut short", Cut(good, kDiffPatchHeaderSize - 1), invalid},
      {"nothing after the header", Cut(good, streams), invalid},
      {"the control stream cut short", Cut(good, streams + control - 1), invalid},
      {"no diff stream", Cut(good, streams + control), invalid},
      {"the diff stream cut short", Cut(good, streams + control + diff / 2), invalid},
      {"the last byte missing", Cut(good, good.size() - 1), invalid},
      {"a byte after the last stream", good + '\0', invalid},
      {"a second patch after the first", good + good, invalid},
      {"a stream declared a byte longer", HandMade(kEntries, 48, 32, longControl), invalid},
      {"a stream declared a byte shorter", HandMade(kEntries, 48, 32, shortControl), invalid},
      {"a diff stream longer than the adds", HandMade(kEntries, 49, 32), invalid},
      {"a diff stream shorter than the adds", HandMade(kEntries, 47, 32), invalid},
      {"an extra stream longer than the copies", HandMade(kEntries, 48, 33), invalid},
      {"an extra stream shorter than the copies", HandMade(kEntries, 48, 31), invalid},
      {"a frame that does not declare its size",
       Assemble(sizeless, diffFrame, extraFrame, kResultSize, kSource.size(), HandPatch{kAsMade, kAsMade, 2}), invalid},
      {"a frame that asks for a window past the bound",
       Assemble(WithWindow(controlFrame, kDiffStreamWindowLogMax + 1), diffFrame, extraFrame, kResultSize,
                kSource.size(), HandPatch{kAsMade, kAsMade, 2}),
       tooLarge},
      {"a skippable frame for the control stream",
       Assemble(skippable, diffFrame, extraFrame, kResultSize, kSource.size(), HandPatch{kAsMade, kAsMade, 2}),
       invalid},
      {"the diff and extra streams swapped",
       Assemble(controlFrame, extraFrame, diffFrame, kResultSize, kSource.size(), HandPatch{kAsMade, kAsMade, 2}),
       invalid},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Table, SpoiltPatch, testing::ValuesIn(SpoiltPatches()),
                         [](const testing::TestParamInfo<Spoilt>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c) name += isalnum(*c) ? *c : '_';
                           return name;
                         });

// ---- Random mutations of valid patches, a fixed number with fixed seeds,
// so that a failure comes back the same: whatever the sink makes of one is
// either a refusal with nothing handed on, or a result of the record's size.
// TAVRO_FUZZ_ROUNDS sets how many for each patch, for a longer run by hand.

TEST(DiffPatchFuzz, MutatedPatchesAreAppliedWholeOrRefused) {
  const std::string program = Noise(7, 40000);
  const std::string target = Rebuilt(program, 8);
  const struct Base {
    const char* what;
    std::string source, patch;
    ULONGLONG resultSize;
  } bases[] = {
      {"hand-made", kSource, HandMade(), kResultSize},
      {"built", program, Built(program, target), target.size()},
  };
  // Values that sit on the checks' edges.
  const ULONGLONG edges[] = {
      0,  1,  7,  8,          16,         24,         31,          32,         33,     48,         63,        64,   65,
      79, 80, 81, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, kMinus - 1, kMinus, ~0ULL - 64, ~0ULL - 1, ~0ULL};
  std::mt19937 random(20240611);
  const char* asked = getenv("TAVRO_FUZZ_ROUNDS");
  const int rounds = asked != nullptr ? atoi(asked) : 20000;
  int applied = 0, refused = 0;
  for (const Base& base : bases) {
    SCOPED_TRACE(base.what);
    const GuardedBytes source(base.source);
    for (int round = 0; round < rounds; ++round) {
      std::string patch = base.patch;
      switch (random() % 5) {
        case 0:  // bits flipped
          for (int n = 1 + random() % 4; n > 0; --n)
            patch[random() % patch.size()] ^= static_cast<char>(1 << random() % 8);
          break;
        case 1: {  // a header field, or a hand-made patch's control entry, set to an edge
          const ULONGLONG value = edges[random() % (sizeof(edges) / sizeof(edges[0]))];
          if (&base != &bases[0] || random() % 2) {
            WriteLittleEndian64(value, reinterpret_cast<uint8_t*>(&patch[8 + 8 * (random() % 6)]));
            break;
          }
          std::vector<Entry> entries = kEntries;
          Entry& entry = entries[random() % entries.size()];
          const unsigned field = random() % 3;
          (field == 0 ? entry.add : field == 1 ? entry.copy : entry.seek) = value;
          patch = HandMade(entries, 48, 32);
          break;
        }
        case 2:  // cut short
          patch.resize(random() % patch.size());
          break;
        case 3:  // a piece of itself inserted
          patch.insert(random() % patch.size(), patch.substr(random() % patch.size(), 1 + random() % 64));
          break;
        default:  // bytes set at random
          for (int n = 1 + random() % 8; n > 0; --n) patch[random() % patch.size()] = static_cast<char>(random());
          break;
      }
      const Applied result = Apply(source, patch, base.resultSize, 1 + random() % 300);
      if (result.error == ERROR_SUCCESS) {
        ++applied;
        ASSERT_EQ(result.output.size(), base.resultSize) << "round " << round;
      } else {
        ++refused;
        ASSERT_EQ(result.output, "") << "round " << round;
      }
    }
  }
  // Most mutations spoil the patch; some (a diff byte changed) only change
  // the result, which its SHA-256 then refuses.
  EXPECT_GT(refused, rounds);
  EXPECT_GT(applied, 0);
}
