// signaltool: sends the command byte 'r' on /dev/ttyS2, waits ten seconds,
// sends 'd', waits five seconds and ends. Arguments are ignored.
#include <unistd.h>

#include "beacon.h"

int main() {
  startHB();
  while (readyHB() == 0) {
  }
  setCmd('r');
  usleep(10000000);
  setCmd('d');
  usleep(5000000);
  return 0;
}
