// roverd's live WebSocket side for Foxglove and other clients of the
// foxglove.websocket.v1 subprotocol: every channel of the channel table
// (channels.h) advertised to each client as it connects, its subscriptions
// served as binary message frames stamped with the time roverd read the
// packet, and commands taken from a client channel "/cmd" (encoding
// "json", the HTTP API's command JSON) under the HTTP side's rules.
//
// Who may do what:
//   - the handshake must offer the subprotocol (else 400); on loopback
//     without a token only loopback Host names are answered (403), as on
//     the HTTP side; a browser's Origin must match the Host or be one of
//     allowedOrigins (403);
//   - with a token set, a client must show it (the URL's "?token=" or an
//     "Authorization: Bearer" header) to be taken at all (401), unless
//     openReads: then one without it may watch, but not under a Host that
//     is a DNS name rather than an address (403, as on the HTTP side). A
//     wrong token is refused (401) wherever it is shown;
//   - commands are taken only when not read-only and, with a token set,
//     from a client that showed it, without one only when listening on
//     loopback. A client that may command is told so by the
//     "clientPublish" capability in serverInfo;
//   - a malformed or refused command gets a status message (level 2) naming
//     the fault, and nothing is sent; at most 50 commands a second per
//     client. Each client is its own client for the deadman, and its
//     leaving counts as gone.
// Bounded per client: while a client's unsent bytes exceed
// clientBufferBytes its messages are skipped (counted), and a client that
// stays behind for stallMs is closed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "channels.h"
#include "core.h"

namespace roverd {

struct FoxgloveOptions {
  std::string address = "127.0.0.1";
  int port = 8765;                          // 0: any free one
  std::string token;                        // empty: none
  bool readOnly = false;
  bool openReads = false;                   // with a token: clients without it may watch
  std::vector<std::string> allowedOrigins;  // e.g. "https://app.foxglove.dev"
  int maxClients = 16;
  size_t clientBufferBytes = 1 << 20;
  int stallMs = 10000;
  SensorLayout layout;
};

struct FoxgloveCounts {
  unsigned long long connections = 0;  // clients taken
  unsigned long long refused = 0;      // handshakes refused
  unsigned long long frames = 0;       // message frames sent
  unsigned long long skipped = 0;      // message frames skipped for a client behind
  unsigned long long dropped = 0;      // clients closed for staying behind
  unsigned long long commands = 0;     // commands run (whatever the core answered)
  unsigned long long commandsRefused = 0;  // malformed, not allowed, or refused by the core
  unsigned long long queueDropped = 0; // channel messages lost because the server thread fell behind
  size_t peakBuffered = 0;             // most unsent bytes one client had
};

// The binary message frame's body: opcode 1, the subscription id (32 bits)
// and the time in nanoseconds (64 bits), both little-endian, then the data.
std::string messageDataFrame(uint32_t subscription, uint64_t timeNs, const std::string &data);

class FoxgloveServer {
 public:
  FoxgloveServer(CoreApi &core, FoxgloveOptions options);
  ~FoxgloveServer();
  FoxgloveServer(const FoxgloveServer &) = delete;
  FoxgloveServer &operator=(const FoxgloveServer &) = delete;

  // Binds the address; false with *error naming it and the reason.
  bool bind(std::string *error);
  // Serves on a thread of its own until stop().
  void start();
  void stop();
  int port() const;
  FoxgloveCounts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roverd
