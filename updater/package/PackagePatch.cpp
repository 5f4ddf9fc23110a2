#include "package/PackagePatch.h"

#include <new>

#include <zstd.h>
#include <zstd_errors.h>

DWORD PatchErrorOf(size_t result) {
  return ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge ? ERROR_FILE_TOO_LARGE
         : ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation           ? ERROR_NOT_ENOUGH_MEMORY
                                                                               : ERROR_INVALID_DATA;
}

CPatchSink::CPatchSink(const BYTE* source, ULONGLONG sourceSize, ULONGLONG resultSize, IItemSink& output)
    : m_context(ZSTD_createDCtx()), m_output(output) {
  if (sourceSize > kLargestPatchedFile || resultSize > kLargestPatchedFile) {
    m_error = ERROR_FILE_TOO_LARGE;
    return;
  }
  m_resultSize = static_cast<size_t>(resultSize);
  // One byte more than the result, never zero: a frame that would make more
  // than the result is caught by what lands in it.
  m_result.reset(new (std::nothrow) BYTE[m_resultSize + 1]);
  if (m_context == nullptr || !m_result) {
    m_error = ERROR_NOT_ENOUGH_MEMORY;
    return;
  }
  size_t result = ZSTD_DCtx_setParameter(m_context, ZSTD_d_windowLogMax, kPatchWindowLogMax);
  // The result is the output buffer of every call, so the decoder keeps no
  // window of its own.
  if (!ZSTD_isError(result)) result = ZSTD_DCtx_setParameter(m_context, ZSTD_d_stableOutBuffer, 1);
  // Only the one frame, with the source as its prefix.
  if (!ZSTD_isError(result)) result = ZSTD_DCtx_refPrefix(m_context, source, static_cast<size_t>(sourceSize));
  if (ZSTD_isError(result)) m_error = PatchErrorOf(result);
}

CPatchSink::~CPatchSink() { ZSTD_freeDCtx(m_context); }

DWORD CPatchSink::Write(const BYTE* data, DWORD size) {
  if (m_error != ERROR_SUCCESS) return m_error;
  if (!m_headerRead) {
    // The window the frame asks for, before anything is decoded: the
    // decoder checks it only where it would keep a window of its own, and
    // here the result is the window.
    m_header.insert(m_header.end(), data, data + size);
    ZSTD_frameHeader header;
    const size_t result = ZSTD_getFrameHeader(&header, m_header.data(), m_header.size());
    if (ZSTD_isError(result)) return m_error = ERROR_INVALID_DATA;
    if (result > 0) return ERROR_SUCCESS;  // more of the header to come
    if (header.frameType != ZSTD_frame) return m_error = ERROR_INVALID_DATA;
    if (header.windowSize > (1ULL << kPatchWindowLogMax)) return m_error = ERROR_FILE_TOO_LARGE;
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize != m_resultSize)
      return m_error = ERROR_INVALID_DATA;
    m_headerRead = true;
    std::vector<BYTE> header_bytes;
    header_bytes.swap(m_header);
    return Feed(header_bytes.data(), static_cast<DWORD>(header_bytes.size()));
  }
  return Feed(data, size);
}

DWORD CPatchSink::Feed(const BYTE* data, DWORD size) {
  ZSTD_inBuffer in = {data, size, 0};
  while (in.pos < in.size) {
    // Nothing may follow the frame.
    if (m_ended) return m_error = ERROR_INVALID_DATA;
    bool progress = false;
    if (Step(in, progress) != ERROR_SUCCESS) return m_error;
    if (!progress) return m_error = ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

DWORD CPatchSink::Step(ZSTD_inBuffer_s& in, bool& progress) {
  ZSTD_outBuffer out = {m_result.get(), m_resultSize + 1, m_made};
  const size_t taken = in.pos;
  const size_t result = ZSTD_decompressStream(m_context, &out, &in);
  if (ZSTD_isError(result)) return m_error = PatchErrorOf(result);
  progress = in.pos != taken || out.pos != m_made;
  m_made = out.pos;
  if (m_made > m_resultSize) return m_error = ERROR_INVALID_DATA;
  if (result == 0) m_ended = true;
  return ERROR_SUCCESS;
}

DWORD CPatchSink::Finish() {
  if (m_error != ERROR_SUCCESS) return m_error;
  if (!m_headerRead) return m_error = ERROR_INVALID_DATA;
  // What the decoder still holds comes out once no more data is given; a
  // frame cut short gives nothing more and never ends.
  while (!m_ended) {
    ZSTD_inBuffer in = {nullptr, 0, 0};
    bool progress = false;
    if (Step(in, progress) != ERROR_SUCCESS) return m_error;
    if (!m_ended && !progress) return m_error = ERROR_INVALID_DATA;
  }
  if (m_made != m_resultSize) return m_error = ERROR_INVALID_DATA;
  if (m_made == 0) return ERROR_SUCCESS;
  return m_error = m_output.Write(m_result.get(), static_cast<DWORD>(m_made));
}
