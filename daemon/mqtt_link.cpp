#include "mqtt_link.h"

#include <errno.h>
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
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos) {
    *error = "--mqtt: '" + url + "' has a path; give only HOST:PORT";
    return false;
  }
  std::string portText;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      *error = "--mqtt: '" + url + "' opens '[' without ']'";
      return false;
    }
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
  if (!portText.empty()) {
    char *end = nullptr;
    errno = 0;
    long p = strtol(portText.c_str(), &end, 10);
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

bool loadBrokerSettings(const BrokerOptions &o, BrokerUrl *url, std::string *password,
                        std::string *error) {
  if (!parseBrokerUrl(o.url, url, error)) return false;
  if (o.protocol != 5 && o.protocol != 311) {
    *error = "--mqtt-protocol: must be 5 or 311";
    return false;
  }
  if (o.certfile.empty() != o.keyfile.empty()) {
    *error = "--mqtt-cert and --mqtt-key go together";
    return false;
  }
  if (!url->tls && (!o.cafile.empty() || !o.certfile.empty())) {
    *error = "--mqtt-cafile, --mqtt-cert and --mqtt-key need an mqtts:// broker";
    return false;
  }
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
    if (!password->empty() && password->back() == '\r') password->pop_back();
    if (password->empty()) {
      *error = "--mqtt-password-file: '" + o.passwordFile + "' starts with an empty line";
      return false;
    }
  } else if (const char *env = getenv(kPasswordEnv); env != nullptr && *env != '\0') {
    *password = env;
  }
  if (!password->empty() && o.user.empty()) {
    *error = "a broker password is set but --mqtt-user is not";
    return false;
  }
  return true;
}

namespace {

std::once_flag libInit;

std::string connackText(bool v5, int rc) {
  return v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
}

}  // namespace

struct LinkCallbacks {
  static void connect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
    auto *self = static_cast<MqttLink *>(obj);
    bool v5 = self->v5_.load();
    if (rc != 0) {
      // A broker that only speaks 3.1.1 answers a v5 CONNECT with
      // "unacceptable protocol version"; the next attempt uses 3.1.1.
      if (v5 && !self->fellBack_ &&
          (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        self->fellBack_ = true;
        self->v5_ = false;
        mosquitto_int_option(self->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        self->retryAtOnce_ = true;
        self->say("broker refuses MQTT v5; using 3.1.1");
        return;
      }
      self->say("broker refused the connection: " + connackText(v5, rc));
      return;
    }
    self->connected_ = true;
    self->connects_++;
    self->acknowledged_ = self->published_.load();  // what was in flight is gone
    self->say(std::string("connected to ") + self->url_.host + ":" +
              std::to_string(self->url_.port) + (self->url_.tls ? " (TLS)" : "") +
              (v5 ? "" : " (MQTT 3.1.1)"));
    if (self->handlers_.onConnected) self->handlers_.onConnected();
  }

  static void disconnect(mosquitto *, void *obj, int rc, const mosquitto_property *) {
    auto *self = static_cast<MqttLink *>(obj);
    bool was = self->connected_.exchange(false);
    if (!was) return;
    std::string reason = rc == 0 ? "disconnected" : std::string("connection lost: ") +
                                                        mosquitto_strerror(rc);
    self->say(reason);
    if (self->handlers_.onLost) self->handlers_.onLost(reason);
  }

  // The library's own errors (a refused TLS handshake, a name that does
  // not match the certificate) are the reason a connection never comes.
  static void log(mosquitto *, void *obj, int level, const char *text) {
    if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<MqttLink *>(obj)->say(text);
  }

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
    if (m->payloadlen > 0) in.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    in.retain = m->retain;
    char *rt = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &rt, false) != nullptr &&
        rt != nullptr) {
      in.responseTopic = rt;
    }
    free(rt);
    void *cd = nullptr;
    uint16_t cdLen = 0;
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
  if (text == lastSaid_) return;
  lastSaid_ = text;
  fprintf(stderr, "%s: mqtt: %s\n", logName_.c_str(), text.c_str());
}

std::unique_ptr<MqttLink> MqttLink::open(const BrokerOptions &options, const std::string &clientId,
                                         const LastWill *will, LinkHandlers handlers,
                                         std::string *error) {
  std::unique_ptr<MqttLink> link(new MqttLink());
  std::string password;
  if (!loadBrokerSettings(options, &link->url_, &password, error)) return nullptr;
  std::call_once(libInit, [] { mosquitto_lib_init(); });
  link->handlers_ = std::move(handlers);
  link->logName_ = options.logName;
  link->mosq_ = mosquitto_new(clientId.c_str(), true, link.get());
  if (link->mosq_ == nullptr) {
    *error = std::string("mqtt: cannot make a client: ") + strerror(errno);
    return nullptr;
  }
  mosquitto *m = link->mosq_;
  bool v5 = options.protocol == 5;
  link->v5_ = v5;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  auto fail = [&](const char *what, int rc) {
    *error = std::string("mqtt: ") + what + ": " + mosquitto_strerror(rc);
    return nullptr;
  };
  int rc;
  if (!options.user.empty()) {
    rc = mosquitto_username_pw_set(m, options.user.c_str(),
                                   password.empty() ? nullptr : password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail("login", rc);
  }
  if (link->url_.tls) {
    // Without --mqtt-cafile the system's CAs vouch for the broker.
    const char *cafile = options.cafile.empty() ? nullptr : options.cafile.c_str();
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
  if (will != nullptr) {
    rc = mosquitto_will_set_v5(m, will->topic.c_str(), static_cast<int>(will->payload.size()),
                               will->payload.data(), 1, will->retain, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("last will", rc);
  }
  mosquitto_connect_v5_callback_set(m, &LinkCallbacks::connect);
  mosquitto_disconnect_v5_callback_set(m, &LinkCallbacks::disconnect);
  mosquitto_publish_v5_callback_set(m, &LinkCallbacks::publish);
  mosquitto_message_v5_callback_set(m, &LinkCallbacks::message);
  mosquitto_log_callback_set(m, &LinkCallbacks::log);
  // The network thread is the link's own, publishes come from others.
  mosquitto_threaded_set(m, true);
  password.assign(password.size(), '\0');
  link->keepaliveS_ = options.keepaliveS;
  link->reconnectFirstS_ = std::max(0.01, options.reconnectFirstS);
  link->reconnectMaxS_ = std::max(link->reconnectFirstS_, options.reconnectMaxS);
  return link;
}

bool MqttLink::start(std::string *error) {
  try {
    network_ = std::thread([this] { run(); });
  } catch (const std::system_error &e) {
    *error = std::string("mqtt: network thread: ") + e.what();
    return false;
  }
  started_ = true;
  return true;
}

// libmosquitto's own reconnection grows its wait quadratically (1, 4, 9 s)
// and gives up for good on some errors (a failed name lookup, TLS); here
// every failure is retried, after a wait that doubles.
void MqttLink::run() {
  using Seconds = std::chrono::duration<double>;
  double wait = reconnectFirstS_;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stopMu_);
      if (stopping_) return;
    }
    uint64_t connectsBefore = connects_.load();
    // A broker that is not there yet is no error: it is tried again.
    int rc = mosquitto_connect(mosq_, url_.host.c_str(), url_.port, keepaliveS_);
    if (rc == MOSQ_ERR_SUCCESS) {
      // A publish from another thread or the stop wakes the loop at once. On
      // a stop the DISCONNECT goes out (so the broker keeps the last will to
      // itself) and the loop ends when the socket closes, or after 2 s.
      std::chrono::steady_clock::time_point giveUp{};
      while (mosquitto_loop(mosq_, 1000, 1) == MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(stopMu_);
        if (!stopping_) continue;
        auto now = std::chrono::steady_clock::now();
        if (giveUp == std::chrono::steady_clock::time_point{}) {
          giveUp = now + std::chrono::seconds(2);
          mosquitto_disconnect(mosq_);
        } else if (now >= giveUp) {
          break;
        }
      }
    } else {
      say(std::string("cannot reach ") + url_.host + ":" + std::to_string(url_.port) + " (" +
          (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc)) + "); retrying");
    }
    if (connects_.load() != connectsBefore) wait = reconnectFirstS_;  // it was up: start over
    if (retryAtOnce_) {
      retryAtOnce_ = false;
      continue;
    }
    std::unique_lock<std::mutex> lock(stopMu_);
    if (stopWake_.wait_for(lock, Seconds(wait), [this] { return stopping_; })) return;
    wait = std::min(wait * 2, reconnectMaxS_);
  }
}

MqttLink::~MqttLink() {
  if (mosq_ == nullptr) return;
  if (started_) {
    {
      std::lock_guard<std::mutex> lock(stopMu_);
      stopping_ = true;
    }
    stopWake_.notify_all();
    mosquitto_disconnect(mosq_);  // wakes the loop; it sees the stop
    network_.join();
  }
  mosquitto_destroy(mosq_);
}

bool MqttLink::publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                       const std::string *correlation) {
  if (!connected_.load()) return false;
  mosquitto_property *props = nullptr;
  if (correlation != nullptr && v5_.load()) {
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                  static_cast<uint16_t>(correlation->size()));
  }
  published_++;
  int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), qos, retain, props);
  mosquitto_property_free_all(&props);
  if (rc != MOSQ_ERR_SUCCESS) {
    published_--;
    return false;
  }
  return true;
}

bool MqttLink::flush(int timeoutMs) {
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
  return mosquitto_subscribe_v5(mosq_, nullptr, pattern.c_str(), qos, options, nullptr) ==
         MOSQ_ERR_SUCCESS;
}

}  // namespace roverd
