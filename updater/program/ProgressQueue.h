// The job's progress on its way from the worker thread to the window: every
// range, position and status text in the order the job gives them. The worker
// only appends, which costs no thread switch; the window takes everything at
// once on its own thread and applies it to its controls.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

struct ProgressEntry {
  enum class Kind { Range, Position, Text };
  Kind kind;
  int value;          // the range's upper bound, or the position
  std::wstring text;  // the status text
};

class ProgressQueue {
 public:
  void PushRange(WORD upper);
  void PushPosition(int position);
  void PushText(const wchar_t* text);

  // Everything pushed since the last call, oldest first.
  std::vector<ProgressEntry> TakeAll();

 private:
  std::mutex m_mutex;
  std::vector<ProgressEntry> m_entries;
};
