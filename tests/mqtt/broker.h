// A real broker for the tests: mosquitto started by the test on free
// loopback ports with a configuration the test writes (a password file
// made with mosquitto_passwd, an ACL, TLS with certificates made by openssl
// in the test's own folder), killed and restarted on demand; and a small
// client to watch and command through it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_port.h"

struct mosquitto;

namespace mqtttest {

// The users the broker knows, all with password "<user>-secret":
//   robotA, robotB  read and write their own roverlink/<id>/#, read the
//                   commanders' presence roverlink/clients/#
//   watcher         reads roverlink/#, writes nothing
//   commander       reads roverlink/#, writes roverlink/+/cmd and its own
//                   presence roverlink/clients/<client id>
inline std::string passwordOf(const std::string &user) { return user + "-secret"; }

// Why the tests cannot run here, or empty.
std::string missingTools();

class Broker {
 public:
  // Makes a folder, the certificates, the password file, the ACL and the
  // configuration, and starts the broker. ports: plain (auth + ACL), TLS
  // (server certificate), TLS with a client certificate required.
  Broker();
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  bool start();  // (re)starts on the same ports; true once it accepts connections
  void kill();   // SIGKILL, as a crash or a pulled cable would
  // Takes user's login away, or gives it back, and has a running broker
  // read its password file again (SIGHUP): connections already made stay.
  void forbid(const std::string &user);
  void allow(const std::string &user);
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  int certPort() const { return certPort_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  std::string tlsUrl() const { return "mqtts://localhost:" + std::to_string(tlsPort_); }
  std::string certUrl() const { return "mqtts://localhost:" + std::to_string(certPort_); }
  const std::string &dir() const { return dir_; }
  std::string file(const std::string &name) const { return dir_ + "/" + name; }
  // A file holding user's password.
  std::string passwordFile(const std::string &user) const;
  std::string log() const;

 private:
  void writeConfig();
  std::string dir_;
  int port_ = 0, tlsPort_ = 0, certPort_ = 0;
  pid_t pid_ = -1;
};

// Runs argv, waits, returns the exit status (-1 when it could not run).
int run(const std::vector<std::string> &argv, const std::string &logFile = "/dev/null");
// Starts argv in the background; its output goes to logFile.
pid_t spawn(const std::vector<std::string> &argv, const std::string &logFile);
// The whole text of the file at path (empty when it cannot be read).
std::string readAll(const std::string &path);

struct Received {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::string correlation;
  bool hasCorrelation = false;
};

struct ClientOptions {
  std::string user;        // empty: anonymous
  std::string password;
  int protocol = 5;        // 5 or 311
  std::string cafile;      // set: TLS
  std::string certfile;    // TLS client certificate and key
  std::string keyfile;
  std::string clientId;
  std::string willTopic;   // set: a last will
  std::string willPayload;
};

// A test client: connects synchronously, collects everything it receives.
class Client {
 public:
  Client(int port, ClientOptions options = {});
  ~Client();
  bool connected() const;
  int connackCode() const;  // the broker's answer to the connection
  bool subscribe(const std::string &pattern);
  // Publishes and, for QoS 1, waits for the broker's acknowledgement;
  // returns its reason code (0 accepted, 135 not authorized) or -1.
  int publish(const std::string &topic, const std::string &payload, int qos = 1,
              bool retain = false, const std::string &responseTopic = "",
              const std::string *correlation = nullptr);
  // Waits until a message on topic satisfies pred; true with it in *out.
  bool waitFor(const std::string &topic, Received *out, int timeoutMs,
               const std::function<bool(const Received &)> &pred = nullptr);
  std::vector<Received> messages(const std::string &topic) const;
  void clear();

  struct Impl;

 private:
  Impl *impl_;
};

}  // namespace mqtttest
