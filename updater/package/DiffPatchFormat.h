// A delta's patch of the "bsdiff-zstd" kind: the new file made from the
// installed one where they match approximately, as in an executable where
// code moved and every call and jump across the move changed by a few bytes.
// The vendor's tavrodiff (tools/) writes it, TavroUpdate applies it
// (PackageDiffPatch.h); this header is the one both read the layout from, so
// it holds nothing but fixed-width integers.
//
// The patch, its numbers little-endian:
//
//   offset  bytes
//   0       8      kDiffPatchMagic
//   8       8      the result's size
//   16      8      the source's size (the installed file's)
//   24      8      the number of control entries
//   32      8      the control stream's bytes in the patch
//   40      8      the diff stream's bytes
//   48      8      the extra stream's bytes
//   56             the control, diff and extra streams, in this order, each
//                  exactly one zstd frame that declares its content size;
//                  nothing after them
//
// A control entry is 24 bytes of the control stream: three 64-bit numbers.
// Starting at the source's first byte and the result's first byte, each says
//   add   the next add bytes of the result are the diff stream's next add
//         bytes, each plus the source's byte at the same distance from the
//         source position (modulo 256); both positions move on by add
//   copy  then the result's next copy bytes are the extra stream's next bytes
//   seek  then the source position moves by seek, a signed number (two's
//         complement)
// The source position stays within the source, the result within its size,
// and the last entry ends the result exactly. The diff stream thus holds the
// sum of the adds, the extra stream the sum of the copies.
#pragma once

#include <cstdint>

constexpr char kDiffPatchMagic[8] = {'T', 'A', 'V', 'D', 'I', 'F', 'F', '1'};
constexpr uint32_t kDiffPatchHeaderSize = 56;
constexpr uint32_t kDiffControlEntrySize = 24;

// At most this many control entries: the applier keeps them all while the
// diff and extra streams come, 12 bytes each.
constexpr uint64_t kDiffControlEntriesMax = 1u << 20;
// The window each stream's frame may ask for: the applier decodes the
// control and extra streams into pieces, behind a window of the decoder's
// own.
constexpr int kDiffStreamWindowLogMax = 23;

// The header's fields, in their order.
struct DiffPatchHeader {
  uint64_t resultSize = 0;
  uint64_t sourceSize = 0;
  uint64_t controlEntries = 0;
  uint64_t controlBytes = 0;
  uint64_t diffBytes = 0;
  uint64_t extraBytes = 0;
};

inline uint64_t ReadLittleEndian64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

inline void WriteLittleEndian64(uint64_t value, uint8_t* at) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The header from its kDiffPatchHeaderSize bytes: false when they do not
// start with the magic.
inline bool ReadDiffPatchHeader(const uint8_t* bytes, DiffPatchHeader& header) {
  for (int i = 0; i < 8; ++i) {
    if (bytes[i] != static_cast<uint8_t>(kDiffPatchMagic[i])) return false;
  }
  uint64_t* fields[] = {&header.resultSize,   &header.sourceSize, &header.controlEntries,
                        &header.controlBytes, &header.diffBytes,  &header.extraBytes};
  for (int i = 0; i < 6; ++i) *fields[i] = ReadLittleEndian64(bytes + 8 + 8 * i);
  return true;
}

inline void WriteDiffPatchHeader(const DiffPatchHeader& header, uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(kDiffPatchMagic[i]);
  const uint64_t fields[] = {header.resultSize,   header.sourceSize, header.controlEntries,
                             header.controlBytes, header.diffBytes,  header.extraBytes};
  for (int i = 0; i < 6; ++i) WriteLittleEndian64(fields[i], bytes + 8 + 8 * i);
}
