// A program's log: one line for each thing that happened, so that support can
// tell afterwards what a run did on a user's machine, long after its window
// and messages are gone.
//
// A line is "<UTC time> <text>" and CR LF, in UTF-8, the time in the form
// "2026-12-16 12:34:56.789Z": fixed width and largest unit first, so that
// lines sort by time as plain text; UTC, so that logs from machines in other
// time zones, or from before and after a change of the clock's zone, compare.
// A CR or LF in the text becomes a blank: one event is one line.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>

// Past this size the log is renamed to "<path>.1" (replacing an older one) and
// a new log begins: the two together keep the last few hundred runs.
constexpr DWORD kLogRotateBytes = 256 * 1024;

// Appends lines to a program's log. Never in the way: a log that cannot be
// written changes no outcome, shows nothing, and costs at most a bounded write.
class CLogFile {
 public:
  CLogFile() = default;                  // no file: Write does nothing
  explicit CLogFile(std::wstring path);  // nothing is opened until the first line
  // Moves take the path and whether the log has given up; not while another
  // thread writes to either object.
  CLogFile(CLogFile&& other) noexcept;
  CLogFile& operator=(CLogFile&& other) noexcept;
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // Appends "<UTC time> <text>" and CR LF, in UTF-8. Rotates first when the file
  // is past kLogRotateBytes. Thread-safe (the updater writes from two threads).
  // True when the line was written; failures are otherwise swallowed.
  bool Write(const std::wstring& text);
  const std::wstring& Path() const;

 private:
  // The line as it goes to the file, stamped with the time now.
  static std::string FormLine(const std::wstring& text);
  // Renames a log past kLogRotateBytes to "<path>.1". True when the log may
  // be appended to now.
  bool RotateIfFull() const;
  bool Append(const std::string& line) const;
  // Renames the open log to "<path>.1", replacing an older one.
  bool SetAside(HANDLE file) const;

  std::wstring m_path;
  std::mutex m_mutex;      // one line at a time, rotation included
  bool m_bGaveUp = false;  // a write failed: none is tried again
};
