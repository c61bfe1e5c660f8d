/*
 * Runs a private mosquitto process for a test and talks to it through libmosquitto. The Broker
 * constructor makes certificates, logins, the ACL and the configuration, and only then starts the
 * process; external programs go through spawn, which forks and sends their output to a log file.
 * pid_ carries the process state: above zero means started and not yet reaped. A Client hands its
 * Impl to libmosquitto, whose network thread fills it in callbacks under mu and notifies cv, while
 * the test's thread waits on cv for the connection, an acknowledgement or a message.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace mqtttest {

namespace {

const char *const kUsers[] = {"robotA", "robotB", "watcher", "commander"};

// Searches fixed folders rather than PATH, which often lacks the sbin ones for ordinary users; the
// first match wins and an empty string means not found.
std::string which(const std::string &prog) {
  for (const char *dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + prog;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

void writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
}

std::once_flag libInit;

}  // namespace

std::string missingTools() {
  for (const char *p : {"mosquitto", "mosquitto_passwd", "openssl", "mosquitto_sub"}) {
    if (which(p).empty()) {
      return std::string(p) + " is not installed (apt-get install mosquitto mosquitto-clients "
                              "openssl); the broker tests need it";
    }
  }
  return "";
}

// Gives 127 when the child could not exec, and -1 when no program was found, the fork failed or a
// signal ended the child.
int run(const std::vector<std::string> &argv, const std::string &logFile) {
  pid_t pid = spawn(argv, logFile);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &logFile) {
  std::string path = argv[0].find('/') == std::string::npos ? which(argv[0]) : argv[0];
  if (path.empty()) return -1;
  // Built before the fork because clients' network threads may be running: a heap lock held by one
  // of them at that moment could stay locked in the child. The pointers borrow from argv, which
  // outlives their use.
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (null >= 0) dup2(null, 0);
    execv(path.c_str(), args.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test process.
    _exit(127);
  }
  return pid;
}

Broker::Broker() {
  char tmpl[] = "/tmp/mqtt-test-XXXXXX";
  dir_ = mkdtemp(tmpl);
  std::string log = file("setup.log");

  // Certificates: a CA, the broker's (for the name localhost only), a
  // client's, and a second CA that signed nothing of the broker's.
  auto req = [&](const std::string &name, const std::string &cn) {
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", file(name + ".key"), "-out", file(name + ".csr"), "-subj", "/CN=" + cn},
        log);
  };
  for (const char *ca : {"ca", "other-ca"}) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", file(std::string(ca) + ".key"), "-out",
         file(std::string(ca) + ".crt"), "-days", "2", "-subj", std::string("/CN=test ") + ca},
        log);
  }
  writeFile(file("server.ext"), "subjectAltName=DNS:localhost\n");
  req("server", "localhost");
  run({"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.crt"), "-CAkey",
       file("ca.key"), "-CAcreateserial", "-out", file("server.crt"), "-days", "2", "-extfile",
       file("server.ext")},
      log);
  req("client", "robotA");
  run({"openssl", "x509", "-req", "-in", file("client.csr"), "-CA", file("ca.crt"), "-CAkey",
       file("ca.key"), "-CAcreateserial", "-out", file("client.crt"), "-days", "2"},
      log);

  bool first = true;
  for (const char *u : kUsers) {
    std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
    // -c creates the file and would wipe an existing one, so only the first user gets it: "-b -c
    // passwd robotA robotA-secret", then "-b passwd robotB robotB-secret".
    if (first) argv.push_back("-c");
    argv.insert(argv.end(), {file("passwd"), u, passwordOf(u)});
    run(argv, log);
    writeFile(passwordFile(u), passwordOf(u) + "\n");
    first = false;
  }
  // The topic lines belong to the user line above them. A + stands for one level, so commander may
  // write roverlink/robotA/cmd but not roverlink/robotA/x/cmd. %c is the client id: a client with
  // id c1 may write roverlink/clients/c1.
  writeFile(file("acl"),
            "user robotA\n"
            "topic readwrite roverlink/robotA/#\n"
            "topic read roverlink/clients/#\n"
            "user robotB\n"
            "topic readwrite roverlink/robotB/#\n"
            "topic read roverlink/clients/#\n"
            "user watcher\n"
            "topic read roverlink/#\n"
            "user commander\n"
            "topic read roverlink/#\n"
            "topic write roverlink/+/cmd\n"
            "pattern write roverlink/clients/%c\n");
  // Ports are picked free, then bound by the broker: another program may
  // take one in between, so a failed first start tries new ones.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    tlsPort_ = free_port();
    certPort_ = free_port();
    writeConfig();
    if (start()) break;
  }
}

void Broker::writeConfig() {
  // Started as root, mosquitto switches to the account named by "user", by default one that could
  // not enter this folder, which mkdtemp makes with mode 0700. Naming the current user keeps the
  // files readable.
  struct passwd *pw = getpwuid(getuid());
  // With per_listener_settings off, the password file and ACL hold for all three listeners, while
  // the TLS options apply to the listener line they follow. The third one therefore asks for a
  // certificate on top of a login. Without persistence, retained messages and sessions are gone
  // after a kill.
  std::ostringstream conf;
  conf << "user " << (pw != nullptr ? pw->pw_name : "root") << "\n"
       << "per_listener_settings false\n"
       << "allow_anonymous false\n"
       << "password_file " << file("passwd") << "\n"
       << "acl_file " << file("acl") << "\n"
       << "persistence false\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << "listener " << tlsPort_ << " 127.0.0.1\n"
       << "cafile " << file("ca.crt") << "\ncertfile " << file("server.crt") << "\nkeyfile "
       << file("server.key") << "\n"
       << "listener " << certPort_ << " 127.0.0.1\n"
       << "cafile " << file("ca.crt") << "\ncertfile " << file("server.crt") << "\nkeyfile "
       << file("server.key") << "\nrequire_certificate true\n";
  writeFile(file("mosquitto.conf"), conf.str());
}

Broker::~Broker() {
  kill();
  run({"rm", "-rf", dir_});
}

std::string Broker::passwordFile(const std::string &user) const {
  return file(user + ".password");
}

bool Broker::start() {
  if (pid_ > 0) return true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    pid_ = spawn({"mosquitto", "-c", file("mosquitto.conf")}, file("broker.log"));
    if (pid_ > 0 && waitListening(pid_, port_, 5000) && waitListening(pid_, tlsPort_, 2000) &&
        waitListening(pid_, certPort_, 2000)) {
      return true;
    }
    // Ends and reaps a process that came up only partly. When spawn itself failed, pid_ is -1 and
    // this returns at once.
    kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return false;
}

void Broker::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  // Once this returns the process is gone and its sockets are closed, so start() can bind the same
  // ports again.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The file is edited before the signal, since SIGHUP makes mosquitto reread it; the call does not
// wait for that. A stopped broker reads the changed file at its next start.
void Broker::forbid(const std::string &user) {
  run({"mosquitto_passwd", "-D", file("passwd"), user}, file("setup.log"));
  if (pid_ > 0) ::kill(pid_, SIGHUP);
}

void Broker::allow(const std::string &user) {
  run({"mosquitto_passwd", "-b", file("passwd"), user, passwordOf(user)}, file("setup.log"));
  if (pid_ > 0) ::kill(pid_, SIGHUP);
}

std::string Broker::log() const { return readAll(file("broker.log")); }

std::string readAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The client.

struct Client::Impl {
  mosquitto *mosq = nullptr;
  mutable std::mutex mu;
  std::condition_variable cv;
  int connack = -1;
  bool connected = false;
  // Publishes and subscriptions can share this map because libmosquitto numbers both from one
  // counter per client.
  std::map<int, int> acks;  // mid -> reason code
  std::vector<Received> received;

  static void onConnect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
    auto *s = static_cast<Impl *>(obj);
    std::lock_guard<std::mutex> lock(s->mu);
    s->connack = rc;
    s->connected = rc == 0;
    s->cv.notify_all();
  }
  static void onDisconnect(mosquitto *, void *obj, int, const mosquitto_property *) {
    auto *s = static_cast<Impl *>(obj);
    std::lock_guard<std::mutex> lock(s->mu);
    s->connected = false;
    s->cv.notify_all();
  }
  static void onPublish(mosquitto *, void *obj, int mid, int rc, const mosquitto_property *) {
    auto *s = static_cast<Impl *>(obj);
    std::lock_guard<std::mutex> lock(s->mu);
    s->acks[mid] = rc;
    s->cv.notify_all();
  }
  static void onSubscribe(mosquitto *, void *obj, int mid, int, const int *granted,
                          const mosquitto_property *) {
    auto *s = static_cast<Impl *>(obj);
    std::lock_guard<std::mutex> lock(s->mu);
    s->acks[mid] = granted[0];
    s->cv.notify_all();
  }
  static void onMessage(mosquitto *, void *obj, const mosquitto_message *m,
                        const mosquitto_property *props) {
    auto *s = static_cast<Impl *>(obj);
    Received r;
    r.topic = m->topic;
    if (m->payloadlen > 0) r.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    r.retain = m->retain;
    // When the property is present the library allocates a copy that has to be freed here;
    // otherwise cd stays null, which free accepts.
    void *cd = nullptr;
    uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &cd, &len, false)) {
      r.hasCorrelation = true;
      r.correlation.assign(static_cast<const char *>(cd), len);
    }
    free(cd);
    std::lock_guard<std::mutex> lock(s->mu);
    s->received.push_back(std::move(r));
    s->cv.notify_all();
  }
  bool waitAck(int mid, int *rc, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is checked before sleeping, so an acknowledgement that arrived before this
    // call is found at once. On a timeout *rc keeps the caller's value.
    bool ok = cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return acks.count(mid) > 0; });
    if (ok) *rc = acks[mid];
    return ok;
  }
};

Client::Client(int port, ClientOptions o) : impl_(new Impl) {
  std::call_once(libInit, [] { mosquitto_lib_init(); });
  static std::atomic<int> serial{0};
  // The process id separates test programs running side by side, the counter separates clients
  // within one. A broker drops the older of two connections with the same id.
  std::string id = o.clientId.empty() ? "test-" + std::to_string(getpid()) + "-" +
                                            std::to_string(serial++)
                                      : o.clientId;
  impl_->mosq = mosquitto_new(id.c_str(), true, impl_);
  mosquitto *m = impl_->mosq;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION,
                       o.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  if (!o.user.empty()) mosquitto_username_pw_set(m, o.user.c_str(), o.password.c_str());
  if (!o.cafile.empty()) {
    mosquitto_tls_set(m, o.cafile.c_str(), nullptr,
                      o.certfile.empty() ? nullptr : o.certfile.c_str(),
                      o.keyfile.empty() ? nullptr : o.keyfile.c_str(), nullptr);
  }
  if (!o.willTopic.empty()) {
    mosquitto_will_set_v5(m, o.willTopic.c_str(), static_cast<int>(o.willPayload.size()),
                          o.willPayload.data(), 1, false, nullptr);
  }
  mosquitto_connect_v5_callback_set(m, &Impl::onConnect);
  mosquitto_disconnect_v5_callback_set(m, &Impl::onDisconnect);
  mosquitto_publish_v5_callback_set(m, &Impl::onPublish);
  mosquitto_subscribe_v5_callback_set(m, &Impl::onSubscribe);
  mosquitto_message_v5_callback_set(m, &Impl::onMessage);
  mosquitto_connect_async(m, "localhost", port, 30);
  mosquitto_loop_start(m);
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Any answer ends the wait, a refusal included. When none comes, for example because the TLS
  // handshake fails, the 10 seconds run out and connackCode() stays -1.
  impl_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->connack >= 0; });
}

Client::~Client() {
  // A regular disconnect makes the broker discard the last will and lets the network thread
  // finish, which loop_stop without force waits for. Impl is deleted last because callbacks use it
  // until that thread has ended.
  mosquitto_disconnect(impl_->mosq);
  mosquitto_loop_stop(impl_->mosq, false);
  mosquitto_destroy(impl_->mosq);
  delete impl_;
}

bool Client::connected() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connected;
}

int Client::connackCode() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connack;
}

bool Client::subscribe(const std::string &pattern) {
  int mid = 0;
  if (mosquitto_subscribe_v5(impl_->mosq, &mid, pattern.c_str(), 1, 0, nullptr) != 0) return false;
  int granted = -1;
  // Values 0 to 2 are the QoS granted; refusals are 128 and up, such as 135 for not authorized.
  return impl_->waitAck(mid, &granted, 5000) && granted <= 2;
}

int Client::publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                    const std::string &responseTopic, const std::string *correlation) {
  mosquitto_property *props = nullptr;
  if (!responseTopic.empty()) {
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
  }
  if (correlation != nullptr) {
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                  static_cast<uint16_t>(correlation->size()));
  }
  int mid = 0;
  int rc = mosquitto_publish_v5(impl_->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), qos, retain, props);
  mosquitto_property_free_all(&props);
  if (rc != 0) return -1;
  int reason = -1;
  // With MQTT 5, commander publishing to roverlink/robotA/state at QoS 1 gets 135. MQTT 3.1.1
  // acknowledgements carry no code, so the same refusal reads as 0.
  if (!impl_->waitAck(mid, &reason, 5000)) return -1;
  return reason;
}

bool Client::waitFor(const std::string &topic, Received *out, int timeoutMs,
                     const std::function<bool(const Received &)> &pred) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Scans from the oldest message and removes none, so one that came before the call also counts;
  // call clear() first to wait for a fresh one. pred runs with mu held and must not call this
  // client's methods, which lock it again.
  auto found = [&] {
    for (const Received &r : impl_->received) {
      if (r.topic == topic && (!pred || pred(r))) {
        if (out != nullptr) *out = r;
        return true;
      }
    }
    return false;
  };
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), found);
}

std::vector<Received> Client::messages(const std::string &topic) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Received> out;
  for (const Received &r : impl_->received) {
    if (r.topic == topic) out.push_back(r);
  }
  return out;
}

void Client::clear() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->received.clear();
}

}  // namespace mqtttest
