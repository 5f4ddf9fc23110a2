#include "program/ProgressQueue.h"

void ProgressQueue::PushRange(WORD upper) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.push_back({ProgressEntry::Kind::Range, upper, std::wstring()});
}

void ProgressQueue::PushPosition(int position) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.push_back({ProgressEntry::Kind::Position, position, std::wstring()});
}

void ProgressQueue::PushText(const wchar_t* text) {
  ProgressEntry entry{ProgressEntry::Kind::Text, 0, text};
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.push_back(std::move(entry));
}

std::vector<ProgressEntry> ProgressQueue::TakeAll() {
  std::vector<ProgressEntry> taken;
  std::lock_guard<std::mutex> lock(m_mutex);
  taken.swap(m_entries);
  return taken;
}
