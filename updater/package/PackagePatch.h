// A delta package's patch: an item whose data is one zstd frame made with the
// installed file as its prefix ("zstd --patch-from"), turned back into the
// new file's data. The installed file is held in memory and the frame's
// window is bounded, so that a patch fits a 32-bit process.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "package/PackageArchive.h"

struct ZSTD_DCtx_s;
struct ZSTD_inBuffer_s;

// The largest file a patch may apply to or make, and the largest window
// (2^27 bytes) a patch may ask for: a patch of a file up to this size made
// by zstd never asks for more.
constexpr ULONGLONG kLargestPatchedFile = 64ULL << 20;
constexpr int kPatchWindowLogMax = 27;

// The Windows error of a zstd error: ERROR_FILE_TOO_LARGE for a window past
// the bound, ERROR_NOT_ENOUGH_MEMORY, else ERROR_INVALID_DATA.
DWORD PatchErrorOf(size_t zstdResult);

// What a delta's patch of any kind is applied through: its data as it comes
// (Write), then Finish, which hands the whole result on. Nothing reaches the
// output before the patch has proved whole.
class IPatchSink : public IItemSink {
 public:
  virtual ~IPatchSink() = default;
  // After the last data: the result to output when the patch was whole and
  // made the result's size (ERROR_INVALID_DATA otherwise), or output's error.
  virtual DWORD Finish() = 0;
};

// Applies a patch to source, as the patch's data comes, into a result of
// resultSize bytes, which goes to output whole at Finish. The decoder works
// straight in the result, which is its window too, so that source and result
// are all it holds. source, sourceSize bytes, must stay mapped until Finish;
// a source that changes meanwhile only changes the result.
class CPatchSink : public IPatchSink {
 public:
  CPatchSink(const BYTE* source, ULONGLONG sourceSize, ULONGLONG resultSize, IItemSink& output);
  ~CPatchSink() override;
  CPatchSink(const CPatchSink&) = delete;
  CPatchSink& operator=(const CPatchSink&) = delete;

  // ERROR_INVALID_DATA for data that is not such a patch, or whose result
  // would be larger than resultSize; ERROR_FILE_TOO_LARGE for a window past
  // the bound; ERROR_NOT_ENOUGH_MEMORY.
  DWORD Write(const BYTE* data, DWORD size) override;
  // The result once the frame ended whole and made resultSize bytes.
  DWORD Finish() override;

 private:
  DWORD Feed(const BYTE* data, DWORD size);
  // One call of the decoder; progress tells whether it took or made anything.
  DWORD Step(ZSTD_inBuffer_s& in, bool& progress);

  ZSTD_DCtx_s* m_context;
  IItemSink& m_output;
  std::unique_ptr<BYTE[]> m_result;
  size_t m_resultSize = 0;
  size_t m_made = 0;
  std::vector<BYTE> m_header;  // the frame's first bytes, until its header is whole
  bool m_headerRead = false;
  bool m_ended = false;
  DWORD m_error = ERROR_SUCCESS;
};
