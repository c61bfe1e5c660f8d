/*
 * Hands out loopback TCP ports and tells whether a given process has begun to listen on one. A
 * caller takes a port number, starts its server with it and then polls. Each poll matches the
 * kernel's table of listening sockets with the process's open descriptors by socket inode, and
 * polling stops early once the process has ended. The process and socket state is read from /proc,
 * so this needs Linux.
 */
#include "loopback_port.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace mqtttest {

namespace {

std::string wholeFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

bool alive(pid_t pid) {
  // The process name in parentheses may itself hold spaces or ')', so the last ')' marks its end:
  // in "42 (a) b) S 1" the state letter S stands two characters after it. A process that is gone
  // gives an empty text and so false.
  std::string stat = wholeFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

int free_port() {
  int one = 1;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Both, so that a server setting either may bind the port while it lingers.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = -1;
  // Binding port 0 lets the kernel choose, and getsockname reads the choice back into a, which the
  // client then connects to. If a step fails, port stays -1.
  if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // The port's own side closes first, and the client once it has seen
      // that end: the side that closed first waits in TIME_WAIT.
      if (served >= 0) {
        close(served);
        char byte;
        if (read(client, &byte, 1) != 0) {
        }
      }
    }
    close(client);
  }
  close(listener);
  return port;
}

bool listensItself(pid_t pid, int port) {
  // Listening sockets in /proc/net/tcp: local address ADDR:PORT in hex,
  // remote 00000000:0000, state 0A; the tenth field is the inode.
  char tail[32];
  // Port 1883 gives ":075B 00000000:0000 0A ".
  snprintf(tail, sizeof tail, ":%04X 00000000:0000 0A ", port);
  std::istringstream table(wholeFile("/proc/net/tcp"));
  std::vector<std::string> sockets;
  for (std::string line; std::getline(table, line);) {
    if (line.find(tail) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 10 && fields >> field; ++i) {
    }
    sockets.push_back("socket:[" + field + "]");
  }
  if (sockets.empty()) return false;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fdDir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    char target[64];
    // readlink writes no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    for (const std::string &s : sockets) found = found || s == target;
  }
  closedir(d);
  return found;
}

bool waitListening(pid_t pid, int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (listensItself(pid, port)) return true;
    if (!alive(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look catches a server that bound during the final sleep; with a timeout of 0 it is the
  // only look.
  return listensItself(pid, port);
}

}  // namespace mqtttest
