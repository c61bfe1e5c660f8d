// roverd's core: what the HTTP API and the MQTT bridge share. It owns the
// robot's lines (through roverlink::host::RobotHost and the camera and command-byte
// clients), keeps the latest value of every message, turns every event into
// JSON by walking the message description, and runs commands given as JSON.
// Transports (HTTP, MQTT) only move JSON in and out of it.
//
// JSON inputs (from any client, untrusted): a command is an object
//   {"device": "motion", "name": "setDirReq", "tag": 7 (optional),
//    "fields": {"first": 2, "v1": 1200, ...}}
//   {"camera": "panTilt", "pan": 1000, "tilt": 3000}   {"camera": "home"}
//   {"beacon": "f"}
// What run() guarantees on any input: it never throws and never blocks the
// read loop; anything malformed, unknown or out of range gets status 400 or
// 404 with {"error": "<message naming the field>"} and changes nothing.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace roverd {

struct CommandResult {
  int status = 200;     // HTTP-like: 200 done, 400 bad input, 404 unknown, 503 line down, 504 no reply
  nlohmann::json body;  // the reply message as JSON when one came, or {"error": ...}
};

// Every event the core publishes: a message ("motion/setDirRpl"), a line
// change ("line/controller"), the camera ("camera/position"), counters
// ("stats"), a deadman stop ("deadman"). topic is that path; event the JSON.
using EventListener = std::function<void(const std::string &topic, const nlohmann::json &event)>;

class CoreApi {
 public:
  virtual ~CoreApi() = default;
  // Latest value of every message by name, counters, line states, camera.
  virtual nlohmann::json state() = 0;
  // Runs a command (see above) for client (an id the transport gives: a
  // remote address, an MQTT client id); a motion request from a client arms
  // the deadman for that client. waitReplyMs > 0 waits that long for the
  // reply correlated by tag and returns it in body["reply"].
  virtual CommandResult run(const nlohmann::json &command, const std::string &client,
                            int waitReplyMs) = 0;
  // As run(), without blocking the caller: done gets the result exactly
  // once, on the caller's thread when no reply is awaited, else on the
  // core's thread when the reply comes or the wait ends. done must not block.
  using Done = std::function<void(CommandResult)>;
  virtual void runAsync(const nlohmann::json &command, const std::string &client,
                        int waitReplyMs, Done done) {
    done(run(command, client, waitReplyMs));
  }
  // The client is gone (an MQTT last will, a closed stream): the deadman
  // fires at once if that client was driving.
  virtual void clientGone(const std::string &client) = 0;
  // Subscribes to every event; returns an id for unsubscribe. Listeners run
  // on the core's thread and must not block.
  virtual int subscribe(EventListener listener) = 0;
  virtual void unsubscribe(int id) = 0;
  // The message description as JSON: devices, requests, messages, fields.
  virtual nlohmann::json describe() = 0;
};

}  // namespace roverd
