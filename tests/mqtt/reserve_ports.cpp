// reserve_ports: prints loopback ports for servers a script is about to
// start, one a line, each held back from other programs until its server
// binds it (see loopback_port.h).
//
// usage: reserve_ports [COUNT]   COUNT ports (default 1)
// Exit status: 0 printed, 1 a port could not be reserved, 2 bad usage.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loopback_port.h"

int main(int argc, char **argv) {
  const char *usage = "usage: reserve_ports [COUNT]\n"
                      "prints COUNT (default 1) loopback ports, one a line, each reserved until\n"
                      "a server binds it by number\n";
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(usage, stdout);
    return 0;
  }
  long count = 1;
  if (argc > 2) {
    fputs(usage, stderr);
    return 2;
  }
  if (argc == 2) {
    char *end = nullptr;
    count = strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || count < 1 || count > 100) {
      fprintf(stderr, "reserve_ports: COUNT '%s' is not a number from 1 to 100\n", argv[1]);
      return 2;
    }
  }
  for (long i = 0; i < count; ++i) {
    int port = mqtttest::free_port();
    if (port <= 0) {
      fprintf(stderr, "reserve_ports: could not reserve a loopback port\n");
      return 1;
    }
    printf("%d\n", port);
  }
  return 0;
}
