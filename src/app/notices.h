#pragma once
// Messages for the player, queued until the page collects them: any module may post one.
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

struct Notice {
  int64_t ID = 0;
  std::string Type;  // "success", "error", "info"
  std::string Title;
  std::string Text;
};

// Queues a notice under the next id; only the 50 newest are kept.
void notify(const std::string& type, const std::string& title, const std::string& text);
// The queued notices with an id above since, oldest first.
std::vector<Notice> noticesSince(int64_t since);

}  // namespace vesk
