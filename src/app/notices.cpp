/*
 * Holds a bounded in-memory queue behind one lock; reading copies notices out and removes nothing,
 * so callers pass an id to skip the older ones.
 */
#include "app/notices.h"

#include <deque>
#include <mutex>

namespace vesk {
namespace {
constexpr size_t kMaxNotices = 50;
std::mutex gNoticeLock;
std::deque<Notice> gNotices;
// Ids start at 1, so a since of 0 returns everything still queued.
int64_t gLastNoticeID = 0;
}  // namespace

void notify(const std::string& type, const std::string& title, const std::string& text) {
  std::lock_guard lock(gNoticeLock);
  gNotices.push_back({++gLastNoticeID, type, title, text});
  while (gNotices.size() > kMaxNotices) gNotices.pop_front();
}

std::vector<Notice> noticesSince(int64_t since) {
  std::lock_guard lock(gNoticeLock);
  std::vector<Notice> out;
  for (const auto& n : gNotices)
    if (n.ID > since) out.push_back(n);
  return out;
}

}  // namespace vesk
