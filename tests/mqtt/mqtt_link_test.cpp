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
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// Accepts on a free loopback port and hangs up on every connection once it
// has said who it is, noting when each connection of clientId came. Others
// are hung up on and not counted: a port handed out by the kernel may have
// been another broker's a moment ago, whose clients still knock.
class HangUpListener {
 public:
  explicit HangUpListener(std::string clientId = "link-test") : clientId_(std::move(clientId)) {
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
    thread_ = std::thread([this] { serve(); });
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
  // A connection taken, until its first bytes (an MQTT CONNECT carries the
  // client id as it is) show whose it is. Its time is the accept's, before
  // the hang-up: once closed, the link may reach the next listener, whose
  // thread could note its time first.
  struct Caller {
    int fd;
    Clock::time_point at;
    std::string said;
  };

  void serve() {
    std::vector<Caller> callers;
    while (!stop_) {
      std::vector<pollfd> p = {{fd_, POLLIN, 0}};
      for (const Caller &c : callers) p.push_back({c.fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      if ((p[0].revents & POLLIN) != 0) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) callers.push_back({c, Clock::now(), {}});
      }
      for (size_t i = p.size() - 1; i >= 1; --i) {
        if (p[i].revents == 0) continue;
        Caller &c = callers[i - 1];
        char buf[512];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) c.said.append(buf, static_cast<size_t>(n));
        bool ours = c.said.find(clientId_) != std::string::npos;
        if (!ours && n > 0 && c.said.size() < 4096) continue;
        close(c.fd);
        if (ours) {
          std::lock_guard<std::mutex> lock(mu_);
          times_.push_back(c.at);
          cv_.notify_all();
        }
        callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
    for (const Caller &c : callers) close(c.fd);
  }

  std::string clientId_;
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

// Two brokers that both keep failing: the second is tried at once after the
// first, and only a round of both failing waits; each round starts at the
// first again.
TEST(MqttLink, SeveralBrokersAreTriedInTurnAndOnlyAFailedRoundWaits) {
  HangUpListener first, second;
  ASSERT_GT(first.port(), 0);
  ASSERT_GT(second.port(), 0);
  roverd::BrokerOptions o;
  o.urls = {"mqtt://127.0.0.1:" + std::to_string(first.port()),
            "mqtt://127.0.0.1:" + std::to_string(second.port())};
  o.logName = "mqtt_link_test";
  o.reconnectFirstS = 0.4;
  o.reconnectMaxS = 0.8;
  std::string error;
  auto link = roverd::MqttLink::open(o, "link-test", nullptr, {}, &error);
  ASSERT_TRUE(link) << error;
  ASSERT_TRUE(link->start(&error)) << error;
  auto a = first.waitFor(3, 20000);
  auto b = second.waitFor(3, 20000);
  link.reset();
  ASSERT_GE(a.size(), 3u);
  ASSERT_GE(b.size(), 3u);
  const double waits[] = {0.4, 0.8};
  for (size_t round = 0; round < 3; ++round) {
    // The second right after the first, with no wait between.
    double gap = std::chrono::duration<double>(b[round] - a[round]).count();
    EXPECT_GE(gap, 0) << "round " << round;
    EXPECT_LT(gap, 0.3) << "round " << round;
    if (round == 0) continue;
    // Then the round's wait, before the first again.
    double wait = std::chrono::duration<double>(a[round] - b[round - 1]).count();
    EXPECT_GE(wait, waits[round - 1] * 0.95) << "round " << round;
    EXPECT_LE(wait, waits[round - 1] + 0.4) << "round " << round;
  }
}

// Brokers given together must all be plain or all TLS: one set of TLS files
// serves them all.
TEST(MqttLink, RefusesBrokersOfMixedSchemes) {
  roverd::BrokerOptions o;
  o.urls = {"mqtt://127.0.0.1:1883", "mqtts://localhost:8883"};
  std::vector<roverd::BrokerUrl> urls;
  std::string password, error;
  EXPECT_FALSE(roverd::loadBrokerSettings(o, &urls, &password, &error));
  EXPECT_EQ(error,
            "--mqtt: 'mqtts://localhost:8883' and 'mqtt://127.0.0.1:1883': the brokers must be "
            "all mqtt:// or all mqtts://");
  o.urls = {"mqtt://127.0.0.1:1883", "mqtt://[::1]:1884"};
  ASSERT_TRUE(roverd::loadBrokerSettings(o, &urls, &password, &error)) << error;
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[1].host, "::1");
  EXPECT_EQ(urls[1].port, 1884);
}

}  // namespace
