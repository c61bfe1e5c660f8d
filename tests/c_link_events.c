/* The link's event read, line state and write bound used from C: reads
 * every event on fd and describes them as "P<len>", "R<byte>", "X<reason>"
 * separated by blanks, then "state=<state> errno=<errno>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "framer.h"

int cLinkEvents(int fd, char *out, size_t size);

int cLinkEvents(int fd, char *out, size_t size) {
  PktPort *port = pktInitPort(fd);
  uint8_t payload[PKT_MAX_PAYLOAD];
  PktEvent ev;
  size_t used = 0;
  int count = 0;
  if (port == NULL) return -1;
  pktSetWriteTimeout(port, 100);
  out[0] = '\0';
  while (pktReadEvent(port, payload, &ev) != PKT_EVENT_NOTHING && used < size) {
    int n = 0;
    switch (ev.kind) {
      case PKT_EVENT_PACKET: n = snprintf(out + used, size - used, "P%d ", ev.length); break;
      case PKT_EVENT_RAW: n = snprintf(out + used, size - used, "R%02X ", payload[0]); break;
      case PKT_EVENT_REFUSED: n = snprintf(out + used, size - used, "X%d ", (int)ev.refusal); break;
      default: break;
    }
    if (n > 0) used += (size_t)n;
    ++count;
  }
  if (used < size) {
    int err = -1;
    PktLineState state = pktLineState(port, &err);
    snprintf(out + used, size - used, "state=%d errno=%d", (int)state, err);
  }
  free(port);
  return count;
}
