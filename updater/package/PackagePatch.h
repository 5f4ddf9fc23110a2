// A delta package's patch: an item whose data is one zstd frame made with the
// installed file as its prefix ("zstd --patch-from"), turned back into the
// new file's data. The installed file is held in memory and the frame's
// window is bounded, so that a patch fits a 32-bit process.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "package/PackageArchive.h"

struct ZSTD_DCtx_s;
struct ZSTD_inBuffer_s;

// The largest file a patch may apply to or make, and the largest window
// (2^27 bytes) a patch may ask for: a patch of a file up to this size made
// by zstd never asks for more.
constexpr ULONGLONG kLargestPatchedFile = 64ULL << 20;
constexpr int kPatchWindowLogMax = 27;

// Applies a patch to source, as the patch's data comes: the result goes to
// output. source must stay as it is until Finish.
class CPatchSink : public IItemSink {
 public:
  CPatchSink(const std::string& source, IItemSink& output);
  ~CPatchSink();
  CPatchSink(const CPatchSink&) = delete;
  CPatchSink& operator=(const CPatchSink&) = delete;

  // ERROR_INVALID_DATA for data that is not such a patch,
  // ERROR_FILE_TOO_LARGE for a window past the bound, or output's error.
  DWORD Write(const BYTE* data, DWORD size) override;
  // After the last data: ERROR_SUCCESS when the frame ended whole.
  DWORD Finish();

 private:
  DWORD Feed(const BYTE* data, DWORD size);
  // One call of the decoder: what it made goes to the output.
  DWORD Step(ZSTD_inBuffer_s& in, size_t& produced);

  ZSTD_DCtx_s* m_context;
  IItemSink& m_output;
  std::vector<BYTE> m_buffer;
  std::vector<BYTE> m_header;  // the frame's first bytes, until its header is whole
  bool m_headerRead = false;
  bool m_ended = false;
  DWORD m_error = ERROR_SUCCESS;
};
