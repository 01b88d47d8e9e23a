// Who is at the other end of a loopback TCP connection: the owner of the
// peer's socket, asked of the kernel's socket diagnostics.
#pragma once

#include <netinet/in.h>
#include <optional>
#include <sys/types.h>

namespace kelo::channel {

// True for an address inside 127.0.0.0/8.
bool isLoopbackAddress(const in_addr& address);

// The user id that owns the socket at peer whose connection reaches local;
// nullopt when the kernel does not know it (the peer has gone, or the
// lookup failed).
std::optional<uid_t> loopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace kelo::channel
