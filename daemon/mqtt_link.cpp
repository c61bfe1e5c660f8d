/*
 * Keeps a libmosquitto client connected to one of several brokers. open() checks the settings and
 * prepares the client, and start() launches the thread in which networkLoop() picks a broker and
 * attempt() drives one connection to its end. The library reports back through LinkCallbacks,
 * which set the flags attempt() reads and call the owner's handlers. Publishing threads share the
 * client with that thread and see its state through atomics; published_ and acknowledged_ together
 * tell what is still in flight. The destructor raises the stop, joins the thread and then destroys
 * the client.
 */
#include "mqtt_link.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace roverd {

bool parseBrokerUrl(const std::string &url, BrokerUrl *out, std::string *error) {
  BrokerUrl u;
  std::string rest;
  // Before anything that prints the URL: a login in it may carry a password.
  if (url.find('@') != std::string::npos) {
    *error = "--mqtt: a login inside the URL is refused; use --mqtt-user and --mqtt-password-file";
    return false;
  }
  // rfind with position 0 can match at the start only, which makes it a prefix test. The scheme
  // also sets the default port, which stands unless a port is parsed below.
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    u.port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    u.tls = true;
    u.port = 8883;
  } else {
    *error = "--mqtt: '" + url + "' is not mqtt://HOST:PORT or mqtts://HOST:PORT";
    return false;
  }
  // One trailing slash is tolerated; whatever slash is left after this counts as a path and is
  // refused.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos) {
    *error = "--mqtt: '" + url + "' has a path; give only HOST:PORT";
    return false;
  }
  std::string portText;
  // An IPv6 address contains colons itself, so it needs brackets to tell where the port begins.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      *error = "--mqtt: '" + url + "' opens '[' without ']'";
      return false;
    }
    // The brackets are left out of the host: in [::1] the closing one is at index 4, so 3
    // characters are taken from index 1.
    u.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        *error = "--mqtt: '" + url + "': expected ':PORT' after ']'";
        return false;
      }
      portText = rest.substr(close + 2);
      if (portText.empty()) {
        *error = "--mqtt: '" + url + "': empty port";
        return false;
      }
    }
  } else {
    // The first colon ends the host. An IPv6 address without brackets therefore fails further
    // down: fe80::1 gives host fe80 and port text :1, which is no number.
    size_t colon = rest.find(':');
    u.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) {
        *error = "--mqtt: '" + url + "': empty port";
        return false;
      }
    }
  }
  if (u.host.empty()) {
    *error = "--mqtt: '" + url + "' names no host";
    return false;
  }
  // Empty text here means that no colon was given, since a colon with nothing after it was refused
  // above.
  if (!portText.empty()) {
    char *end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an older value
    // would look like a failure.
    errno = 0;
    long p = strtol(portText.c_str(), &end, 10);
    // *end catches trailing text such as 1883x. The sign tests are needed because strtol would
    // accept +1883.
    if (errno != 0 || *end != '\0' || p < 1 || p > 65535 || portText[0] == '-' ||
        portText[0] == '+') {
      *error = "--mqtt: '" + url + "': the port must be a number from 1 to 65535";
      return false;
    }
    u.port = static_cast<int>(p);
  }
  *out = u;
  return true;
}

// Stops at the first problem, so on failure *urls may already hold the brokers parsed up to then;
// callers should use the results only after true.
bool loadBrokerSettings(const BrokerOptions &o, std::vector<BrokerUrl> *urls,
                        std::string *password, std::string *error) {
  urls->clear();
  if (o.urls.empty()) {
    *error = "--mqtt: no broker given";
    return false;
  }
  for (const std::string &text : o.urls) {
    BrokerUrl u;
    if (!parseBrokerUrl(text, &u, error)) return false;
    // Comparing each broker with the first is enough to make them all alike, and lets later code
    // ask urls->front() about TLS for the whole list.
    if (!urls->empty() && u.tls != urls->front().tls) {
      *error = "--mqtt: '" + text + "' and '" + o.urls.front() +
               "': the brokers must be all mqtt:// or all mqtts://";
      return false;
    }
    urls->push_back(u);
  }
  bool tls = urls->front().tls;
  if (o.protocol != 5 && o.protocol != 311) {
    *error = "--mqtt-protocol: must be 5 or 311";
    return false;
  }
  // True when exactly one of the two is set; both or neither is fine.
  if (o.certfile.empty() != o.keyfile.empty()) {
    *error = "--mqtt-cert and --mqtt-key go together";
    return false;
  }
  if (!tls && (!o.cafile.empty() || !o.certfile.empty())) {
    *error = "--mqtt-cafile, --mqtt-cert and --mqtt-key need an mqtts:// broker";
    return false;
  }
  // The files are opened here just to see that they can be read, so that the error names the file
  // and the reason before the TLS setup gets them.
  for (const std::string *f : {&o.cafile, &o.certfile, &o.keyfile}) {
    if (f->empty()) continue;
    std::ifstream in(*f);
    if (!in) {
      *error = "cannot read '" + *f + "': " + strerror(errno);
      return false;
    }
  }
  password->clear();
  if (!o.passwordFile.empty()) {
    std::ifstream in(o.passwordFile);
    if (!in) {
      *error = "--mqtt-password-file: cannot read '" + o.passwordFile + "': " + strerror(errno);
      return false;
    }
    std::getline(in, *password);
    // getline removes the newline but leaves the carriage return of a file with CRLF line ends,
    // which would otherwise become part of the password.
    if (!password->empty() && password->back() == '\r') password->pop_back();
    // A password file that yields nothing is an error; the environment is not consulted instead,
    // as it counts only when no file is named.
    if (password->empty()) {
      *error = "--mqtt-password-file: '" + o.passwordFile + "' starts with an empty line";
      return false;
    }
  } else if (const char *env = getenv(kPasswordEnv); env != nullptr && *env != '\0') {
    *password = env;
  }
  // This also catches a password that came from the environment, not just one from a file.
  if (!password->empty() && o.user.empty()) {
    *error = "a broker password is set but --mqtt-user is not";
    return false;
  }
  return true;
}

namespace {

// The library's initialisation is per process, while several links may be opened, possibly from
// different threads.
std::once_flag libInit;

// The same number means different things in the two protocol versions, so each has its own table
// of texts.
std::string connackText(bool v5, int rc) {
  return v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
}

}  // namespace

// Plain static functions, as the C library needs. obj is the MqttLink that open() passed to
// mosquitto_new, and friendship gives access to its private state.
struct LinkCallbacks {
  static void connect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
    auto *self = static_cast<MqttLink *>(obj);
    bool v5 = self->v5_.load();
    if (rc != 0) {
      // A broker that only speaks 3.1.1 answers a v5 CONNECT with
      // "unacceptable protocol version"; the next attempt uses 3.1.1.
      self->refused_ = true;
      size_t i = self->current_;
      // fellBack_ limits this to one fallback per broker. Once set, attempt() uses 3.1.1 for that
      // broker as long as the link lives, and a further refusal is reported as an ordinary one.
      if (v5 && !self->fellBack_[i] &&
          (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        self->fellBack_[i] = true;
        // Makes attempt() return kRetry, so the same broker is tried again without a wait and
        // without counting as failed.
        self->retrySame_ = true;
        self->say(self->broker() + " refuses MQTT v5; using 3.1.1");
        return;
      }
      self->say(self->broker() + " refused the connection: " + connackText(v5, rc));
      return;
    }
    // Set before onConnected runs, because publish() refuses while this is false and the handler
    // may want to announce something.
    self->connected_ = true;
    self->connects_++;
    // Levels the two counters so that inFlight() starts from 0 on the new connection. Publishes of
    // the old one that get no callback would otherwise count as in flight for good.
    self->acknowledged_ = self->published_.load();  // what was in flight is gone
    self->say(std::string("connected to ") + self->broker() +
              (self->urls_.front().tls ? " (TLS)" : "") + (v5 ? "" : " (MQTT 3.1.1)"));
    if (self->handlers_.onConnected) self->handlers_.onConnected();
  }

  static void disconnect(mosquitto *, void *obj, int rc, const mosquitto_property *) {
    auto *self = static_cast<MqttLink *>(obj);
    // exchange makes the loss reported once, and only for a connection that had come up; an
    // attempt that never got that far is reported by attempt() or the connect callback.
    bool was = self->connected_.exchange(false);
    if (!was) return;
    std::string reason = rc == 0 ? "disconnected from " + self->broker()
                                 : "connection lost to " + self->broker() + ": " +
                                       mosquitto_strerror(rc);
    self->say(reason);
    if (self->handlers_.onLost) self->handlers_.onLost(reason);
  }

  // The library's own errors (a refused TLS handshake, a name that does
  // not match the certificate) are the reason a connection never comes.
  static void log(mosquitto *, void *obj, int level, const char *text) {
    if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<MqttLink *>(obj)->say(text);
  }

  // The library calls this when a QoS 0 message has been written out, or when the broker has
  // acknowledged a QoS 1 message, so both count the same way here.
  static void publish(mosquitto *, void *obj, int, int, const mosquitto_property *) {
    auto *self = static_cast<MqttLink *>(obj);
    self->acknowledged_++;
    if (self->handlers_.onSent) self->handlers_.onSent();
  }

  static void message(mosquitto *, void *obj, const mosquitto_message *m,
                      const mosquitto_property *props) {
    auto *self = static_cast<MqttLink *>(obj);
    if (!self->handlers_.onMessage) return;
    Inbound in;
    in.topic = m->topic;
    // An empty payload is legal in MQTT; the string then simply stays empty and the payload
    // pointer is not touched.
    if (m->payloadlen > 0) in.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    in.retain = m->retain;
    char *rt = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &rt, false) != nullptr &&
        rt != nullptr) {
      in.responseTopic = rt;
    }
    // The library hands out an allocated copy that the caller must free; free accepts null when
    // the property was absent.
    free(rt);
    void *cd = nullptr;
    uint16_t cdLen = 0;
    // Presence is recorded apart from the bytes, because correlation data of length zero is valid
    // and differs from none at all.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &cd, &cdLen, false) !=
        nullptr) {
      in.hasCorrelation = true;
      if (cd != nullptr) in.correlation.assign(static_cast<const char *>(cd), cdLen);
    }
    free(cd);
    self->handlers_.onMessage(in);
  }
};

void MqttLink::say(const std::string &text) {
  std::lock_guard<std::mutex> lock(sayMu_);
  // Compares with the last text only: A, A, B, A prints A, B, A.
  if (text == lastSaid_) return;
  lastSaid_ = text;
  fprintf(stderr, "%s: mqtt: %s\n", logName_.c_str(), text.c_str());
}

// Neither connects nor starts a thread. Each failure returns null with *error set, and the
// half-built link's destructor then releases the client if there is one.
std::unique_ptr<MqttLink> MqttLink::open(const BrokerOptions &options, const std::string &clientId,
                                         WillMaker will, LinkHandlers handlers,
                                         std::string *error) {
  std::unique_ptr<MqttLink> link(new MqttLink());
  std::string password;
  if (!loadBrokerSettings(options, &link->urls_, &password, error)) return nullptr;
  std::call_once(libInit, [] { mosquitto_lib_init(); });
  link->handlers_ = std::move(handlers);
  link->will_ = std::move(will);
  link->logName_ = options.logName;
  // Indexed by broker like urls_, so both must keep the same length.
  link->fellBack_.assign(link->urls_.size(), false);
  // true asks for a clean session, so the broker keeps no subscriptions between connections and
  // onConnected has to subscribe each time. The link's address goes to the callbacks, which is why
  // the link can be neither copied nor moved.
  link->mosq_ = mosquitto_new(clientId.c_str(), true, link.get());
  if (link->mosq_ == nullptr) {
    *error = std::string("mqtt: cannot make a client: ") + strerror(errno);
    return nullptr;
  }
  mosquitto *m = link->mosq_;
  // Publishes come from other threads than the network's.
  mosquitto_threaded_set(m, true);
  // wantV5_ is the configured wish and stays; v5_ is the version of the current attempt and
  // changes with fallbacks.
  link->wantV5_ = options.protocol == 5;
  link->v5_ = link->wantV5_;
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  auto fail = [&](const char *what, int rc) {
    *error = std::string("mqtt: ") + what + ": " + mosquitto_strerror(rc);
    return nullptr;
  };
  int rc;
  if (!options.user.empty()) {
    // A user without a password is allowed and is passed on as a null password.
    rc = mosquitto_username_pw_set(m, options.user.c_str(),
                                   password.empty() ? nullptr : password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail("login", rc);
  }
  if (link->urls_.front().tls) {
    // Without --mqtt-cafile the system's CAs vouch for the broker.
    const char *cafile = options.cafile.empty() ? nullptr : options.cafile.c_str();
    // Exactly one of cafile and capath is set: the system directory is used only when no CA file
    // was given.
    const char *capath = cafile == nullptr ? "/etc/ssl/certs" : nullptr;
    rc = mosquitto_tls_set(m, cafile, capath,
                           options.certfile.empty() ? nullptr : options.certfile.c_str(),
                           options.keyfile.empty() ? nullptr : options.keyfile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("TLS files", rc);
    // The broker's certificate and its name are always checked.
    rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("TLS", rc);
    mosquitto_tls_insecure_set(m, false);
  }
  if (link->will_) {
    // Checked once here; set again before every connection.
    LastWill w = link->will_();
    rc = mosquitto_will_set_v5(m, w.topic.c_str(), static_cast<int>(w.payload.size()),
                               w.payload.data(), 1, w.retain, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("last will", rc);
  }
  // The callbacks must be in place before start(), since from then on the network thread may run
  // them.
  mosquitto_connect_v5_callback_set(m, &LinkCallbacks::connect);
  mosquitto_disconnect_v5_callback_set(m, &LinkCallbacks::disconnect);
  mosquitto_publish_v5_callback_set(m, &LinkCallbacks::publish);
  mosquitto_message_v5_callback_set(m, &LinkCallbacks::message);
  mosquitto_log_callback_set(m, &LinkCallbacks::log);
  password.assign(password.size(), '\0');
  link->keepaliveS_ = options.keepaliveS;
  // The lower limit keeps a zero or negative setting from turning the retry loop into a busy loop.
  // The maximum is raised to the first wait if smaller: 5 and 2 become 5 and 5. A negative
  // failbackS becomes 0, which turns the probing off.
  link->reconnectFirstS_ = std::max(0.01, options.reconnectFirstS);
  link->reconnectMaxS_ = std::max(link->reconnectFirstS_, options.reconnectMaxS);
  link->failbackS_ = std::max(0, options.failbackS);
  link->connectTimeoutS_ = std::max(1, options.connectTimeoutS);
  return link;
}

std::string MqttLink::broker() const {
  // The network thread changes current_ while other threads may ask for the name. urls_ needs no
  // lock, as it is not changed after open().
  std::lock_guard<std::mutex> lock(currentMu_);
  const BrokerUrl &u = urls_[current_];
  // A colon in the host can only come from an IPv6 address, which gets its brackets back: ::1
  // prints as [::1]:1883.
  bool v6 = u.host.find(':') != std::string::npos;
  return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

bool MqttLink::start(std::string *error) {
  try {
    network_ = std::thread([this] { networkLoop(); });
  } catch (const std::system_error &e) {
    *error = std::string("mqtt: network thread: ") + e.what();
    return false;
  }
  return true;
}

MqttLink::~MqttLink() {
  // open() can fail before the client exists; there is then no thread to stop either.
  if (mosq_ == nullptr) return;
  {
    // stop_ is atomic, but it is set under the mutex so that pause() cannot test it, miss the
    // notification and then sleep its full time.
    std::lock_guard<std::mutex> lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  mosquitto_disconnect(mosq_);  // wakes the network loop; it sees the stop
  // The thread uses mosq_ until it ends, so the join must come before the destroy.
  if (network_.joinable()) network_.join();
  mosquitto_destroy(mosq_);
}

bool MqttLink::pause(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lock(stopMu_);
  // wait_for returns the predicate's value, so the result is true when the time ran out and false
  // when the stop cut it short.
  return !stopCv_.wait_for(lock, d, [this] { return stop_.load(); });
}

namespace {

// Whether host:port accepts a TCP connection within timeoutMs.
bool accepts(const BrokerUrl &u, int timeoutMs) {
  // The address family is left open, so both IPv4 and IPv6 addresses are looked up and tried in
  // turn.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(u.host.c_str(), std::to_string(u.port).c_str(), &hints, &found) != 0) {
    return false;
  }
  bool ok = false;
  for (addrinfo *a = found; a != nullptr && !ok; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll sets the limit on the wait.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // POLLOUT comes when the connect has finished, whether well or badly; SO_ERROR tells which.
      ok = poll(&p, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

}  // namespace

// One connection to broker index: connect, then run the network until the
// connection ends, the link stops, or it moves back to the first broker.
MqttLink::Outcome MqttLink::attempt(size_t index) {
  using Clock = std::chrono::steady_clock;
  {
    std::lock_guard<std::mutex> lock(currentMu_);
    current_ = index;
  }
  const BrokerUrl &u = urls_[index];
  // Both flags belong to a single attempt and are set by the connect callback, so they must be
  // cleared before connecting.
  refused_ = false;
  retrySame_ = false;
  bool v5 = wantV5_ && !fellBack_[index];
  v5_ = v5;
  // The version goes into the CONNECT packet, so it has to be chosen before the connection starts.
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  if (will_) {
    // The will names this connection; the broker keeps the one it was
    // given at CONNECT.
    LastWill w = will_();
    mosquitto_will_set_v5(mosq_, w.topic.c_str(), static_cast<int>(w.payload.size()),
                          w.payload.data(), 1, w.retain, nullptr);
  }
  int rc = mosquitto_connect_async(mosq_, u.host.c_str(), u.port, keepaliveS_);
  if (rc != MOSQ_ERR_SUCCESS) {
    say("cannot reach " + broker() + " (" +
        (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc)) + ")");
    return Outcome::kFailed;
  }
  // One limit for the whole way to an accepted login: TCP, TLS and the broker's answer. It no
  // longer applies once the connection is established.
  auto deadline = Clock::now() + std::chrono::seconds(connectTimeoutS_);
  auto failbackEvery = std::chrono::seconds(failbackS_);
  auto nextProbe = Clock::now() + failbackEvery;
  bool established = false;
  for (;;) {
    if (stopping()) {
      if (connected_.load()) {
        mosquitto_disconnect(mosq_);
        // The DISCONNECT still has to be sent and the callback has to clear connected_, so the
        // loop is driven a little longer: at most 20 turns of up to 50 ms, about a second.
        for (int i = 0; i < 20 && connected_.load(); ++i) mosquitto_loop(mosq_, 50, 1);
      }
      return Outcome::kStopped;
    }
    // A publish from another thread or the stop wakes the loop at once.
    rc = mosquitto_loop(mosq_, 1000, 1);
    // Back to the top, where the stop is handled in one place whatever the loop returned.
    if (stopping()) continue;
    // Remembers that the connection came up even after it has dropped again; this decides between
    // kLost and kFailed at the end.
    if (connected_.load()) established = true;
    if (rc != MOSQ_ERR_SUCCESS || refused_) break;
    auto now = Clock::now();
    if (!established && now >= deadline) {
      say("no answer from " + broker() + " within " + std::to_string(connectTimeoutS_) + " s");
      break;
    }
    if (established && index != 0 && failbackS_ > 0 && now >= nextProbe) {
      nextProbe = now + failbackEvery;
      // This probes TCP only, so a broker that accepts here may still refuse the login;
      // networkLoop() handles that case. The current connection is not served during the probe,
      // hence the short limit.
      if (accepts(urls_.front(), 1000)) {
        say("the first broker " + urls_.front().host + ":" + std::to_string(urls_.front().port) +
            " accepts connections again; moving back to it");
        mosquitto_disconnect(mosq_);
        for (int i = 0; i < 20 && connected_.load(); ++i) mosquitto_loop(mosq_, 50, 1);
        return Outcome::kMoved;
      }
    }
  }
  if (connected_.load()) {
    // Left by a timeout with the connection half up: drop it.
    mosquitto_disconnect(mosq_);
    for (int i = 0; i < 20 && connected_.load(); ++i) mosquitto_loop(mosq_, 50, 1);
  }
  // Tested before the failure message, since a version fallback is no failure to report.
  if (retrySame_) return Outcome::kRetry;
  if (!established && !refused_ && rc != MOSQ_ERR_SUCCESS) {
    // Refused or reset before the broker answered (a refusal it sent is
    // told by the connect callback).
    say("cannot reach " + broker() + " (" +
        (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc)) + ")");
  }
  return established ? Outcome::kLost : Outcome::kFailed;
}

// libmosquitto's own reconnection grows its wait quadratically (1, 4, 9 s),
// gives up for good on some errors (a failed name lookup, TLS) and knows one
// broker only; here every failure is retried, after a wait that doubles.
void MqttLink::networkLoop() {
  using Duration = std::chrono::steady_clock::duration;
  const size_t n = urls_.size();
  const auto first = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(reconnectFirstS_));
  const auto maxDelay = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(reconnectMaxS_));
  // With the defaults the waits after failed rounds are 1, 2, 4, 8, 10, 10 seconds.
  Duration delay = first;
  size_t index = 0;
  size_t failed = 0;  // brokers that failed in a row
  // The configured interval, kept because failbackS_ itself is stretched below when moving back
  // fails.
  const int failbackS = failbackS_;
  bool movedBack = false;  // the last attempt was the move back to the first broker
  while (!stopping()) {
    Outcome o = attempt(index);
    bool wasMove = movedBack;
    movedBack = false;
    switch (o) {
      case Outcome::kStopped:
        return;
      case Outcome::kRetry:
        continue;
      // No wait here: the first broker has just accepted a probe. If the attempt fails all the
      // same, it counts as one failure and the next broker follows at once.
      case Outcome::kMoved:
        index = 0;
        failed = 0;
        movedBack = true;
        continue;
      case Outcome::kLost:
        delay = first;
        failed = 0;
        // The first broker works again, so the stretched probe interval returns to the configured
        // one.
        if (index == 0) failbackS_ = failbackS;
        if (n > 1) {
          // The next broker at once: the robot's messages wait meanwhile.
          index = (index + 1) % n;
          continue;
        }
        // With a single broker there is no other to turn to, so even a lost connection waits once.
        // The doubled delay matters only if the next attempt fails, as another kLost resets it.
        if (!pause(delay)) return;
        delay = std::min<Duration>(delay * 2, maxDelay);
        continue;
      case Outcome::kFailed:
        if (wasMove && failbackS_ > 0) {
          // The first broker took the connection but not the login or the
          // handshake: look for it less often.
          failbackS_ = std::min(failbackS_ * 2, 3600);
        }
        failed++;
        index = (index + 1) % n;
        // A round is n failures in a row, wherever it began. With three brokers and the connection
        // lost on index 1, the tries go 2, 0, 1, then comes the wait and a new start at 0.
        if (failed >= n) {
          failed = 0;
          index = 0;
          if (!pause(delay)) return;
          delay = std::min<Duration>(delay * 2, maxDelay);
        }
        continue;
    }
  }
}
bool MqttLink::publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                       const std::string *correlation) {
  // Nothing is queued here while the link is down; the caller learns of it and decides what to do
  // with the message.
  if (!connected_.load()) return false;
  mosquitto_property *props = nullptr;
  // MQTT 3.1.1 has no properties, so there the message goes out without its correlation.
  if (correlation != nullptr && v5_.load()) {
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                  static_cast<uint16_t>(correlation->size()));
  }
  // Counted before the call, because the network thread may run the publish callback before
  // mosquitto_publish_v5 returns, and acknowledged_ would then overtake published_.
  published_++;
  int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), qos, retain, props);
  // The client takes its own copy of the properties, so this list is freed whether or not the
  // publish succeeded.
  mosquitto_property_free_all(&props);
  if (rc != MOSQ_ERR_SUCCESS) {
    published_--;
    return false;
  }
  return true;
}

bool MqttLink::flush(int timeoutMs) {
  // A snapshot: messages published during the wait do not prolong it. Do not call this from a
  // handler, as the acknowledgements arrive on that same thread and it would wait in vain.
  uint64_t target = published_.load();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (acknowledged_.load() < target) {
    if (!connected_.load() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool MqttLink::subscribe(const std::string &pattern, int qos, bool noRetained,
                         bool retainAsPublished) {
  int options = 0;
  if (v5_.load()) {
    if (noRetained) options |= MQTT_SUB_OPT_SEND_RETAIN_NEVER;
    if (retainAsPublished) options |= MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;
  }
  // True means that the request was handed to the client, not that the broker has granted it.
  return mosquitto_subscribe_v5(mosq_, nullptr, pattern.c_str(), qos, options, nullptr) ==
         MOSQ_ERR_SUCCESS;
}

}  // namespace roverd
