// Who may reach roverd, shared by its network sides (HTTP, Foxglove): the
// listen address taken apart, loopback names, the Host header's name and
// the comparison of tokens.
#pragma once

#include <string>

namespace roverd {

// "127.0.0.1:8080", "[::1]:80" taken apart; false unless a port 0..65535 follows the last colon.
bool splitHostPort(const std::string &text, std::string *host, int *port);

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopback(const std::string &address);

// True for an IPv4 or IPv6 address written out ("192.168.1.5", "fe80::1"):
// a Host that no DNS name, and so no rebound one, can give.
bool isAddressLiteral(const std::string &host);

// The host part of a Host header ("localhost:8080" -> "localhost",
// "[::1]:8080" -> "::1"); empty when what follows the name is not a
// numeric port ("localhost:8080.evil.example", "[::1].evil.example").
std::string hostName(const std::string &hostHeader);

// Compares a secret in time that does not depend on where they differ.
bool sameSecret(const std::string &a, const std::string &b);

}  // namespace roverd
