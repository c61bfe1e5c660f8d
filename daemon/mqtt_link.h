// One connection to an MQTT broker, as roverd's bridge and the fleet view
// use it: the brokers' addresses as URLs, a login, TLS, a last will, MQTT
// v5 with a fall back to 3.1.1 when a broker refuses v5, and reconnection
// for as long as the link is open.
//
// Several brokers: the link is on one of them at a time, the first it can
// reach in the order given. When the one it is on goes away, or one cannot
// be reached, it tries the next at once; only after a whole round of them
// failed does it wait before the next round,
// which starts again at the first (reconnectFirstS, 1 s, doubling to
// reconnectMaxS, 10 s; back to the first wait after a connection that came
// up). While on another than the first, it
// checks every failbackS seconds whether the first accepts connections
// again and, if so, moves back to it.
//
// The network runs on a thread of the link's own; the handlers are called
// on that thread and must not block. Connecting never holds a lock that a
// publishing thread needs.
//
// Secrets: the password is read from a file or the environment, never taken
// from the command line or the URL, and never printed.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;

namespace roverd {

// mqtt://HOST[:PORT] (default 1883) or mqtts://HOST[:PORT] (TLS, default
// 8883); HOST may be [v6-address]. A user or password inside the URL is
// refused: they belong in --mqtt-user and a password file.
struct BrokerUrl {
  bool tls = false;
  std::string host;
  int port = 0;
};
bool parseBrokerUrl(const std::string &url, BrokerUrl *out, std::string *error);

inline constexpr const char *kPasswordEnv = "ROVERD_MQTT_PASSWORD";

struct BrokerOptions {
  std::vector<std::string> urls;  // tried in this order; empty: no broker
  std::string user;          // empty: no login
  std::string passwordFile;  // first line is the password; else kPasswordEnv
  std::string cafile;        // TLS: the CA that signed the broker's certificate
  std::string certfile;      // TLS: client certificate (with keyfile)
  std::string keyfile;
  int protocol = 5;          // 5 (falls back to 3.1.1) or 311
  int keepaliveS = 10;
  double reconnectFirstS = 1;  // the wait after a failed round or a lost connection,
  double reconnectMaxS = 10;   // doubled after each failed round up to this
  int failbackS = 30;        // 0: stay on the broker it is on
  int connectTimeoutS = 5;   // a broker that has not answered by then counts as unreachable
  std::string logName = "roverd";  // the program named in what the link prints
};

// Checks the options and reads the password (file first, then the
// environment). false with *error naming the option and the reason. All
// the brokers are plain or all TLS: one login and one set of TLS files
// serves them all.
bool loadBrokerSettings(const BrokerOptions &options, std::vector<BrokerUrl> *urls,
                        std::string *password, std::string *error);

// A message that arrived, with the MQTT v5 request/response properties.
struct Inbound {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::string responseTopic;  // empty when absent
  std::string correlation;    // binary, as sent
  bool hasCorrelation = false;
};

struct LinkHandlers {
  std::function<void()> onConnected;                        // subscribe and announce here
  std::function<void(const std::string &reason)> onLost;    // the connection went away
  std::function<void(const Inbound &)> onMessage;
  std::function<void()> onSent;                             // a publish left the client
};

struct LastWill {
  std::string topic;
  std::string payload;
  bool retain = true;
};

// Asked before every connection attempt for the will that connection
// carries (one that names the connection, say).
using WillMaker = std::function<LastWill()>;

class MqttLink {
 public:
  // Makes the client; start() connects. null with *error for bad options
  // or a library failure.
  static std::unique_ptr<MqttLink> open(const BrokerOptions &options, const std::string &clientId,
                                        WillMaker will, LinkHandlers handlers,
                                        std::string *error);
  // Starts connecting in the background (the handlers may run from now
  // on); a broker that is not there yet is retried.
  bool start(std::string *error);
  ~MqttLink();  // disconnects (no will is sent) and stops the network thread
  MqttLink(const MqttLink &) = delete;
  MqttLink &operator=(const MqttLink &) = delete;

  bool connected() const { return connected_.load(); }
  bool v5() const { return v5_.load(); }
  // Thread-safe; false when not connected or the client refused it.
  // correlation (v5 only) is attached as correlation data.
  bool publish(const std::string &topic, const std::string &payload, int qos, bool retain,
               const std::string *correlation = nullptr);
  // Waits until the publishes so far have left (QoS 0) or been acknowledged
  // (QoS 1), at most timeoutMs; used before a clean disconnect.
  bool flush(int timeoutMs);
  // noRetained: do not deliver messages retained before the subscription (v5).
  // retainAsPublished: a message published retained while subscribed comes
  // with its retain flag (v5; a 3.1.1 broker clears the flag on live
  // delivery, so there such a message cannot be told apart).
  bool subscribe(const std::string &pattern, int qos, bool noRetained = false,
                 bool retainAsPublished = false);
  uint64_t connects() const { return connects_.load(); }
  // Publishes handed to the client that have not left it yet.
  uint64_t inFlight() const {
    uint64_t p = published_.load(), a = acknowledged_.load();
    return p > a ? p - a : 0;
  }
  // HOST:PORT of the broker the link is on, or was on last, or tries.
  std::string broker() const;

 private:
  enum class Outcome { kFailed, kLost, kRetry, kMoved, kStopped };
  MqttLink() = default;
  friend struct LinkCallbacks;
  void say(const std::string &text);
  void networkLoop();
  Outcome attempt(size_t index);
  bool pause(std::chrono::steady_clock::duration d);  // false when stopping
  bool stopping() const { return stop_.load(); }

  mosquitto *mosq_ = nullptr;
  std::vector<BrokerUrl> urls_;
  int keepaliveS_ = 10;
  double reconnectFirstS_ = 1;
  double reconnectMaxS_ = 10;
  int failbackS_ = 30;
  int connectTimeoutS_ = 5;
  bool wantV5_ = true;
  std::string logName_;
  WillMaker will_;
  LinkHandlers handlers_;
  std::thread network_;
  std::atomic<bool> stop_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  mutable std::mutex currentMu_;
  size_t current_ = 0;
  bool refused_ = false;      // network thread only: the broker refused the connection
  bool retrySame_ = false;    // network thread only: try the same broker again at once
  std::vector<bool> fellBack_;  // network thread only: per broker, 3.1.1 after a v5 refusal
  std::atomic<bool> connected_{false};
  std::atomic<bool> v5_{false};
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> acknowledged_{0};
  std::mutex sayMu_;
  std::string lastSaid_;   // the same complaint is printed once until it changes
};

}  // namespace roverd
