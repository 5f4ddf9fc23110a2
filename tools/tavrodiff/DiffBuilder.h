// The vendor's side of a "bsdiff-zstd" patch (package/DiffPatchFormat.h):
// the runs of the new file that match the old one approximately, found
// through a suffix array of the old file, and the patch written from them.
// Plain functions over bytes in memory, so that the tests call them directly
// and the tool around them only reads and writes files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The three streams of a patch, before they are compressed.
struct DiffStreams {
  std::vector<uint8_t> control;  // kDiffControlEntrySize bytes an entry
  std::vector<uint8_t> diff;
  std::vector<uint8_t> extra;
  uint64_t entries = 0;
};

// The streams that make target from source. False only when the suffix
// array cannot be made (a file of 2 GiB or more, or no memory for it).
bool FindDiffStreams(const uint8_t* source, size_t sourceSize, const uint8_t* target, size_t targetSize,
                     DiffStreams& streams);

// The patch of the streams, each compressed with zstd at level (1 to 22)
// within the window the applier allows. False when zstd fails, or when the
// streams have more control entries than the applier takes.
bool WriteDiffPatch(const DiffStreams& streams, uint64_t sourceSize, uint64_t targetSize, int level,
                    std::vector<uint8_t>& patch);
