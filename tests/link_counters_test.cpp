// The link's counters and refusals as the library describes them: every
// PktStats field once, by its own name, read back from where it sits, and
// the refusal names every view shows.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "framer.h"

namespace {

TEST(LinkCounters, EveryFieldOnceInFieldOrderReadFromItsPlace) {
  int count = 0;
  const PktCounterInfo *counters = pktCounters(&count);
  ASSERT_NE(counters, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(counters[i].name);
  const std::vector<std::string> want = {
      "bytesRead",      "bytesWritten",   "packetsAccepted", "rawBytes",     "refusedShort",
      "refusedChecksum", "refusedLength", "refusedOversize", "markersIgnored", "writeFailures",
      "endOfFile",      "readErrors",     "hangups",         "writeTimeouts", "flushFailures"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(counters[0].offset, offsetof(PktStats, bytesRead));
  EXPECT_EQ(counters[count - 1].offset, offsetof(PktStats, flushFailures));

  // Each counter a different value: each must read its own.
  PktStats s{};
  auto *words = reinterpret_cast<uint64_t *>(&s);
  for (size_t i = 0; i < sizeof s / sizeof *words; ++i) words[i] = 100 + i;
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(pktCounterValue(&s, &counters[i]), 100u + counters[i].offset / sizeof(uint64_t))
        << counters[i].name;
  EXPECT_EQ(pktCounterValue(&s, &counters[count - 1]), s.flushFailures);
}

// pktGetStats copies every counter, the last one too.
TEST(LinkCounters, GetStatsCopiesEveryCounter) {
  PktPort *port = pktInitPort(-1);
  ASSERT_NE(port, nullptr);
  auto *words = reinterpret_cast<uint64_t *>(&port->stats);
  for (size_t i = 0; i < sizeof port->stats / sizeof *words; ++i) words[i] = 7 * (i + 1);
  PktStats got{};
  pktGetStats(port, &got);
  EXPECT_EQ(got.bytesRead, 7u);
  EXPECT_EQ(got.hangups, 7u * 13);
  EXPECT_EQ(got.flushFailures, 7u * 15);
  free(port);
}

TEST(LinkCounters, RefusalNames) {
  const std::pair<PktRefusal, const char *> names[] = {
      {PKT_REFUSED_NONE, "none"},     {PKT_REFUSED_SHORT, "short"},
      {PKT_REFUSED_CHECKSUM, "checksum"}, {PKT_REFUSED_LENGTH, "length"},
      {PKT_REFUSED_OVERSIZE, "oversize"}};
  for (const auto &[refusal, name] : names) EXPECT_STREQ(pktRefusalName(refusal), name);
  EXPECT_STREQ(pktRefusalName(static_cast<PktRefusal>(5)), "?");
}

}  // namespace
