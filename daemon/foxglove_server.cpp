// The Foxglove WebSocket server on websocketpp with standalone asio. One
// thread runs asio and owns every connection and client record; the core's
// listener only turns events into channel messages and hands them over
// through a bounded queue.
//
// websocketpp 0.8 does not compile as C++20, so this file alone is built as
// C++17 (daemon/foxglove.cmake); its header keeps websocketpp out of sight.
#include "foxglove_server.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "access.h"

namespace roverd {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using WsServer = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;

constexpr char kSubprotocol[] = "foxglove.websocket.v1";
constexpr char kCommandTopic[] = "/cmd";
// Beyond this onEvent() drops new messages and counts them, so a busy server thread neither holds
// up the core's listener nor lets the queue grow without end.
constexpr size_t kQueueLimit = 8192;     // channel messages waiting for the server thread
constexpr size_t kMaxIncoming = 1 << 20; // a client's largest message
// Both the refill rate of a client's command allowance and its ceiling, so a burst can be 50
// commands at most.
constexpr double kCommandsPerSecond = 50;

// Invalid UTF-8 is replaced instead of throwing. This matters for status texts that quote a
// client's input cut at 64 bytes, as the cut can fall inside a character.
std::string dumpJson(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Lowest byte first: 300 in 4 bytes is 2c 01 00 00.
void putLe(std::string *out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must have checked that in holds at + bytes characters. The cast to unsigned char
// keeps a byte of 0x80 or more from being sign-extended over the higher bits.
uint64_t getLe(const std::string &in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + static_cast<size_t>(i)])) << (8 * i);
  return v;
}

// Decodes as for a form query: "a%2Bb+c" gives "a+b c", so a token with a plus sign must be sent
// with %2B. A percent sign without two hex digits after it is kept as it is.
std::string percentDecoded(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The "token" parameter of a resource's query ("/?token=abc"), or empty.
std::string queryToken(const std::string &resource, bool *given) {
  *given = false;
  size_t q = resource.find('?');
  if (q == std::string::npos) return {};
  std::string query = resource.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    // The first token parameter decides and later ones are not read. Setting *given tells
    // "?token=", which is an empty token, from a query without one.
    if (pair.rfind("token=", 0) == 0) {
      *given = true;
      return percentDecoded(pair.substr(6));
    }
    start = end + 1;
  }
  return {};
}

// In the Foxglove protocol level 1 is a warning and 2 an error.
json status(int level, const std::string &message) {
  return {{"op", "status"}, {"level", level}, {"message", message}};
}

}  // namespace

// The binary frame the Foxglove protocol calls message data: opcode 1, the subscription id in 4
// bytes, the time in 8, then the payload, hence 13 bytes before data. The id is the receiving
// client's own, so the frame is built for each subscriber.
std::string messageDataFrame(uint32_t subscription, uint64_t timeNs, const std::string &data) {
  std::string frame;
  frame.reserve(13 + data.size());
  frame.push_back('\x01');
  putLe(&frame, subscription, 4);
  putLe(&frame, timeNs, 8);
  frame += data;
  return frame;
}

struct FoxgloveServer::Impl {
  struct Client {
    std::string id;             // the core's client name, for the deadman
    bool mayCommand = false;
    bool commanded = false;     // has sent a command: tell the core when it leaves
    // This map and byChannel mirror each other and must change together. Requests to unsubscribe
    // come by subscription id, while drain() looks up by channel.
    std::map<uint32_t, int> subscriptions;  // subscription id -> channel index
    std::map<int, uint32_t> byChannel;      // channel index -> subscription id
    std::map<uint32_t, std::string> published;  // client channel id -> topic
    // Meaningful only while behind is true.
    Clock::time_point behindSince{};
    bool behind = false;
    double tokens = kCommandsPerSecond;
    Clock::time_point lastCommand = Clock::now();
  };
  // One message on its way to the clients. channel is an index into channels and last; the id
  // clients see is one higher.
  struct Pending {
    int channel;
    uint64_t timeNs;
    std::string data;
  };

  CoreApi &core;
  // Must stay declared before table: members are initialised in declaration order, and table is
  // built from o.layout.
  FoxgloveOptions o;
  ChannelTable table;  // used by the core's listener only (its calls are serialised)
  std::vector<Channel> channels;
  std::string advertise;
  WsServer srv;
  std::thread thread;
  int port = -1;
  // What core.subscribe() returned, kept for unsubscribe() in stop().
  int subscription = 0;
  // Whether this server takes commands at all; a client's mayCommand narrows it further.
  bool commandsPossible = false;
  unsigned long long nextClient = 0;
  std::map<Hdl, Client, std::owner_less<Hdl>> clients;  // server thread only
  // The last message of each channel (server thread only), handed to a
  // client as it subscribes: a camera that stands still, a line that stays
  // up and the transforms are sent once, and a client that comes later
  // would otherwise not see them until they change.
  std::vector<std::optional<Pending>> last;

  // Guards the queue between the core's thread, which fills it in onEvent(), and the server
  // thread, which empties it in drain().
  std::mutex queueMu;
  std::deque<Pending> queue;
  unsigned long long queueDropped = 0;  // under queueMu

  mutable std::mutex countsMu;
  FoxgloveCounts counts;

  Impl(CoreApi &c, FoxgloveOptions opts) : core(c), o(std::move(opts)), table(o.layout) {
    channels = table.channels();
    // One slot per channel, so a channel's index is valid here as well.
    last.resize(channels.size());
    json list = json::array();
    for (size_t i = 0; i < channels.size(); ++i) {
      const Channel &ch = channels[i];
      list.push_back({{"id", i + 1},
                      {"topic", ch.topic},
                      {"encoding", ch.encoding},
                      {"schemaName", ch.schemaName},
                      {"schema", ch.schema},
                      {"schemaEncoding", ch.schemaEncoding}});
    }
    // The channel list does not change after this, so it is turned into text once and the same
    // text is sent to every client that opens.
    advertise = dumpJson({{"op", "advertise"}, {"channels", std::move(list)}});
    commandsPossible = !o.readOnly && (!o.token.empty() || isLoopback(o.address));

    srv.clear_access_channels(websocketpp::log::alevel::all);
    srv.clear_error_channels(websocketpp::log::elevel::all);
    srv.set_max_message_size(kMaxIncoming);
    srv.set_open_handshake_timeout(5000);
    srv.set_close_handshake_timeout(1000);
    srv.set_validate_handler([this](Hdl h) { return validate(h); });
    srv.set_open_handler([this](Hdl h) { opened(h); });
    srv.set_close_handler([this](Hdl h) { closed(h); });
    // A handshake can fail after validate() has already added the client's record, and closed()
    // removes it then too. For a refused connection there is no record and closed() does nothing.
    srv.set_fail_handler([this](Hdl h) { closed(h); });
    srv.set_message_handler([this](Hdl h, WsServer::message_ptr m) { received(h, m); });
  }

  // f runs with countsMu held, so it must not call count() itself: the mutex is not recursive.
  template <typename F>
  void count(F f) {
    std::lock_guard<std::mutex> lock(countsMu);
    f(counts);
  }

  bool refuse(WsServer::connection_ptr con, websocketpp::http::status_code::value code,
              const std::string &why) {
    count([](FoxgloveCounts &c) { ++c.refused; });
    con->set_status(code);
    con->set_body(why + "\n");
    return false;
  }

  // The handshake: subprotocol, Host, Origin, token, room.
  bool validate(Hdl h) {
    WsServer::connection_ptr con = srv.get_con_from_hdl(h);
    using websocketpp::http::status_code::value;
    namespace sc = websocketpp::http::status_code;
    bool offered = false;
    for (const std::string &p : con->get_requested_subprotocols()) offered = offered || p == kSubprotocol;
    if (!offered) return refuse(con, sc::bad_request, std::string("the subprotocol ") + kSubprotocol + " is required");
    // On loopback without a token, only loopback Host names: a web page
    // elsewhere cannot reach the server through a DNS name rebound to
    // 127.0.0.1. Beyond loopback without a token the channels are open to
    // the network by choice (and no command is taken).
    std::string host = con->get_request_header("Host");
    if (o.token.empty() && isLoopback(o.address) && !isLoopback(hostName(host)))
      return refuse(con, sc::forbidden, "Host \"" + host.substr(0, 100) +
                                            "\" is not a loopback name: without a token roverd answers only localhost");
    std::string origin = con->get_request_header("Origin");
    if (!origin.empty() && origin != "http://" + host) {
      bool allowed = false;
      for (const std::string &a : o.allowedOrigins) allowed = allowed || a == origin;
      if (!allowed)
        return refuse(con, sc::forbidden, "Origin \"" + origin.substr(0, 100) +
                                              "\" is not allowed (roverd --foxglove-origin ORIGIN allows one)");
    }
    bool given = false;
    std::string token = queryToken(con->get_resource(), &given);
    std::string auth = con->get_request_header("Authorization");
    // The header is looked at only when the query has no token, so a wrong token in the URL is not
    // rescued by a right one in the header.
    if (!given && auth.rfind("Bearer ", 0) == 0) {
      given = true;
      token = auth.substr(7);
    }
    // A token that is sent has to be right even where none is needed. With open reads a wrong one
    // is refused, not taken as a wish to watch, and a server without a token refuses any.
    if (given && (o.token.empty() || !sameSecret(token, o.token)))
      return refuse(con, sc::unauthorized, o.token.empty() ? "no token is set" : "wrong token");
    // With a token, watching needs it too unless the operator opened reads;
    // even then a Host that is a DNS name (one a page elsewhere may have
    // rebound onto this address) is answered only with the token.
    if (!o.token.empty() && !given) {
      if (!o.openReads)
        return refuse(con, sc::unauthorized,
                      "missing token: ws://HOST:PORT/?token=<token> or Authorization: Bearer <token>");
      std::string name = hostName(host);
      if (!isLoopback(name) && !isAddressLiteral(name))
        return refuse(con, sc::forbidden, "Host \"" + host.substr(0, 100) +
                                              "\" is a name, not an address: roverd answers it only "
                                              "with the token (ws://HOST:PORT/?token=<token>)");
    }
    // Records are added below, before the handshake is complete, so connections still being opened
    // count towards the limit too.
    if (static_cast<int>(clients.size()) >= o.maxClients)
      return refuse(con, sc::service_unavailable, "too many clients");
    con->select_subprotocol(kSubprotocol);
    Client c;
    // With open reads a client may get this far without the token; it can watch but not command.
    c.mayCommand = commandsPossible && (o.token.empty() || given);
    // The counter keeps names distinct when an address and port are used again, so the core does
    // not take a new client for one that has left.
    c.id = "foxglove:" + con->get_remote_endpoint() + "#" + std::to_string(++nextClient);
    clients.emplace(h, std::move(c));
    return true;
  }

  // The overload with an error code does not throw. A failure, such as a connection already
  // closing, is dropped here, and the close handler cleans up the record.
  void sendText(Hdl h, const std::string &text) {
    websocketpp::lib::error_code ec;
    srv.send(h, text, websocketpp::frame::opcode::text, ec);
  }

  void sendStatus(Hdl h, int level, const std::string &message) { sendText(h, dumpJson(status(level, message))); }

  void opened(Hdl h) {
    auto it = clients.find(h);
    if (it == clients.end()) return;
    count([](FoxgloveCounts &c) { ++c.connections; });
    json caps = json::array();
    // Merely tells the client what to offer. It can still send commands, so clientAdvertise() and
    // binaryMessage() check mayCommand again.
    if (it->second.mayCommand) caps.push_back("clientPublish");
    json info = {{"op", "serverInfo"},
                 {"name", "roverd"},
                 {"capabilities", std::move(caps)},
                 {"supportedEncodings", {"json"}},
                 {"metadata", {{"readOnly", o.readOnly ? "true" : "false"}}},
                 {"sessionId", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count())}};
    sendText(h, dumpJson(info));
    sendText(h, advertise);
  }

  void closed(Hdl h) {
    auto it = clients.find(h);
    if (it == clients.end()) return;
    // Told before the erase, because the id lives in the record. Clients that only watched are not
    // reported.
    if (it->second.commanded) core.clientGone(it->second.id);
    clients.erase(it);
  }

  void received(Hdl h, WsServer::message_ptr m) {
    auto it = clients.find(h);
    if (it == clients.end()) return;
    if (m->get_opcode() == websocketpp::frame::opcode::text) textMessage(h, it->second, m->get_payload());
    else binaryMessage(h, it->second, m->get_payload());
  }

  void textMessage(Hdl h, Client &c, const std::string &text) {
    json msg = json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("op") || !msg["op"].is_string())
      return sendStatus(h, 2, "a text message must be a JSON object with a string \"op\"");
    std::string op = msg["op"].get<std::string>();
    if (op == "subscribe") return subscribe(h, c, msg);
    if (op == "unsubscribe") return unsubscribe(h, c, msg);
    if (op == "advertise") return clientAdvertise(h, c, msg);
    if (op == "unadvertise") return clientUnadvertise(h, c, msg);
    sendStatus(h, 2, "unsupported op \"" + op.substr(0, 64) + "\"");
  }

  // Accepts whole numbers from 0 to 4294967295. 1.0 is refused as a floating-point value, -1 and
  // 4294967296 as out of range, and *out is then left unchanged.
  static bool idOf(const json &v, uint32_t *out) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return false;
    uint64_t u = v.get<uint64_t>();
    if (u > 0xffffffffu) return false;
    *out = static_cast<uint32_t>(u);
    return true;
  }

  // Entries are judged one by one: a bad one gets a status message and the rest are still
  // subscribed.
  void subscribe(Hdl h, Client &c, const json &msg) {
    auto subs = msg.find("subscriptions");
    if (subs == msg.end() || !subs->is_array()) return sendStatus(h, 2, "subscribe needs \"subscriptions\": [{\"id\", \"channelId\"}]");
    for (const json &s : *subs) {
      uint32_t id = 0, channelId = 0;
      if (!s.is_object() || !s.contains("id") || !s.contains("channelId") || !idOf(s["id"], &id) ||
          !idOf(s["channelId"], &channelId)) {
        sendStatus(h, 2, "a subscription must be {\"id\", \"channelId\"} with ids 0 to 4294967295");
        continue;
      }
      // Channel ids start at 1, so 0 has to be refused before the subtraction below, which would
      // wrap around.
      if (channelId == 0 || channelId > channels.size()) {
        sendStatus(h, 2, "unknown channel " + std::to_string(channelId));
        continue;
      }
      int channel = static_cast<int>(channelId - 1);
      if (c.subscriptions.count(id) != 0) {
        sendStatus(h, 2, "subscription id " + std::to_string(id) + " is already in use");
        continue;
      }
      // One subscription per channel and client. Together with the check on the id this keeps the
      // two maps one to one; otherwise byChannel would forget the earlier subscription.
      if (c.byChannel.count(channel) != 0) {
        sendStatus(h, 2, "channel " + std::to_string(channelId) + " is already subscribed");
        continue;
      }
      c.subscriptions[id] = channel;
      c.byChannel[channel] = id;
      // No lock is needed: this runs on the server thread, as drain() does, which writes these
      // slots.
      const std::optional<Pending> &p = last[static_cast<size_t>(channel)];
      if (p) {
        std::string frame = messageDataFrame(id, p->timeNs, p->data);
        websocketpp::lib::error_code ec;
        srv.send(h, frame.data(), frame.size(), websocketpp::frame::opcode::binary, ec);
        if (!ec) count([](FoxgloveCounts &k) { ++k.frames; });
      }
    }
  }

  void unsubscribe(Hdl h, Client &c, const json &msg) {
    auto ids = msg.find("subscriptionIds");
    if (ids == msg.end() || !ids->is_array()) return sendStatus(h, 2, "unsubscribe needs \"subscriptionIds\": [...]");
    for (const json &v : *ids) {
      uint32_t id = 0;
      // A value that is not an id takes the same path as an unknown id: a warning, and on to the
      // next.
      auto s = idOf(v, &id) ? c.subscriptions.find(id) : c.subscriptions.end();
      if (s == c.subscriptions.end()) {
        sendStatus(h, 1, "no subscription " + v.dump());
        continue;
      }
      // Erased in this order because s->second is read from the entry that the next line frees.
      c.byChannel.erase(s->second);
      c.subscriptions.erase(s);
    }
  }

  // Asked only when mayCommand is false. Once read-only mode and a missing token on an open
  // address are ruled out, what remains is a client that came in without the token.
  std::string whyNoCommands() const {
    if (o.readOnly) return "roverd is read-only: no commands are taken";
    if (!commandsPossible) return "roverd listens beyond loopback without a token: no commands are taken";
    return "commands need the token (ws://HOST:PORT/?token=...)";
  }

  void clientAdvertise(Hdl h, Client &c, const json &msg) {
    if (!c.mayCommand) return sendStatus(h, 2, whyNoCommands());
    auto list = msg.find("channels");
    if (list == msg.end() || !list->is_array()) return sendStatus(h, 2, "advertise needs \"channels\": [...]");
    for (const json &ch : *list) {
      uint32_t id = 0;
      if (!ch.is_object() || !ch.contains("id") || !idOf(ch["id"], &id) || !ch.contains("topic") ||
          !ch["topic"].is_string() || !ch.contains("encoding") || !ch["encoding"].is_string()) {
        sendStatus(h, 2, "a client channel must be {\"id\", \"topic\", \"encoding\", \"schemaName\"}");
        continue;
      }
      std::string topic = ch["topic"].get<std::string>();
      if (topic != kCommandTopic) {
        sendStatus(h, 2, "roverd takes commands on \"/cmd\" only, not on \"" + topic.substr(0, 64) + "\"");
        continue;
      }
      if (ch["encoding"] != "json") {
        sendStatus(h, 2, "commands on /cmd are JSON: the encoding must be \"json\"");
        continue;
      }
      // Only /cmd gets this far, so binaryMessage() need not look at the topic again. Advertising
      // an id twice simply overwrites the entry.
      c.published[id] = topic;
    }
  }

  void clientUnadvertise(Hdl h, Client &c, const json &msg) {
    auto ids = msg.find("channelIds");
    if (ids == msg.end() || !ids->is_array()) return sendStatus(h, 2, "unadvertise needs \"channelIds\": [...]");
    for (const json &v : *ids) {
      uint32_t id = 0;
      if (idOf(v, &id)) c.published.erase(id);
    }
  }

  void refuseCommand(Hdl h, const std::string &why) {
    count([](FoxgloveCounts &k) { ++k.commandsRefused; });
    sendStatus(h, 2, why);
  }

  // Client message data: opcode 1, the client channel id (32 bits LE), the
  // command JSON.
  void binaryMessage(Hdl h, Client &c, const std::string &data) {
    // Five bytes are the opcode and the channel id. getLe() below relies on this check.
    if (data.size() < 5 || data[0] != '\x01')
      return refuseCommand(h, "a binary message must be client message data: opcode 1, channel id, data");
    if (!c.mayCommand) return refuseCommand(h, whyNoCommands());
    uint32_t channel = static_cast<uint32_t>(getLe(data, 1, 4));
    if (c.published.count(channel) == 0)
      return refuseCommand(h, "client channel " + std::to_string(channel) + " was not advertised");
    Clock::time_point t = Clock::now();
    double elapsed = std::chrono::duration<double>(t - c.lastCommand).count();
    c.lastCommand = t;
    // The allowance grows by 50 a second up to 50. With 0.2 left, a command 10 ms later finds 0.7
    // and is refused; another 10 ms on it finds 1.2, passes and leaves 0.2. The clock moves on for
    // refused commands too, but what they earned stays in tokens.
    c.tokens = std::min(kCommandsPerSecond, c.tokens + elapsed * kCommandsPerSecond);
    if (c.tokens < 1) return refuseCommand(h, "more than 50 commands a second: refused");
    c.tokens -= 1;
    json command = json::parse(data.begin() + 5, data.end(), nullptr, false);
    if (command.is_discarded()) return refuseCommand(h, "a command must be JSON");
    // Set before the core sees the command and not taken back, so closed() reports the client even
    // if the core refuses it.
    c.commanded = true;
    // Runs on the server thread, so no frames go out to any client until it returns.
    CommandResult r = core.run(command, c.id, 0);
    count([](FoxgloveCounts &k) { ++k.commands; });
    // A command the core refuses counts in both commands and commandsRefused; one turned away
    // earlier counts in commandsRefused alone.
    if (r.status != 200) {
      std::string why = r.body.is_object() && r.body.contains("error") && r.body["error"].is_string()
                            ? r.body["error"].get<std::string>()
                            : dumpJson(r.body);
      refuseCommand(h, "command refused (" + std::to_string(r.status) + "): " + why);
    }
  }

  // On the core's thread: the event as channel messages, queued for the
  // server thread.
  void onEvent(const std::string &topic, const json &event) {
    std::vector<ChannelMessage> out;
    uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    uint64_t t = eventTimeNs(event, now);
    table.messagesFor(topic, event, t, &out);
    if (out.empty()) return;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(queueMu);
      // A queue that is not empty already has a drain() on its way, so one post is enough for many
      // events. drain() empties it under the same mutex, and the next event then finds it empty
      // and posts again.
      wake = queue.empty();
      for (ChannelMessage &m : out) {
        if (queue.size() >= kQueueLimit) {
          ++queueDropped;
          continue;
        }
        queue.push_back({m.channel, t, std::move(m.data)});
      }
    }
    if (wake) asio::post(srv.get_io_service(), [this] { drain(); });
  }

  // On the server thread: every queued message to its subscribers.
  void drain() {
    std::deque<Pending> batch;
    {
      std::lock_guard<std::mutex> lock(queueMu);
      // Takes the whole queue at once, so the core's listener is not kept waiting while frames are
      // sent.
      batch.swap(queue);
    }
    Clock::time_point t = Clock::now();
    std::vector<Hdl> stalled;
    unsigned long long sent = 0, skipped = 0;
    size_t peak = 0;
    for (const Pending &p : batch) {
      // Kept even when nobody is subscribed, for clients that come later.
      last[static_cast<size_t>(p.channel)] = p;
      for (auto &[h, c] : clients) {
        auto sub = c.byChannel.find(p.channel);
        if (sub == c.byChannel.end()) continue;
        websocketpp::lib::error_code ec;
        WsServer::connection_ptr con = srv.get_con_from_hdl(h, ec);
        // A record exists from validate() on and until the close handler runs, so some clients
        // here are not open yet or are already closing.
        if (ec || con->get_state() != websocketpp::session::state::open) continue;
        size_t buffered = con->get_buffered_amount();
        peak = std::max(peak, buffered);
        // A slow client loses this frame instead of having it buffered. If stallMs were 2000, a
        // client first over the limit at 10.0 s would be marked for closing by the first message
        // for it after 12.0 s, unless a frame got through in between.
        if (buffered > o.clientBufferBytes) {
          ++skipped;
          if (!c.behind) {
            c.behind = true;
            c.behindSince = t;
          } else if (t - c.behindSince > std::chrono::milliseconds(o.stallMs)) {
            stalled.push_back(h);
          }
          continue;
        }
        c.behind = false;
        std::string frame = messageDataFrame(sub->second, p.timeNs, p.data);
        con->send(frame.data(), frame.size(), websocketpp::frame::opcode::binary);
        ++sent;
      }
    }
    for (const Hdl &h : stalled) {
      websocketpp::lib::error_code ec;
      auto it = clients.find(h);
      // A client with several channels can be listed more than once. Clearing behind the first
      // time makes later entries skip it, so it is counted and closed once.
      if (it == clients.end() || !it->second.behind) continue;
      it->second.behind = false;
      count([](FoxgloveCounts &k) { ++k.dropped; });
      srv.close(h, websocketpp::close::status::policy_violation, "too far behind", ec);
    }
    count([&](FoxgloveCounts &k) {
      k.frames += sent;
      k.skipped += skipped;
      k.peakBuffered = std::max(k.peakBuffered, peak);
    });
  }

  // Must run on the server thread, which owns clients. With listening ended and each open client
  // told to close, the loop runs out of work and run() returns; the close handshake timeout bounds
  // the wait for a client that does not answer.
  void shutDown() {
    websocketpp::lib::error_code ec;
    srv.stop_listening(ec);
    for (auto &[h, c] : clients) srv.close(h, websocketpp::close::status::going_away, "roverd is stopping", ec);
  }
};

FoxgloveServer::FoxgloveServer(CoreApi &core, FoxgloveOptions options)
    : impl_(std::make_unique<Impl>(core, std::move(options))) {}

// A std::thread still joinable when destroyed ends the process, so the thread is joined before
// impl_ goes.
FoxgloveServer::~FoxgloveServer() { stop(); }

bool FoxgloveServer::bind(std::string *error) {
  Impl &i = *impl_;
  std::string where = "--foxglove " + i.o.address + ":" + std::to_string(i.o.port);
  websocketpp::lib::error_code ec;
  // Comes first, as the listening calls below need the asio loop this creates.
  i.srv.init_asio(ec);
  if (ec) {
    *error = where + ": " + ec.message();
    return false;
  }
  i.srv.set_reuse_addr(true);
  asio::error_code aec;
  // make_address() reads numeric addresses and resolves no names, so localhost is translated by
  // hand.
  asio::ip::address a = asio::ip::make_address(i.o.address == "localhost" ? "127.0.0.1" : i.o.address, aec);
  if (aec) {
    *error = where + ": not an IP address";
    return false;
  }
  i.srv.listen(asio::ip::tcp::endpoint(a, static_cast<unsigned short>(i.o.port)), ec);
  if (ec) {
    *error = where + ": " + ec.message();
    return false;
  }
  // Asked of the socket, because with port 0 the system has chosen one.
  i.port = i.srv.get_local_endpoint(aec).port();
  // Sets up accepting; handshakes are handled once start() runs the loop.
  i.srv.start_accept(ec);
  if (ec) {
    *error = where + ": " + ec.message();
    return false;
  }
  return true;
}

void FoxgloveServer::start() {
  Impl &i = *impl_;
  // Where the camera stands and how the lines are, published before this
  // server listened and perhaps not again for a long time, as those
  // channels' last messages. Taken before the core's events come, so that
  // the table is never used from two threads.
  json st = i.core.state();
  if (st.contains("camera") && st["camera"].is_object()) i.onEvent("camera/position", st["camera"]);
  if (st.contains("lines") && st["lines"].is_object()) {
    for (const auto &[name, value] : st["lines"].items()) {
      // A line with no state yet has nothing to show, so its channel gets no first message.
      if (!value.is_object() || !value.contains("state") || value["state"] == "") continue;
      json event = value;
      event["line"] = name;
      i.onEvent("line/" + name, event);
    }
  }
  i.subscription = i.core.subscribe([&i](const std::string &topic, const json &event) { i.onEvent(topic, event); });
  // The messages queued above posted a drain() that has waited in the asio loop; it runs as soon
  // as run() begins.
  i.thread = std::thread([&i] { i.srv.run(); });
}

void FoxgloveServer::stop() {
  Impl &i = *impl_;
  // True when start() never ran or stop() already has, so a second call, such as the destructor's
  // after an explicit stop, does nothing.
  if (!i.thread.joinable()) return;
  // Events are cut off before the loop ends, as the listener holds a reference to Impl and posts
  // to its loop.
  i.core.unsubscribe(i.subscription);
  asio::post(i.srv.get_io_service(), [&i] { i.shutDown(); });
  i.thread.join();
}

int FoxgloveServer::port() const { return impl_->port; }

// The two mutexes are taken one after the other, not together, so queueDropped may be slightly
// newer than the rest while the server runs.
FoxgloveCounts FoxgloveServer::counts() const {
  FoxgloveCounts c;
  {
    std::lock_guard<std::mutex> lock(impl_->countsMu);
    c = impl_->counts;
  }
  std::lock_guard<std::mutex> lock(impl_->queueMu);
  c.queueDropped = impl_->queueDropped;
  return c;
}

}  // namespace roverd
