#include "DiffBuilder.h"

#include <algorithm>
#include <memory>
#include <new>

#include <divsufsort.h>
#include <zstd.h>

#include "package/DiffPatchFormat.h"

namespace {

// How many more bytes a run elsewhere in the source must match than the
// source at the current distance before the patch moves there: a few bytes
// of a new distance cost more in the control stream than they save.
constexpr int64_t kBetterBy = 8;
// A match found at least this long is taken to go on from the next byte,
// one shorter, without a new search: long runs of the same bytes (zeros in
// an executable's padding) would otherwise be searched again at every byte.
constexpr int64_t kSearchBelow = 64;

// The source with its suffix array: where any text occurs in it longest.
class SourceIndex {
 public:
  SourceIndex(const uint8_t* source, int64_t size) : m_source(source), m_size(size) {}

  bool Build() {
    if (m_size == 0) return true;
    m_suffixes.reset(new (std::nothrow) saidx_t[static_cast<size_t>(m_size)]);
    return m_suffixes && divsufsort(m_source, m_suffixes.get(), static_cast<saidx_t>(m_size)) == 0;
  }

  // The length of the longest prefix of text that the source holds, and
  // where in the source it starts. The suffix that shares most with text
  // sorts right beside where text would sort; the binary search keeps the
  // prefix each bound shares with text, so that a comparison starts past
  // what both bounds share.
  int64_t LongestMatch(const uint8_t* text, int64_t textSize, int64_t& where) const {
    int64_t below = -1, above = m_size;  // text sorts after below's suffix and not after above's
    int64_t shareBelow = 0, shareAbove = 0;
    while (above - below > 1) {
      const int64_t middle = below + (above - below) / 2;
      const int64_t start = m_suffixes[middle];
      const int64_t length = m_size - start;
      int64_t shared = std::min(shareBelow, shareAbove);
      const int64_t most = std::min(length, textSize);
      while (shared < most && m_source[start + shared] == text[shared]) ++shared;
      const bool suffixFirst = shared == most ? length < textSize : m_source[start + shared] < text[shared];
      if (suffixFirst) {
        below = middle;
        shareBelow = shared;
      } else {
        above = middle;
        shareAbove = shared;
      }
    }
    where = 0;
    if (below >= 0 && (above >= m_size || shareBelow >= shareAbove)) {
      where = m_suffixes[below];
      return shareBelow;
    }
    if (above < m_size) {
      where = m_suffixes[above];
      return shareAbove;
    }
    return 0;
  }

 private:
  const uint8_t* m_source;
  int64_t m_size;
  std::unique_ptr<saidx_t[]> m_suffixes;
};

void Append64(std::vector<uint8_t>& stream, uint64_t value) {
  uint8_t bytes[8];
  WriteLittleEndian64(value, bytes);
  stream.insert(stream.end(), bytes, bytes + 8);
}

// Builds the streams entry by entry.
class StreamWriter {
 public:
  StreamWriter(const uint8_t* source, const uint8_t* target, DiffStreams& streams)
      : m_source(source), m_target(target), m_streams(streams) {}

  // The target's bytes from targetAt on: add bytes against the source from
  // sourceAt, copy bytes as they are; then the source position moves to
  // nextSource.
  void Entry(int64_t targetAt, int64_t sourceAt, int64_t add, int64_t copy, int64_t nextSource) {
    for (int64_t i = 0; i < add; ++i)
      m_streams.diff.push_back(static_cast<uint8_t>(m_target[targetAt + i] - m_source[sourceAt + i]));
    m_streams.extra.insert(m_streams.extra.end(), m_target + targetAt + add, m_target + targetAt + add + copy);
    Append64(m_streams.control, static_cast<uint64_t>(add));
    Append64(m_streams.control, static_cast<uint64_t>(copy));
    Append64(m_streams.control, static_cast<uint64_t>(nextSource - (sourceAt + add)));
    ++m_streams.entries;
  }

 private:
  const uint8_t* m_source;
  const uint8_t* m_target;
  DiffStreams& m_streams;
};

// One stream as one zstd frame that declares its size.
bool Compress(const std::vector<uint8_t>& stream, int level, std::vector<uint8_t>& out) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) return false;
  // A level's own window may be wider than the applier allows; a narrower
  // one is kept.
  const ZSTD_compressionParameters chosen = ZSTD_getCParams(level, stream.size(), 0);
  const int windowLog = std::min(static_cast<int>(chosen.windowLog), kDiffStreamWindowLogMax);
  const size_t settings[] = {
      ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level),
      ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLog),
      ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1),
      ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0),
  };
  for (size_t result : settings) {
    if (ZSTD_isError(result)) return false;
  }
  out.resize(ZSTD_compressBound(stream.size()));
  const size_t size = ZSTD_compress2(context.get(), out.data(), out.size(), stream.data(), stream.size());
  if (ZSTD_isError(size)) return false;
  out.resize(size);
  return true;
}

}  // namespace

bool FindDiffStreams(const uint8_t* source, size_t sourceSize, const uint8_t* target, size_t targetSize,
                     DiffStreams& streams) {
  streams = DiffStreams();
  constexpr size_t kLargest = 0x7FFFFFFF;  // the suffix array's 32-bit positions
  if (sourceSize >= kLargest || targetSize >= kLargest) return false;
  const int64_t oldSize = static_cast<int64_t>(sourceSize), newSize = static_cast<int64_t>(targetSize);
  SourceIndex index(source, oldSize);
  if (!index.Build()) return false;
  StreamWriter writer(source, target, streams);
  auto same = [&](int64_t targetAt, int64_t sourceAt) {
    return sourceAt >= 0 && sourceAt < oldSize && source[sourceAt] == target[targetAt];
  };

  // The target is read once from the front. Each entry covers from where the
  // last one left (lastScan, and lastPos in the source) to where a run that
  // matches elsewhere in the source clearly better begins (scan, at pos).
  int64_t scan = 0, length = 0, pos = 0;
  int64_t lastScan = 0, lastPos = 0, lastOffset = 0;
  while (scan < newSize) {
    // oldScore: the bytes of target[scan, counted) that the source holds at
    // the current distance, lastOffset.
    int64_t oldScore = 0;
    scan += length;
    int64_t counted = scan;
    bool searched = false;
    for (; scan < newSize; ++scan) {
      if (searched && length > kSearchBelow) {
        --length;
        ++pos;
      } else {
        length = index.LongestMatch(target + scan, newSize - scan, pos);
        searched = true;
      }
      for (; counted < scan + length; ++counted) {
        if (same(counted, counted + lastOffset)) ++oldScore;
      }
      if ((length == oldScore && length != 0) || length > oldScore + kBetterBy) break;
      if (same(scan, scan + lastOffset)) --oldScore;
    }
    // The current distance goes on as well as the run found: nothing new.
    if (length == oldScore && scan != newSize) continue;

    // From lastScan, as far as the source at lastPos matches more than half
    // of the bytes.
    int64_t forward = 0;
    {
      int64_t matched = 0, best = 0;
      for (int64_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
        if (source[lastPos + i] == target[lastScan + i]) ++matched;
        ++i;
        if (matched * 2 - i > best * 2 - forward) {
          best = matched;
          forward = i;
        }
      }
    }
    // Back from scan, as far as the source before pos matches more than
    // half.
    int64_t backward = 0;
    if (scan < newSize) {
      int64_t matched = 0, best = 0;
      for (int64_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
        if (source[pos - i] == target[scan - i]) ++matched;
        if (matched * 2 - i > best * 2 - backward) {
          best = matched;
          backward = i;
        }
      }
    }
    // Where the two overlap, the bytes go to whichever matches them better.
    if (lastScan + forward > scan - backward) {
      const int64_t overlap = (lastScan + forward) - (scan - backward);
      int64_t score = 0, best = 0, split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (target[lastScan + forward - overlap + i] == source[lastPos + forward - overlap + i]) ++score;
        if (target[scan - backward + i] == source[pos - backward + i]) --score;
        if (score > best) {
          best = score;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }
    writer.Entry(lastScan, lastPos, forward, (scan - backward) - (lastScan + forward), pos - backward);
    lastScan = scan - backward;
    lastPos = pos - backward;
    lastOffset = pos - scan;
  }
  return true;
}

bool WriteDiffPatch(const DiffStreams& streams, uint64_t sourceSize, uint64_t targetSize, int level,
                    std::vector<uint8_t>& patch) {
  if (streams.entries > kDiffControlEntriesMax) return false;
  std::vector<uint8_t> control, diff, extra;
  if (!Compress(streams.control, level, control) || !Compress(streams.diff, level, diff) ||
      !Compress(streams.extra, level, extra))
    return false;
  DiffPatchHeader header;
  header.resultSize = targetSize;
  header.sourceSize = sourceSize;
  header.controlEntries = streams.entries;
  header.controlBytes = control.size();
  header.diffBytes = diff.size();
  header.extraBytes = extra.size();
  patch.assign(kDiffPatchHeaderSize, 0);
  WriteDiffPatchHeader(header, patch.data());
  for (const std::vector<uint8_t>* stream : {&control, &diff, &extra})
    patch.insert(patch.end(), stream->begin(), stream->end());
  return true;
}
