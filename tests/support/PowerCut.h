// What a power cut right after a step leaves of a run, from what its stepped
// file system wrote down (CSteppedFileSystem::RecordForPowerCut), put on the
// disk once the run's process has ended:
//   - the changes to names (made, renamed, linked, deleted folders and files,
//     and attributes and times) since the last flush of the volume are lost
//     from the end, in order, as NTFS's log loses them;
//   - the data of every file the run made that was not flushed is lost: the
//     file is cut back to what was flushed, or keeps its length as zeros.
// A kill loses nothing; a power cut loses this much.
#pragma once

#include <windows.h>

#include <string>

struct PowerCut {
  // Of the changes to names since the volume was last flushed, how many are
  // kept: 0 loses them all; a negative number keeps all but that many.
  int keptNames = 0;
  enum class LostData { CutBack, Zeros } data = LostData::CutBack;
};

// Takes the disk back to what the power cut leaves. record is the record the
// run was given; folder the install folder, where the run's files are. The
// disk is then as it was right after step lastKept (with less data). False
// with what could not be put back in why.
bool ApplyPowerCut(const std::wstring& record, const std::wstring& folder, const PowerCut& cut, std::string& why,
                   int& lastKept);

// Removes what a run wrote down for a power cut, before the next run.
void ForgetPowerRecord(const std::wstring& record);
