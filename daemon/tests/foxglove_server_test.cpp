// The Foxglove server on a stand-in core, through a client written from the
// WebSocket wire rules: the handshake and its refusals, serverInfo then
// advertise, message frames byte for byte (with both extended lengths),
// who may command and the status for every refusal, the deadman's "gone",
// and the bound on a client that stops reading.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "channels.h"
#include "fake_core.h"
#include "foxglove_server.h"
#include "ws_test_client.h"

namespace {

using nlohmann::json;
using roverd::FoxgloveOptions;
using roverd::FoxgloveServer;
using roverd::testing::WsTestClient;
using Frame = WsTestClient::Frame;

// The server refuses a handshake that does not offer this subprotocol, so the tests that expect to
// get in send it.
constexpr char kProtocol[] = "Sec-WebSocket-Protocol: foxglove.websocket.v1";

// A server running on the fake core for one test. The core is declared first and therefore
// destroyed last, and the destructor stops the server before either goes, so the server does not
// outlive the core it refers to.
struct Served {
  mqtttest::FakeCore core;
  std::unique_ptr<FoxgloveServer> server;
  explicit Served(FoxgloveOptions o = {}) {
    // Port 0 lets the system choose a free port, whatever the caller's options say; port() tells
    // which one it was.
    o.port = 0;
    server = std::make_unique<FoxgloveServer>(core, o);
    std::string error;
    EXPECT_TRUE(server->bind(&error)) << error;
    server->start();
  }
  ~Served() { server->stop(); }
  int port() const { return server->port(); }
};

// A channel's id on the wire is its index in the table plus one. A default table made here has the
// same order as the server's, so the ids agree.
int channelId(const std::string &topic) {
  roverd::ChannelTable t;
  return t.find(topic) + 1;
}

// Connects and reads serverInfo and advertise; returns serverInfo.
json join(WsTestClient &c, int port, const std::string &resource = "/", std::vector<std::string> headers = {}) {
  // headers is a copy, so adding the subprotocol leaves the caller's list as it was.
  headers.push_back(kProtocol);
  std::string response;
  EXPECT_TRUE(c.open(port, resource, headers, &response));
  EXPECT_EQ(response.rfind("HTTP/1.1 101", 0), 0u) << response;
  Frame info, ad;
  // Both opening messages are read here, so the next data frame a test reads is an answer to
  // something it did itself.
  EXPECT_TRUE(c.readData(&info));
  EXPECT_TRUE(c.readData(&ad));
  EXPECT_EQ(json::parse(ad.payload, nullptr, false).value("op", ""), "advertise");
  return json::parse(info.payload, nullptr, false);
}

// The low byte comes first, as the Foxglove binary messages want it: le(5, 4) is 05 00 00 00.
std::string le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Builds the header expected of an unmasked server frame. Unlike le(), its lengths put the high
// byte first: 300 gives 7e 01 2c, and 70000 gives 7f and then eight bytes ending in 01 11 70.
std::string header(uint8_t first, size_t n) {
  std::string h(1, static_cast<char>(first));
  if (n < 126) return h + static_cast<char>(n);
  if (n < 65536) return h + '\x7e' + static_cast<char>(n >> 8) + static_cast<char>(n & 0xff);
  h += '\x7f';
  for (int i = 7; i >= 0; --i) h += static_cast<char>((n >> (8 * i)) & 0xff);
  return h;
}

TEST(FoxgloveServer, HandshakeThenServerInfoThenAdvertise) {
  Served s;
  WsTestClient c;
  std::string response;
  ASSERT_TRUE(c.open(s.port(), "/", {kProtocol}, &response));
  EXPECT_EQ(response.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << response;
  // The accept value is computed from the key the client sends, so this fixed text holds as long
  // as the test client sends the same key each time.
  EXPECT_NE(response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  EXPECT_NE(response.find("Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n"), std::string::npos);

  Frame info, ad;
  ASSERT_TRUE(c.readData(&info));
  // 0x81 is a complete text frame. Comparing the whole header also shows that the server does not
  // mask what it sends.
  EXPECT_EQ(info.header, header(0x81, info.payload.size()));
  json i = json::parse(info.payload);
  EXPECT_TRUE(i["sessionId"].is_string());
  // Just the type of sessionId is checked; with it removed, the rest can be compared as one exact
  // text, the keys being in alphabetical order.
  i.erase("sessionId");
  EXPECT_EQ(i.dump(), R"({"capabilities":["clientPublish"],"metadata":{"readOnly":"false"},"name":"roverd",)"
                      R"("op":"serverInfo","supportedEncodings":["json"]})");

  ASSERT_TRUE(c.readData(&ad));
  EXPECT_EQ(ad.header, header(0x81, ad.payload.size()));
  json a = json::parse(ad.payload);
  roverd::ChannelTable t;
  // An ASSERT, because the loop below indexes both lists by the same k.
  ASSERT_EQ(a["channels"].size(), t.channels().size());
  for (size_t k = 0; k < t.channels().size(); ++k) {
    const roverd::Channel &ch = t.channels()[k];
    // The schema travels as a string holding JSON, not as a nested object, and the ids start at 1.
    EXPECT_EQ(a["channels"][k].dump(),
              json({{"id", k + 1}, {"topic", ch.topic}, {"encoding", "json"}, {"schemaName", ch.schemaName},
                    {"schema", ch.schema}, {"schemaEncoding", "jsonschema"}})
                  .dump());
  }
}

TEST(FoxgloveServer, RefusesHandshakesItMustNotTake) {
  struct Case {
    const char *what;
    std::vector<std::string> headers;
    std::string resource;
    const char *status;
  };
  FoxgloveOptions o;
  o.allowedOrigins = {"https://viewer.example"};
  // With room for one client, the three accepted cases below also need the place of the client
  // before them to be free again, as each client lasts for one turn of the loop.
  o.maxClients = 1;
  Served s(o);
  // The server's own origin includes the port, which is known only once the server is bound.
  std::string self = "http://127.0.0.1:" + std::to_string(s.port());
  std::vector<Case> cases = {
      {"no subprotocol", {}, "/", "HTTP/1.1 400"},
      {"another subprotocol", {"Sec-WebSocket-Protocol: other.v1"}, "/", "HTTP/1.1 400"},
      {"a Host beyond loopback without a token", {kProtocol, "Host: robot.example:8765"}, "/", "HTTP/1.1 403"},
      {"a foreign Origin", {kProtocol, "Origin: http://evil.example"}, "/", "HTTP/1.1 403"},
      {"a token when none is set", {kProtocol}, "/?token=x", "HTTP/1.1 401"},
      {"the page's own Origin", {kProtocol, "Origin: " + self}, "/", "HTTP/1.1 101"},
      {"an allowed Origin", {kProtocol, "Origin: https://viewer.example"}, "/", "HTTP/1.1 101"},
      {"no Origin (a program)", {kProtocol}, "/", "HTTP/1.1 101"},
  };
  for (const Case &k : cases) {
    WsTestClient c;
    std::string response;
    ASSERT_TRUE(c.open(s.port(), k.resource, k.headers, &response)) << k.what;
    // rfind with position 0 looks at the start of the text alone, so this compares the status
    // without the reason phrase behind it.
    EXPECT_EQ(response.rfind(k.status, 0), 0u) << k.what << ": " << response;
  }
  // One client at a time here: the second is told to come back later.
  WsTestClient first, second;
  // join() returns after the first client has its opening messages, so its place is taken by the
  // time the second one connects.
  join(first, s.port());
  std::string response;
  ASSERT_TRUE(second.open(s.port(), "/", {kProtocol}, &response));
  EXPECT_EQ(response.rfind("HTTP/1.1 503", 0), 0u) << response;
}

TEST(FoxgloveServer, MessageFramesCarryTheSubscriptionIdAndTimeByteForByte) {
  Served s;
  WsTestClient c;
  join(c, s.port());
  int stats = channelId("/stats"), deadman = channelId("/deadman");
  // The top bit of 0xdeadbeef is set, so an id handled as a signed number would show. The client
  // chooses the id; frames carry it back in place of the channel's id.
  ASSERT_TRUE(c.sendText(json({{"op", "subscribe"},
                               {"subscriptions", {{{"id", 0xdeadbeefu}, {"channelId", stats}},
                                                  {{"id", 3}, {"channelId", deadman}}}}})
                             .dump()));
  // Subscriptions take effect in order with what follows on the connection;
  // a bad op answered with a status tells when they have.
  ASSERT_TRUE(c.sendText(R"({"op":"sync"})"));
  Frame f;
  ASSERT_TRUE(c.readData(&f));
  // 0x81 marks the status text, which comes before any data frame, so both subscriptions are in
  // force from here on.
  ASSERT_EQ(f.first, 0x81);

  // Lengths below 126, up to 64 KiB (16-bit) and past it (64-bit).
  for (size_t size : {10u, 300u, 70000u}) {
    // With the rest of the JSON and the 13 bytes ahead of it, the payloads are 53, 343 and 70043
    // bytes long, one for each form of the frame length.
    json event = {{"time", 1700000000.5}, {"pad", std::string(size, 'x')}};
    s.core.emit("stats", event);
    std::string data = event.dump();
    // The payload is the opcode 1, the subscription id in four bytes, the time in nanoseconds in
    // eight, and then the event's JSON. 0x82 in the header below is a complete binary frame.
    std::string body = std::string(1, '\x01') + le(0xdeadbeefu, 4) + le(1700000000500000000ull, 8) + data;
    ASSERT_TRUE(c.readData(&f));
    EXPECT_EQ(f.header, header(0x82, body.size())) << size;
    EXPECT_EQ(f.payload, body) << size;
    // messageDataFrame() builds the payload alone; the WebSocket header is added elsewhere.
    EXPECT_EQ(roverd::messageDataFrame(0xdeadbeefu, 1700000000500000000ull, data), body);
  }

  // After unsubscribing /stats, the next frame is the deadman's.
  ASSERT_TRUE(c.sendText(R"({"op":"unsubscribe","subscriptionIds":[3735928559]})"));
  // The id 3735928559 above is 0xdeadbeef in decimal. The second sync shows when the unsubscribe
  // has been handled.
  ASSERT_TRUE(c.sendText(R"({"op":"sync"})"));
  ASSERT_TRUE(c.readData(&f));
  ASSERT_EQ(f.first, 0x81);
  // The stats event goes first on purpose: were the subscription still there, its frame would
  // arrive before the deadman's and the one read below would get it.
  s.core.emit("stats", {{"time", 1.0}});
  s.core.emit("deadman", {{"time", 2.0}, {"client", "x"}});
  ASSERT_TRUE(c.readData(&f));
  EXPECT_EQ(f.payload, std::string(1, '\x01') + le(3, 4) + le(2000000000, 8) + R"({"client":"x","time":2.0})");
}

// A client that subscribes after a channel's last message gets that message
// at once (a camera standing still sends its position once), under its own
// subscription id and the message's own time; then what follows.
TEST(FoxgloveServer, ALateSubscriberGetsEachChannelsLastMessageAtOnce) {
  Served s;
  WsTestClient early;
  join(early, s.port());
  int deadman = channelId("/deadman");
  ASSERT_TRUE(early.sendText(
      json({{"op", "subscribe"}, {"subscriptions", {{{"id", 1}, {"channelId", deadman}}}}}).dump()));
  ASSERT_TRUE(early.sendText(R"({"op":"sync"})"));
  Frame f;
  ASSERT_TRUE(early.readData(&f));
  ASSERT_EQ(f.first, 0x81);
  s.core.emit("deadman", {{"time", 1.0}, {"client", "a"}});
  s.core.emit("deadman", {{"time", 2.0}, {"client", "b"}});
  // The early client has both: the server has taken them.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(early.readData(&f));

  WsTestClient late;
  join(late, s.port());
  ASSERT_TRUE(late.sendText(
      json({{"op", "subscribe"}, {"subscriptions", {{{"id", 7}, {"channelId", deadman}}}}}).dump()));
  // No sync is sent here, and the first thing to arrive must be the kept message. It is the last
  // one alone, "b" and not "a", with its own time of 2 seconds.
  ASSERT_TRUE(late.readData(&f));
  EXPECT_EQ(f.payload, std::string(1, '\x01') + le(7, 4) + le(2000000000, 8) + R"({"client":"b","time":2.0})");
  s.core.emit("deadman", {{"time", 3.0}, {"client", "c"}});
  ASSERT_TRUE(late.readData(&f));
  EXPECT_EQ(f.payload, std::string(1, '\x01') + le(7, 4) + le(3000000000, 8) + R"({"client":"c","time":3.0})");
}

// What the robot stood at before the server listened (the camera, the
// lines) is each channel's last message from the start.
TEST(FoxgloveServer, TheCameraAndLinesAsTheyStoodAtTheStartAreEachChannelsLast) {
  Served s;
  WsTestClient c;
  join(c, s.port());
  // The test emits no event: both messages come from what the fake core reports as its present
  // state.
  ASSERT_TRUE(c.sendText(json({{"op", "subscribe"},
                               {"subscriptions", {{{"id", 4}, {"channelId", channelId("/camera/position")}},
                                                  {{"id", 5}, {"channelId", channelId("/line/controller")}}}}})
                             .dump()));
  // Filed by subscription id, because the order in which the two frames arrive is not part of what
  // is tested.
  std::map<uint32_t, json> got;
  for (int i = 0; i < 2; ++i) {
    Frame f;
    ASSERT_TRUE(c.readData(&f));
    ASSERT_EQ(f.first, 0x82);
    // More than 13 bytes means that there is JSON behind the opcode, id and time, which substr(13)
    // below relies on.
    ASSERT_GT(f.payload.size(), 13u);
    uint32_t sub = 0;
    // The id is stored low byte first in bytes 1 to 4, so reading from byte 4 down builds it from
    // the top. The cast to uint8_t keeps a byte above 0x7f from being sign-extended.
    for (int b = 4; b >= 1; --b)
      sub = (sub << 8) | static_cast<uint32_t>(static_cast<uint8_t>(f.payload[static_cast<size_t>(b)]));
    got[sub] = json::parse(f.payload.substr(13));
  }
  EXPECT_EQ(got[4]["pan"], 100) << got[4];
  EXPECT_EQ(got[4]["tilt"], -20) << got[4];
  EXPECT_EQ(got[5]["state"], "up") << got[5];
  EXPECT_EQ(got[5]["line"], "controller") << got[5];
}

TEST(FoxgloveServer, SubscriptionFaultsGetStatusMessages) {
  Served s;
  WsTestClient c;
  join(c, s.port());
  int stats = channelId("/stats");
  // The cases share one connection and their order matters. In the one that uses id 1 twice, the
  // first entry is accepted and the second refused, which leaves stats subscribed; that is why the
  // next case, with the unused id 2, is refused for its channel.
  struct Case {
    std::string send;
    std::string status;
  } cases[] = {
      {"not json", "a text message must be a JSON object with a string \"op\""},
      {R"({"op":"fly"})", "unsupported op \"fly\""},
      {R"({"op":"subscribe"})", "subscribe needs \"subscriptions\": [{\"id\", \"channelId\"}]"},
      {R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":9999}]})", "unknown channel 9999"},
      {R"({"op":"subscribe","subscriptions":[{"id":-1,"channelId":1}]})",
       "a subscription must be {\"id\", \"channelId\"} with ids 0 to 4294967295"},
      {R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":)" + std::to_string(stats) + "},{\"id\":1,\"channelId\":1}]}",
       "subscription id 1 is already in use"},
      {R"({"op":"subscribe","subscriptions":[{"id":2,"channelId":)" + std::to_string(stats) + "}]}",
       "channel " + std::to_string(stats) + " is already subscribed"},
      {R"({"op":"unsubscribe","subscriptionIds":[77]})", "no subscription 77"},
  };
  for (const Case &k : cases) {
    ASSERT_TRUE(c.sendText(k.send));
    Frame f;
    // A case brings a single status, so one read for each send keeps questions and answers in
    // step.
    ASSERT_TRUE(c.readData(&f)) << k.send;
    json st = json::parse(f.payload);
    EXPECT_EQ(st["op"], "status");
    EXPECT_EQ(st["message"], k.status) << k.send;
  }
}

// Who may watch, by whether a token is set and reads are open and what the
// client shows: the handshake's exact answer.
TEST(FoxgloveServer, WatchingNeedsTheTokenUnlessReadsAreOpen) {
  const std::string missing = "missing token: ws://HOST:PORT/?token=<token> or Authorization: Bearer <token>\n";
  const std::string named = "Host \"robot.example:8765\" is a name, not an address: roverd answers it only "
                            "with the token (ws://HOST:PORT/?token=<token>)\n";
  const std::string wrong = "wrong token\n";
  struct Want {
    const char *status;
    std::string body;  // of a refusal
  };
  const Want taken = {"HTTP/1.1 101 Switching Protocols", ""};
  const Want refusedMissing = {"HTTP/1.1 401 Unauthorized", missing};
  const Want refusedWrong = {"HTTP/1.1 401 Unauthorized", wrong};
  const Want refusedNamed = {"HTTP/1.1 403 Forbidden", named};
  struct Case {
    const char *what;
    std::string resource;
    std::vector<std::string> headers;
    // The two outcomes are indexed by open, the loop variable below.
    Want want[2];  // a token set; a token set and open reads
  };
  // A wrong token is refused even where a client showing none would be let in. For a named Host
  // without a token the order of the checks shows: with closed reads the missing token is answered
  // first, with 401; with open reads that check passes and the name is refused with 403.
  const Case cases[] = {
      {"no token shown", "/", {}, {refusedMissing, taken}},
      {"the token in the URL", "/?token=s3cret", {}, {taken, taken}},
      {"the token as a bearer header", "/", {"Authorization: Bearer s3cret"}, {taken, taken}},
      {"a wrong token in the URL", "/?token=s3cre", {}, {refusedWrong, refusedWrong}},
      {"a wrong bearer header", "/", {"Authorization: Bearer nope"}, {refusedWrong, refusedWrong}},
      {"a named Host, no token", "/", {"Host: robot.example:8765"}, {refusedMissing, refusedNamed}},
      {"a named Host with the token", "/?token=s3cret", {"Host: robot.example:8765"}, {taken, taken}},
      {"an address Host, no token", "/", {"Host: 192.168.1.5:8765"}, {refusedMissing, taken}},
  };
  for (int open = 0; open < 2; ++open) {
    FoxgloveOptions o;
    o.address = "0.0.0.0";
    o.token = "s3cret";
    o.openReads = open == 1;
    Served s(o);
    for (const Case &k : cases) {
      const Want &want = k.want[open];
      std::vector<std::string> headers = k.headers;
      headers.push_back(kProtocol);
      WsTestClient c;
      std::string response, body;
      ASSERT_TRUE(c.open(s.port(), k.resource, headers, &response)) << k.what;
      // The whole status line is compared here, reason phrase included.
      EXPECT_EQ(response.substr(0, response.find("\r\n")), want.status) << open << " " << k.what;
      // A client that was taken has no refusal body to read.
      if (want.body.empty()) continue;
      ASSERT_TRUE(c.refusalBody(response, &body)) << open << " " << k.what << ": " << response;
      EXPECT_EQ(body, want.body) << open << " " << k.what;
    }
  }
  // Without a token nothing changes: a client on loopback is taken as it is.
  Served none;
  WsTestClient c;
  std::string response;
  ASSERT_TRUE(c.open(none.port(), "/", {kProtocol}, &response));
  EXPECT_EQ(response.rfind("HTTP/1.1 101", 0), 0u) << response;
}

// Who may command, by the daemon's settings and what the client shows.
TEST(FoxgloveServer, CommandsOnlyFromClientsThatMay) {
  struct Case {
    const char *what;
    bool readOnly;
    std::string address;
    std::string token;
    std::string resource;
    std::vector<std::string> headers;
    bool commands;
    const char *status;  // the refusal when !commands
    // Defaults to false so that the cases that do not need open reads can leave it out.
    bool openReads = false;
  } cases[] = {
      {"loopback, no token", false, "127.0.0.1", "", "/", {}, true, nullptr},
      {"read-only", true, "127.0.0.1", "", "/", {}, false, "roverd is read-only: no commands are taken"},
      {"beyond loopback without a token", false, "0.0.0.0", "", "/", {"Host: robot.example:8765"}, false,
       "roverd listens beyond loopback without a token: no commands are taken"},
      {"token in the URL", false, "127.0.0.1", "s3cret", "/?x=1&token=s3cret", {}, true, nullptr},
      {"token percent-encoded", false, "127.0.0.1", "a b&c", "/?token=a%20b%26c", {}, true, nullptr},
      {"token as a bearer header", false, "127.0.0.1", "s3cret", "/", {"Authorization: Bearer s3cret"}, true,
       nullptr},
      {"token set, none shown, open reads", false, "127.0.0.1", "s3cret", "/", {}, false,
       "commands need the token (ws://HOST:PORT/?token=...)", true},
      {"token, read-only", true, "127.0.0.1", "s3cret", "/?token=s3cret", {}, false,
       "roverd is read-only: no commands are taken"},
  };
  for (const Case &k : cases) {
    FoxgloveOptions o;
    o.readOnly = k.readOnly;
    o.address = k.address;
    o.token = k.token;
    o.openReads = k.openReads;
    Served s(o);
    WsTestClient c;
    json info = join(c, s.port(), k.resource, k.headers);
    // The capability is offered just to clients that may command, so a viewer learns from
    // serverInfo whether publishing will work, before it tries.
    bool offered = info["capabilities"] == json::array({"clientPublish"});
    EXPECT_EQ(offered, k.commands) << k.what;
    // The id 5 is the client's own choice and is separate from the ids the server gave its
    // channels.
    ASSERT_TRUE(c.sendText(R"({"op":"advertise","channels":[{"id":5,"topic":"/cmd","encoding":"json","schemaName":"c"}]})"));
    json cmd = {{"beacon", "f"}};
    // What a client sends has no time in it: 01, then 05 00 00 00, then the JSON straight after.
    ASSERT_TRUE(c.sendBinary(std::string(1, '\x01') + le(5, 4) + cmd.dump()));
    if (k.commands) {
      // The command is run by the server and not by this thread, so its arrival has to be waited
      // for.
      ASSERT_TRUE(s.core.waitRuns(1, 10000)) << k.what;
      std::vector<mqtttest::FakeCore::Run> runs = s.core.runs();
      EXPECT_EQ(runs[0].command, cmd);
      EXPECT_EQ(runs[0].client.rfind("foxglove:", 0), 0u) << runs[0].client;
      // The server asks the core not to wait for the robot's reply.
      EXPECT_EQ(runs[0].waitMs, 0);
      // Gone when it leaves: the deadman fires at once for a driving client.
      c.close();
      // The name must be the one the command was run under; under another name the deadman would
      // not find the driver that left.
      EXPECT_TRUE(s.core.waitGone(runs[0].client, 10000)) << k.what;
    } else {
      // Two statuses are due, one for the advertise and one for the command sent after it. Reading
      // both first means that the command has been dealt with when runs() is checked.
      Frame f;
      ASSERT_TRUE(c.readData(&f)) << k.what;
      EXPECT_EQ(json::parse(f.payload)["message"], k.status) << k.what;
      ASSERT_TRUE(c.readData(&f)) << k.what;
      EXPECT_EQ(json::parse(f.payload)["message"], k.status) << k.what;
      EXPECT_TRUE(s.core.runs().empty()) << k.what;
    }
  }
  // A wrong token is refused at the handshake.
  FoxgloveOptions o;
  o.token = "s3cret";
  Served s(o);
  // One character short, one too many, and empty: the token has to match as a whole. Open reads
  // are off, so there is no other way in.
  for (const char *resource : {"/?token=s3cre", "/?token=s3cret2", "/?token="}) {
    WsTestClient c;
    std::string response;
    ASSERT_TRUE(c.open(s.port(), resource, {kProtocol}, &response));
    EXPECT_EQ(response.rfind("HTTP/1.1 401", 0), 0u) << resource << ": " << response;
  }
}

TEST(FoxgloveServer, MalformedCommandsGetAStatusAndSendNothing) {
  Served s;
  WsTestClient c;
  join(c, s.port());
  ASSERT_TRUE(c.sendText(R"({"op":"advertise","channels":[{"id":5,"topic":"/cmd","encoding":"json","schemaName":"c"},)"
                         R"({"id":6,"topic":"/elsewhere","encoding":"json","schemaName":"c"},)"
                         R"({"id":7,"topic":"/cmd","encoding":"cdr","schemaName":"c"}]})"));
  Frame f;
  // Channel 5 is accepted without a word; 6 and 7 each bring a status, in the order listed, and
  // one bad entry does not spoil the others.
  ASSERT_TRUE(c.readData(&f));
  EXPECT_EQ(json::parse(f.payload)["message"], "roverd takes commands on \"/cmd\" only, not on \"/elsewhere\"");
  ASSERT_TRUE(c.readData(&f));
  EXPECT_EQ(json::parse(f.payload)["message"], "commands on /cmd are JSON: the encoding must be \"json\"");
  // The opcode and the channel id take five bytes, so the two-byte frame is too short to have an
  // id. The last case is exactly five bytes long: its form is valid, and it is the empty data that
  // is refused as not being JSON. Channels 6 and 7 count as not advertised since they were refused
  // above.
  struct Case {
    std::string frame;
    const char *status;
  } cases[] = {
      {"\x01\x05", "a binary message must be client message data: opcode 1, channel id, data"},
      {std::string("\x02") + le(5, 4) + "{}", "a binary message must be client message data: opcode 1, channel id, data"},
      {std::string("\x01") + le(6, 4) + R"({"beacon":"f"})", "client channel 6 was not advertised"},
      {std::string("\x01") + le(7, 4) + R"({"beacon":"f"})", "client channel 7 was not advertised"},
      {std::string("\x01") + le(5, 4) + R"({"beacon":)", "a command must be JSON"},
      {std::string("\x01") + le(5, 4), "a command must be JSON"},
  };
  for (const Case &k : cases) {
    ASSERT_TRUE(c.sendBinary(k.frame));
    ASSERT_TRUE(c.readData(&f));
    json st = json::parse(f.payload);
    // Level 2 is an error in the Foxglove protocol.
    EXPECT_EQ(st["level"], 2);
    EXPECT_EQ(st["message"], k.status);
  }
  EXPECT_TRUE(s.core.runs().empty());
  // What the core refuses comes back with its status and reason.
  s.core.setResult({400, {{"error", "unknown device \"arm\""}}});
  // Form and channel are right this time, so the command reaches the core and the refusal is the
  // core's own; that is why one run is recorded.
  ASSERT_TRUE(c.sendBinary(std::string("\x01") + le(5, 4) + R"({"device":"arm"})"));
  ASSERT_TRUE(c.readData(&f));
  EXPECT_EQ(json::parse(f.payload)["message"], "command refused (400): unknown device \"arm\"");
  EXPECT_EQ(s.core.runs().size(), 1u);
  // Unadvertised, the channel takes nothing more.
  ASSERT_TRUE(c.sendText(R"({"op":"unadvertise","channelIds":[5]})"));
  ASSERT_TRUE(c.sendBinary(std::string("\x01") + le(5, 4) + R"({"beacon":"f"})"));
  ASSERT_TRUE(c.readData(&f));
  EXPECT_EQ(json::parse(f.payload)["message"], "client channel 5 was not advertised");
  // Still the one run from before: the command sent after the unadvertise did not get to the core.
  EXPECT_EQ(s.core.runs().size(), 1u);
  roverd::FoxgloveCounts n = s.server->counts();
  // The command that reached the core counts here although the core refused it.
  EXPECT_EQ(n.commands, 1u);
  // Six from the table, the one the core refused and the one after the unadvertise make eight; the
  // two refused channels of the advertise are not counted as commands.
  EXPECT_EQ(n.commandsRefused, 8u);
}

// A client that stops reading: its frames are skipped while its unsent
// bytes are over the bound, it is closed once it stays behind, and a
// client beside it that reads gets every frame meanwhile.
TEST(FoxgloveServer, AClientThatFallsBehindIsSkippedThenClosed) {
  FoxgloveOptions o;
  // A frame here is about 8 KB, so some eight of them fit under this bound once the connection
  // itself takes no more.
  o.clientBufferBytes = 64 * 1024;
  o.stallMs = 300;
  Served s(o);
  int stats = channelId("/stats");
  std::string subscribe = json({{"op", "subscribe"}, {"subscriptions", {{{"id", 1}, {"channelId", stats}}}}}).dump();
  WsTestClient slow, fast;
  std::string response;
  // join() is not used for this client because it would read: from here on nothing is read from
  // slow, not even serverInfo.
  ASSERT_TRUE(slow.open(s.port(), "/", {kProtocol}, &response, 4096));
  join(fast, s.port());
  ASSERT_TRUE(slow.sendText(subscribe));
  ASSERT_TRUE(fast.sendText(subscribe));
  // Just the reading client can use a sync, as the answer has to be read.
  ASSERT_TRUE(fast.sendText(R"({"op":"sync"})"));
  Frame f;
  ASSERT_TRUE(fast.readData(&f));

  std::atomic<bool> done{false};
  std::atomic<int> fastFrames{0};
  // Until it is joined, this thread alone reads from fast; the main thread sees its progress
  // through the atomic counter.
  std::thread reader([&] {
    Frame g;
    while (!done && fast.read(&g, 200))
      if (g.first == 0x82) ++fastFrames;
  });
  json event = {{"time", 1.0}, {"pad", std::string(8000, 'p')}};
  int sent = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The number of events needed depends on how much the system buffers for the connection, so the
  // loop runs until the server drops the client, for 60 seconds at most.
  while (s.server->counts().dropped == 0 && std::chrono::steady_clock::now() < deadline) {
    s.core.emit("stats", event);
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing the producer, not waiting for a result
  }
  roverd::FoxgloveCounts n = s.server->counts();
  // Exactly one: the stalled client is closed and the reading one is not. Skipped frames must have
  // come first, since a client is closed after staying behind, not at the first full buffer.
  EXPECT_EQ(n.dropped, 1u);
  EXPECT_GT(n.skipped, 0u);
  // Unsent bytes never grew past the bound by more than one frame.
  EXPECT_LE(n.peakBuffered, o.clientBufferBytes + event.dump().size() + 64);
  // The reading client got its frames all along.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Events counted in queueDropped are taken off what fast can be expected to receive. The last
  // frames may still be on their way, hence the wait.
  while (fastFrames < sent - static_cast<int>(n.queueDropped) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done = true;
  reader.join();
  // Equality also rules out duplicates, which the wait above would let through.
  EXPECT_EQ(fastFrames, sent - static_cast<int>(n.queueDropped));
}

}  // namespace
