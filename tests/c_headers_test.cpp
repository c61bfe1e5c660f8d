// The public headers as C: a C translation unit (c_headers.c) includes all
// of them and uses the motion slots; these tests check what it did.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "messages.h"
#include "support/device_harness.h"

// C linkage lets these names match the functions built as C. The linker does not compare parameter
// types, so a changed signature in a C file must be repeated here by hand.
extern "C" int32_t cHeadersSetDirReq(int fd);
extern "C" int32_t cHeadersSetDirRpl(const uint8_t *payload, int32_t length, int32_t *args);
extern "C" int cHeadersSendByName(int fd, const char *device, const char *request,
                                  const RlNamedValue *values, int count, char *err, size_t errSize);
extern "C" int cHeadersDecodeAndFormat(const char *device, uint8_t opcode, uint8_t tag,
                                       const uint8_t *payload, int32_t length, char *line,
                                       size_t size);
extern "C" int cHeadersFieldList(const char *device, const char *message, char *list, size_t size);
extern "C" int cLinkEvents(int fd, char *out, size_t size);

namespace {

TEST(CHeaders, RequestThroughASlotFromC) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The result is the payload length: 1 + 4 + 4 + 4 + 1 = 14 bytes, the 0x0e in the frame.
  EXPECT_EQ(cHeadersSetDirReq(fds[0]), 14);
  // The unescaped frame: start, address 1, tag 7, opcode 7, length 14,
  // payload, checksum, end.
  const std::string want(
      "\x1b\x02\x01\x07\x07\x0e\x02\x00\x00\x00\x01\xff\xff\xff\xff\x00\x00"
      "\x01\x02\x09\x06\x1b\x03",
      23);
  // What the request writes to fds[0] arrives at fds[1]. The check on n comes before the string is
  // built, because a -1 cast to size_t would ask for a huge length.
  char buf[64];
  ssize_t n = read(fds[1], buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  EXPECT_EQ(testsupport::hexBytes(got), testsupport::hexBytes(want));
  close(fds[0]);
  close(fds[1]);
}

TEST(CHeaders, HandlePortIntoACallbackWrittenInC) {
  std::vector<uint8_t> payload = testsupport::Bytes().l(-2).l(1000).b(200);
  int32_t args[4] = {0, 0, 0, 0};
  // 77 is the return value of the C callback, passed back through handlePort. The tag of 3 is set
  // in the C function, and 200 checks that a byte above 127 stays positive.
  EXPECT_EQ(cHeadersSetDirRpl(payload.data(), 9, args), 77);
  EXPECT_EQ(args[0], -2);
  EXPECT_EQ(args[1], 3);
  EXPECT_EQ(args[2], 1000);
  EXPECT_EQ(args[3], 200);
}

TEST(CHeaders, RequestByNameFromC) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const RlNamedValue values[] = {{"first", 2}, {"v1", 1}, {"v2", -1}, {"v3", 258}, {"last", 9}};
  char err[128] = "";
  // The device is made with port 1 here and with 0x101 in the slot test, yet the address byte is
  // 01 in both frames.
  EXPECT_EQ(cHeadersSendByName(fds[0], "motion", "setDirReq", values, 5, err, sizeof err), 14);
  // The same frame as the operation slot sends.
  const std::string want(
      "\x1b\x02\x01\x07\x07\x0e\x02\x00\x00\x00\x01\xff\xff\xff\xff\x00\x00"
      "\x01\x02\x09\x06\x1b\x03",
      23);
  char buf[64];
  ssize_t n = read(fds[1], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(testsupport::hexBytes(std::string(buf, static_cast<size_t>(n))),
            testsupport::hexBytes(want));

  // 256 is one past what a byte field holds. The refusal is -1 with a text in err, while an
  // unknown request gives -2, because the C function then skips rlSendRequest.
  const RlNamedValue bad[] = {{"b0", 1}, {"b1", 2}, {"b2", 3}, {"b3", 256}};
  EXPECT_EQ(cHeadersSendByName(fds[0], "dio", "setReq", bad, 4, err, sizeof err), -1);
  EXPECT_STREQ(err, "setReq: field \"b3\" = 256 does not fit (0 to 255)");
  EXPECT_EQ(cHeadersSendByName(fds[0], "dio", "nosuchReq", nullptr, 0, err, sizeof err), -2);
  close(fds[0]);
  close(fds[1]);
}

TEST(CHeaders, DecodeFormatAndWalkFromC) {
  std::vector<uint8_t> payload = testsupport::Bytes().l(0).l(3).b(2);
  char line[128];
  const char *want = "motion setDirRpl tag=3 retval=0 timeStamp=3 value=2";
  EXPECT_EQ(cHeadersDecodeAndFormat("motion", 7, 3, payload.data(), 9, line, sizeof line),
            static_cast<int>(strlen(want)));
  EXPECT_STREQ(line, want);
  // Only the opcode differs from the call above; when rlDecode refuses it, the function returns -1
  // before it formats anything.
  EXPECT_EQ(cHeadersDecodeAndFormat("motion", 8, 3, payload.data(), 9, line, sizeof line), -1);

  char list[128];
  // The result is the number of fields, not the length of the text. For setDirReq the widths 1, 4,
  // 4, 4 and 1 add up to the 14 payload bytes seen above.
  EXPECT_EQ(cHeadersFieldList("sonar", "sonarRpt", list, sizeof list), 3);
  EXPECT_STREQ(list, "retval:4,timeStamp:4,readings:0,");
  EXPECT_EQ(cHeadersFieldList("motion", "setDirReq", list, sizeof list), 5);
  EXPECT_STREQ(list, "first:1,v1:4,v2:4,v3:4,last:1,");
}

// Packets, a raw byte and a refused frame read from C with their kinds,
// then the line hung up (the far end closed).
TEST(CHeaders, LinkEventsAndLineStateFromC) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The checksum is the XOR of the bytes from the address to the end of the payload: 01^02^03^00
  // is 00, so the third piece with 01 is refused, and 01^02^03^01^09 is 08. The literals must stay
  // split, since an A straight after \x03 would be read as part of the hex escape. The explicit 29
  // keeps the zero bytes.
  const std::string wire(
      "\x1b\x02\x01\x02\x03\x00\x00\x1b\x03"  // empty packet
      "A"                                       // raw byte
      "\x1b\x02\x01\x02\x03\x00\x01\x1b\x03"  // checksum wrong
      "\x1b\x02\x01\x02\x03\x01\x09\x08\x1b\x03",
      29);
  // Everything is written and the far end closed before the reader starts, so the reader must
  // still deliver the buffered bytes before it reports the hang-up.
  ASSERT_EQ(write(fds[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  close(fds[1]);
  char out[128];
  EXPECT_EQ(cLinkEvents(fds[0], out, sizeof out), 4);
  // P0 and P1 are packet lengths, R41 is the letter A in hex, and X2 is the refusal for the wrong
  // checksum. errno=0 must come from pktLineState, as the C function starts its variable at -1.
  EXPECT_STREQ(out, "P0 R41 X2 P1 state=1 errno=0");
  close(fds[0]);
}

}  // namespace
