/*
 * Lends each request an idle client, or a new one, then puts it back even after a failed reply,
 * holding the lock around the list but not during the transfer.
 */
#include "net/pool.h"

#include <algorithm>

namespace vesk {
namespace {

constexpr size_t kMaxIdle = 16;
constexpr auto kIdleLimit = std::chrono::seconds(30);

}  // namespace

Result<HttpResponse> HttpClientPool::send(const HttpRequest& request) {
  std::unique_ptr<HttpClient> client;
  std::vector<Idle> stale;  // closed outside the lock
  {
    std::lock_guard lock(lock_);
    const auto now = std::chrono::steady_clock::now();
    // The list is ordered by age, so all before the first client still within the limit are stale.
    const auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return now - i.since < kIdleLimit; });
    std::move(idle_.begin(), fresh, std::back_inserter(stale));
    idle_.erase(idle_.begin(), fresh);
    if (!idle_.empty()) {
      client = std::move(idle_.back().client);
      idle_.pop_back();
    }
  }
  if (!client) client = std::make_unique<HttpClient>(options_);
  auto reply = client->send(request);
  // Declared after stale, so it unlocks before those clients are destroyed.
  std::lock_guard lock(lock_);
  if (idle_.size() >= kMaxIdle) {
    stale.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
  idle_.push_back({std::move(client), std::chrono::steady_clock::now()});
  return reply;
}

}  // namespace vesk
