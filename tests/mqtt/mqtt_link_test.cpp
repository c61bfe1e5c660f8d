// The broker link's reconnection: the waits between attempts, against a
// listener that takes each connection and closes it at once (a broker that
// keeps failing).
#include "mqtt_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// Accepts on a free loopback port and hangs up on every connection,
// noting when each came.
class HangUpListener {
 public:
  HangUpListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        close(c);
        std::lock_guard<std::mutex> lock(mu_);
        times_.push_back(Clock::now());
        cv_.notify_all();
      }
    });
  }
  ~HangUpListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<Clock::time_point> waitFor(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return times_.size() >= n; });
    return times_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

TEST(MqttLink, ReconnectWaitDoublesFromTheFirstToTheMost) {
  HangUpListener broker;
  ASSERT_GT(broker.port(), 0);
  roverd::BrokerOptions o;
  o.urls = {"mqtt://127.0.0.1:" + std::to_string(broker.port())};
  o.logName = "mqtt_link_test";
  o.reconnectFirstS = 0.25;
  o.reconnectMaxS = 2;
  std::string error;
  auto link = roverd::MqttLink::open(o, "link-test", nullptr, {}, &error);
  ASSERT_TRUE(link) << error;
  ASSERT_TRUE(link->start(&error)) << error;
  const std::vector<double> expected = {0.25, 0.5, 1, 2, 2};
  auto times = broker.waitFor(expected.size() + 1, 20000);
  auto stopAt = Clock::now();
  link.reset();  // while it waits 2 s: it stops at once
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - stopAt).count(), 1.0);
  ASSERT_GE(times.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    double gap = std::chrono::duration<double>(times[i + 1] - times[i]).count();
    // Never early; late by scheduling only (a growth of 1, 4, 9 times the
    // first wait, or a fixed one, is out of these bounds).
    EXPECT_GE(gap, expected[i] * 0.95) << "wait " << i;
    EXPECT_LE(gap, expected[i] + 0.4) << "wait " << i;
  }
}

}  // namespace
