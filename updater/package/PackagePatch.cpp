#include "package/PackagePatch.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace {

DWORD ErrorOf(size_t result) {
  return ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge ? ERROR_FILE_TOO_LARGE
         : ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation           ? ERROR_NOT_ENOUGH_MEMORY
                                                                               : ERROR_INVALID_DATA;
}

}  // namespace

CPatchSink::CPatchSink(const std::string& source, IItemSink& output)
    : m_context(ZSTD_createDCtx()), m_output(output), m_buffer(ZSTD_DStreamOutSize()) {
  if (m_context == nullptr) {
    m_error = ERROR_NOT_ENOUGH_MEMORY;
    return;
  }
  size_t result = ZSTD_DCtx_setParameter(m_context, ZSTD_d_windowLogMax, kPatchWindowLogMax);
  // Only the one frame, with the source as its prefix.
  if (!ZSTD_isError(result)) result = ZSTD_DCtx_refPrefix(m_context, source.data(), source.size());
  if (ZSTD_isError(result)) m_error = ErrorOf(result);
}

CPatchSink::~CPatchSink() { ZSTD_freeDCtx(m_context); }

DWORD CPatchSink::Write(const BYTE* data, DWORD size) {
  if (m_error != ERROR_SUCCESS) return m_error;
  if (!m_headerRead) {
    // The window the frame asks for, before anything is decoded: the
    // decoder checks it only where it would keep a window of its own, and
    // a small patch is decoded straight into the output.
    m_header.insert(m_header.end(), data, data + size);
    ZSTD_frameHeader header;
    const size_t result = ZSTD_getFrameHeader(&header, m_header.data(), m_header.size());
    if (ZSTD_isError(result)) return m_error = ERROR_INVALID_DATA;
    if (result > 0) return ERROR_SUCCESS;  // more of the header to come
    if (header.frameType != ZSTD_frame) return m_error = ERROR_INVALID_DATA;
    if (header.windowSize > (1ULL << kPatchWindowLogMax)) return m_error = ERROR_FILE_TOO_LARGE;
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
    size_t produced = 0;
    if (Step(in, produced) != ERROR_SUCCESS) return m_error;
  }
  return ERROR_SUCCESS;
}

DWORD CPatchSink::Step(ZSTD_inBuffer_s& in, size_t& produced) {
  ZSTD_outBuffer out = {m_buffer.data(), m_buffer.size(), 0};
  const size_t result = ZSTD_decompressStream(m_context, &out, &in);
  if (ZSTD_isError(result)) return m_error = ErrorOf(result);
  produced = out.pos;
  if (out.pos > 0) {
    const DWORD error = m_output.Write(m_buffer.data(), static_cast<DWORD>(out.pos));
    if (error != ERROR_SUCCESS) return m_error = error;
  }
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
    size_t produced = 0;
    if (Step(in, produced) != ERROR_SUCCESS) return m_error;
    if (!m_ended && produced == 0) return m_error = ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}
