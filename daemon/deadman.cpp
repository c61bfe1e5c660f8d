/*
 * Keeps a record of each client that has driven and works out whose stop is due. heard() creates
 * and refreshes records, gone() marks a driving one, and due() reports and erases; it sends
 * nothing itself, so the caller has to keep calling it and can take its wait from msUntilNext().
 * mu_ guards drivers_ throughout.
 */
#include "deadman.h"

#include <algorithm>

namespace roverd {

Deadman::Deadman(int silenceMs, Now now) : silenceMs_(silenceMs), now_(std::move(now)) {}

void Deadman::heard(const std::string &client, bool driving, bool stopping) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = drivers_.find(client);
  if (it == drivers_.end()) {
    if (!driving) return;
    it = drivers_.emplace(client, Driver{}).first;
  }
  Driver &d = it->second;
  d.lastSeen = now_();
  d.gone = false;
  if (driving) d.driving = true;
  // Comes after the driving line, so a call with both flags leaves the client disarmed.
  if (stopping) d.driving = false;
}

void Deadman::gone(const std::string &client) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = drivers_.find(client);
  if (it == drivers_.end()) return;
  if (it->second.driving) it->second.gone = true;
  else drivers_.erase(it);
}

std::vector<Deadman::Stop> Deadman::due() {
  std::vector<Stop> out;
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point t = now_();
  for (auto it = drivers_.begin(); it != drivers_.end();) {
    const Driver &d = it->second;
    bool silent = silenceMs_ > 0 && t - d.lastSeen >= std::chrono::milliseconds(silenceMs_);
    if (d.driving && (d.gone || silent)) out.push_back({it->first, d.gone ? "client gone" : "client silent"});
    // Kept while it keeps talking (a client that stopped itself stays
    // known, so its commands keep counting); silent or gone, forgotten.
    if (d.gone || silent) it = drivers_.erase(it);
    else ++it;
  }
  return out;
}

int Deadman::msUntilNext() const {
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point t = now_();
  long long best = -1;
  for (const auto &[client, d] : drivers_) {
    if (!d.driving) continue;
    if (d.gone) return 0;
    if (silenceMs_ <= 0) continue;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  d.lastSeen + std::chrono::milliseconds(silenceMs_) - t).count();
    // The cast cuts off the fraction, so 2.4 ms left becomes 2 and is returned as 3; the caller
    // then does not wake just too early.
    ms = ms <= 0 ? 0 : ms + 1;
    if (best < 0 || ms < best) best = ms;
  }
  return static_cast<int>(std::min<long long>(best, 60000));
}

}  // namespace roverd
