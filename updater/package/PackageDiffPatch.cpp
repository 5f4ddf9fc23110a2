#include "package/PackageDiffPatch.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <zstd.h>

CDiffPatchSink::CDiffPatchSink(const BYTE* source, ULONGLONG sourceSize, ULONGLONG resultSize, IItemSink& output)
    : m_source(source),
      m_sourceSize(sourceSize),
      m_resultSize(resultSize),
      m_output(output),
      m_context(ZSTD_createDCtx()) {
  if (sourceSize > kLargestPatchedFile || resultSize > kLargestPatchedFile) {
    m_error = ERROR_FILE_TOO_LARGE;
    return;
  }
  if (m_context == nullptr) {
    m_error = ERROR_NOT_ENOUGH_MEMORY;
    return;
  }
  // A stream is decoded into pieces of the result, so the decoder keeps a
  // window of its own: never wider than the bound.
  const size_t result = ZSTD_DCtx_setParameter(m_context, ZSTD_d_windowLogMax, kDiffStreamWindowLogMax);
  if (ZSTD_isError(result)) m_error = PatchErrorOf(result);
}

CDiffPatchSink::~CDiffPatchSink() { ZSTD_freeDCtx(m_context); }

DWORD CDiffPatchSink::Write(const BYTE* data, DWORD size) {
  while (size > 0 && m_error == ERROR_SUCCESS) {
    if (m_part == Part::Header) {
      const size_t take = std::min<size_t>(size, kDiffPatchHeaderSize - m_headerHave);
      memcpy(m_headerBytes + m_headerHave, data, take);
      m_headerHave += take;
      data += take;
      size -= static_cast<DWORD>(take);
      if (m_headerHave == kDiffPatchHeaderSize) TakeHeader();
      continue;
    }
    // Nothing may follow the extra stream.
    if (m_part == Part::Done) return m_error = ERROR_INVALID_DATA;
    const DWORD take = static_cast<DWORD>(std::min<ULONGLONG>(size, m_streamLeft));
    m_streamLeft -= take;
    if (FeedStream(data, take) != ERROR_SUCCESS) break;
    data += take;
    size -= take;
    if (m_streamLeft == 0) EndStream();
  }
  return m_error;
}

DWORD CDiffPatchSink::TakeHeader() {
  const DiffPatchHeader& header = m_header;
  if (!ReadDiffPatchHeader(m_headerBytes, m_header)) return m_error = ERROR_INVALID_DATA;
  // A patch of this source into the result the record names, and nothing
  // else: the sizes the record gives are the ones checked on the disk.
  if (header.resultSize != m_resultSize || header.sourceSize != m_sourceSize) return m_error = ERROR_INVALID_DATA;
  if (header.controlEntries > kDiffControlEntriesMax) return m_error = ERROR_FILE_TOO_LARGE;
  // Each stream is one frame, which is never empty. A length past the
  // patch's end is found where the patch ends.
  if (header.controlBytes == 0 || header.diffBytes == 0 || header.extraBytes == 0) return m_error = ERROR_INVALID_DATA;
  m_result.reset(new (std::nothrow) BYTE[static_cast<size_t>(std::max<ULONGLONG>(m_resultSize, 1))]);
  m_entries.reset(new (std::nothrow) Entry[static_cast<size_t>(std::max<ULONGLONG>(header.controlEntries, 1))]);
  if (!m_result || !m_entries) return m_error = ERROR_NOT_ENOUGH_MEMORY;
  BeginStream(Part::Control, header.controlBytes, header.controlEntries * kDiffControlEntrySize);
  return m_error;
}

void CDiffPatchSink::BeginStream(Part part, ULONGLONG bytes, ULONGLONG decodedSize) {
  m_part = part;
  m_streamLeft = bytes;
  m_decodedSize = decodedSize;
  m_decoded = 0;
  m_frameHeadHave = 0;
  m_frameChecked = false;
  m_frameEnded = false;
  m_entry = 0;
  m_within = 0;
  m_pieceAt = 0;
  ZSTD_DCtx_reset(m_context, ZSTD_reset_session_only);
  // The diff stream goes whole into the result's start, which is its window
  // too; the others into pieces, behind a window of the decoder's own.
  const size_t result = ZSTD_DCtx_setParameter(m_context, ZSTD_d_stableOutBuffer, part == Part::Diff ? 1 : 0);
  if (ZSTD_isError(result)) m_error = PatchErrorOf(result);
}

DWORD CDiffPatchSink::FeedStream(const BYTE* data, size_t size) {
  // The frame's header before anything of it is decoded: one frame, of
  // exactly the size the entries give, within the window's bound.
  while (!m_frameChecked && size > 0) {
    const size_t take = std::min(size, sizeof(m_frameHead) - m_frameHeadHave);
    memcpy(m_frameHead + m_frameHeadHave, data, take);
    m_frameHeadHave += take;
    data += take;
    size -= take;
    ZSTD_frameHeader header;
    const size_t needed = ZSTD_getFrameHeader(&header, m_frameHead, m_frameHeadHave);
    if (ZSTD_isError(needed) || (needed > 0 && m_frameHeadHave == sizeof(m_frameHead)))
      return m_error = ERROR_INVALID_DATA;
    if (needed > 0) continue;
    if (header.frameType != ZSTD_frame || header.frameContentSize != m_decodedSize) return m_error = ERROR_INVALID_DATA;
    if (header.windowSize > (1ULL << kDiffStreamWindowLogMax)) return m_error = ERROR_FILE_TOO_LARGE;
    m_frameChecked = true;
    if (Decode(m_frameHead, m_frameHeadHave) != ERROR_SUCCESS) return m_error;
  }
  return size == 0 ? m_error : Decode(data, size);
}

DWORD CDiffPatchSink::Decode(const BYTE* data, size_t size) {
  ZSTD_inBuffer in = {data, size, 0};
  for (;;) {
    // The frame ends where its stream does, never before.
    if (m_frameEnded) return in.pos == in.size ? ERROR_SUCCESS : m_error = ERROR_INVALID_DATA;
    // The same output every call for the diff stream, as zstd asks of an
    // output that is its window.
    ZSTD_outBuffer out = {m_result.get(), static_cast<size_t>(m_decodedSize), static_cast<size_t>(m_decoded)};
    if (m_part == Part::Control) {
      out = {m_control + m_controlHave, sizeof(m_control) - m_controlHave, 0};
    } else if (m_part == Part::Extra) {
      out.dst = NextPiece(out.size);
      out.pos = 0;
    }
    const size_t before = out.pos;
    const size_t taken = in.pos;
    const size_t result = ZSTD_decompressStream(m_context, &out, &in);
    if (ZSTD_isError(result)) return m_error = PatchErrorOf(result);
    const size_t made = out.pos - before;
    m_decoded += made;
    if (m_decoded > m_decodedSize) return m_error = ERROR_INVALID_DATA;
    if (m_part == Part::Control && TakeControl(made) != ERROR_SUCCESS) return m_error;
    if (m_part == Part::Extra) m_within += made;
    if (result == 0) {
      m_frameEnded = true;
      continue;
    }
    // Nothing taken and nothing made: the rest of the frame is still to come.
    if (in.pos == taken && made == 0) return ERROR_SUCCESS;
  }
}

DWORD CDiffPatchSink::TakeControl(size_t made) {
  m_controlHave += made;
  size_t at = 0;
  for (; m_controlHave - at >= kDiffControlEntrySize; at += kDiffControlEntrySize) {
    const ULONGLONG add = ReadLittleEndian64(m_control + at);
    const ULONGLONG copy = ReadLittleEndian64(m_control + at + 8);
    const ULONGLONG seek = ReadLittleEndian64(m_control + at + 16);
    // Every entry is checked before any is used: its add reads the source
    // and fills the result within their sizes, its copy fills the result
    // within its size, and its seek keeps the source position within the
    // source, never before its start. Each comparison is made against what
    // is left, so that no sum can wrap.
    if (m_entryCount == m_header.controlEntries) return m_error = ERROR_INVALID_DATA;
    if (add > m_resultSize - m_resultAt || add > m_sourceSize - m_sourceAt) return m_error = ERROR_INVALID_DATA;
    const ULONGLONG addFrom = m_sourceAt;
    m_sourceAt += add;
    m_resultAt += add;
    if (copy > m_resultSize - m_resultAt) return m_error = ERROR_INVALID_DATA;
    m_resultAt += copy;
    // Two's complement: the top bit set is a seek back, by its negation.
    const bool back = (seek >> 63) != 0;
    const ULONGLONG distance = back ? 0 - seek : seek;
    if (back ? distance > m_sourceAt : distance > m_sourceSize - m_sourceAt) return m_error = ERROR_INVALID_DATA;
    m_sourceAt = back ? m_sourceAt - distance : m_sourceAt + distance;
    // Within 64 MiB each: the sizes were bounded when the sink was made.
    m_entries[m_entryCount++] = {static_cast<DWORD>(addFrom), static_cast<DWORD>(add), static_cast<DWORD>(copy)};
    m_addTotal += add;
    m_copyTotal += copy;
  }
  memmove(m_control, m_control + at, m_controlHave - at);
  m_controlHave -= at;
  return ERROR_SUCCESS;
}

BYTE* CDiffPatchSink::NextPiece(size_t& size) {
  for (; m_entry < m_entryCount; ++m_entry) {
    const Entry& entry = m_entries[m_entry];
    if (m_within < entry.copy) {
      size = static_cast<size_t>(entry.copy - m_within);
      return m_result.get() + m_pieceAt + entry.add + m_within;
    }
    m_pieceAt += static_cast<ULONGLONG>(entry.add) + entry.copy;
    m_within = 0;
  }
  size = 0;
  return m_result.get();
}

void CDiffPatchSink::SpreadDiff() {
  // From the last piece back: a piece only moves towards the end, and never
  // past the start of where the pieces after it went, so it lands on no
  // piece that has not moved yet; each byte backwards, as it may land on
  // its own first bytes.
  BYTE* result = m_result.get();
  ULONGLONG placedEnd = m_resultSize, decodedEnd = m_addTotal;
  for (size_t i = m_entryCount; i-- > 0;) {
    const Entry& entry = m_entries[i];
    placedEnd -= entry.copy;
    BYTE* to = result + (placedEnd - entry.add);
    const BYTE* from = result + (decodedEnd - entry.add);
    const BYTE* source = m_source + entry.sourceAt;
    for (DWORD j = entry.add; j-- > 0;) to[j] = static_cast<BYTE>(from[j] + source[j]);
    placedEnd -= entry.add;
    decodedEnd -= entry.add;
  }
}

DWORD CDiffPatchSink::EndStream() {
  // A frame cut short never ends; one that made less than its entries give
  // was refused by its header.
  if (!m_frameEnded || m_decoded != m_decodedSize) return m_error = ERROR_INVALID_DATA;
  switch (m_part) {
    case Part::Control:
      // Every entry whole, and together they make the whole result.
      if (m_controlHave != 0 || m_entryCount != m_header.controlEntries || m_resultAt != m_resultSize)
        return m_error = ERROR_INVALID_DATA;
      BeginStream(Part::Diff, m_header.diffBytes, m_addTotal);
      break;
    case Part::Diff:
      SpreadDiff();
      BeginStream(Part::Extra, m_header.extraBytes, m_copyTotal);
      break;
    case Part::Extra:
      m_part = Part::Done;
      break;
    case Part::Header:
    case Part::Done:
      break;
  }
  return m_error;
}

DWORD CDiffPatchSink::Finish() {
  if (m_error != ERROR_SUCCESS) return m_error;
  // A patch cut short ends before its last stream.
  if (m_part != Part::Done) return m_error = ERROR_INVALID_DATA;
  if (m_resultSize == 0) return ERROR_SUCCESS;
  return m_error = m_output.Write(m_result.get(), static_cast<DWORD>(m_resultSize));
}
