// The public headers as C: a C translation unit (c_headers.c) includes all
// of them and uses the motion slots; these tests check what it did.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/device_harness.h"

extern "C" int32_t cHeadersSetDirReq(int fd);
extern "C" int32_t cHeadersSetDirRpl(const uint8_t *payload, int32_t length, int32_t *args);

namespace {

TEST(CHeaders, RequestThroughASlotFromC) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(cHeadersSetDirReq(fds[0]), 14);
  // The unescaped frame: start, address 1, tag 7, opcode 7, length 14,
  // payload, checksum, end.
  const std::string want(
      "\x1b\x02\x01\x07\x07\x0e\x02\x00\x00\x00\x01\xff\xff\xff\xff\x00\x00"
      "\x01\x02\x09\x06\x1b\x03",
      23);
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
  EXPECT_EQ(cHeadersSetDirRpl(payload.data(), 9, args), 77);
  EXPECT_EQ(args[0], -2);
  EXPECT_EQ(args[1], 3);
  EXPECT_EQ(args[2], 1000);
  EXPECT_EQ(args[3], 200);
}

}  // namespace
