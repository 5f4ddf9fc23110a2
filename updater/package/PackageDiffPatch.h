// A delta's patch of the "bsdiff-zstd" kind (package/DiffPatchFormat.h)
// turned back into the new file's data: the control entries first, every
// one checked against the source's and the result's sizes before any is
// used; then the diff stream, decoded whole at the result's start (its
// window), spread to its places with the source's bytes added; then the
// extra stream into the places left. Memory: the result, the entries (12
// bytes each, at most kDiffControlEntriesMax) and zstd's window for the
// control and extra streams (at most 2^kDiffStreamWindowLogMax bytes, and
// never more than the stream); the source stays mapped.
#pragma once

#include <windows.h>

#include <memory>

#include "package/DiffPatchFormat.h"
#include "package/PackagePatch.h"

struct ZSTD_DCtx_s;

class CDiffPatchSink : public IPatchSink {
 public:
  // source, sourceSize bytes, must stay mapped until Finish; a source that
  // changes meanwhile only changes the result.
  CDiffPatchSink(const BYTE* source, ULONGLONG sourceSize, ULONGLONG resultSize, IItemSink& output);
  ~CDiffPatchSink() override;
  CDiffPatchSink(const CDiffPatchSink&) = delete;
  CDiffPatchSink& operator=(const CDiffPatchSink&) = delete;

  // ERROR_INVALID_DATA for data that is not such a patch of this source into
  // a result of this size, or is more than the patch; ERROR_FILE_TOO_LARGE
  // for a size or a stream's window past the bounds; ERROR_NOT_ENOUGH_MEMORY.
  DWORD Write(const BYTE* data, DWORD size) override;
  // The result once the extra stream ended exactly where the patch does.
  DWORD Finish() override;

 private:
  enum class Part { Header, Control, Diff, Extra, Done };
  // A control entry once checked: where its add reads the source, and its
  // two lengths, each within 64 MiB.
  struct Entry {
    DWORD sourceAt;
    DWORD add;
    DWORD copy;
  };

  DWORD TakeHeader();
  void BeginStream(Part part, ULONGLONG bytes, ULONGLONG decodedSize);
  DWORD FeedStream(const BYTE* data, size_t size);
  DWORD Decode(const BYTE* data, size_t size);
  DWORD EndStream();
  // What the decoder made of the control stream since the last call: the
  // entries checked and kept.
  DWORD TakeControl(size_t made);
  // The piece of the result the extra stream fills next; empty once full.
  BYTE* NextPiece(size_t& size);
  // The diff stream, whole at the result's start, to the places of the
  // entries' adds, each byte plus the source's.
  void SpreadDiff();

  const BYTE* m_source;
  ULONGLONG m_sourceSize;
  ULONGLONG m_resultSize;
  IItemSink& m_output;
  ZSTD_DCtx_s* m_context;
  DWORD m_error = ERROR_SUCCESS;

  Part m_part = Part::Header;
  BYTE m_headerBytes[kDiffPatchHeaderSize] = {};
  size_t m_headerHave = 0;
  DiffPatchHeader m_header;
  std::unique_ptr<BYTE[]> m_result;
  std::unique_ptr<Entry[]> m_entries;
  size_t m_entryCount = 0;  // checked so far

  // The stream under way: its bytes still to come in the patch, what it must
  // decode to, and its frame's first bytes until the frame header is whole.
  ULONGLONG m_streamLeft = 0;
  ULONGLONG m_decodedSize = 0;
  ULONGLONG m_decoded = 0;
  BYTE m_frameHead[18] = {};  // ZSTD_FRAMEHEADERSIZE_MAX
  size_t m_frameHeadHave = 0;
  bool m_frameChecked = false;
  bool m_frameEnded = false;

  // The control entries as they are checked: the bytes of the one cut off
  // by the end of a piece, and where the source and the result have got to.
  BYTE m_control[kDiffControlEntrySize * 170] = {};
  size_t m_controlHave = 0;
  ULONGLONG m_sourceAt = 0;
  ULONGLONG m_resultAt = 0;
  ULONGLONG m_addTotal = 0;
  ULONGLONG m_copyTotal = 0;

  // The extra stream's place: the entry it fills, how much of that entry's
  // copy is filled, and where the entry's add begins in the result.
  size_t m_entry = 0;
  ULONGLONG m_within = 0;
  ULONGLONG m_pieceAt = 0;
};
