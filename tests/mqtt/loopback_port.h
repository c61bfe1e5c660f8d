// Loopback ports for servers a test or a bench run starts: one reserved
// until its server binds it, and whether that server itself listens there.
#pragma once

#include <sys/types.h>

namespace mqtttest {

// A loopback port no other program is handed for a minute: bound, listened
// on, connected to and closed from its own side, so that it lingers in
// TIME_WAIT. The kernel then picks it for no bind to port 0 and no outgoing
// connection, while a server that binds it by number (with SO_REUSEADDR or
// SO_REUSEPORT, as mosquitto and the HTTP servers do) still can. A port
// merely seen free and closed could go to any other program's next bind
// before the broker meant for it starts.
int free_port();
// Whether pid runs (a process that ended but is not reaped yet does not).
bool alive(pid_t pid);
// Whether process pid itself listens on port (127.0.0.1 or any address):
// another program may hold the port, which the broker then failed to bind.
bool listensItself(pid_t pid, int port);
// Waits up to timeoutMs for listensItself(pid, port); false at once when
// pid has ended.
bool waitListening(pid_t pid, int port, int timeoutMs);

}  // namespace mqtttest
