#pragma once

#include <cstdint>
#include <optional>

namespace net {

// Asks for bytes of receive buffer: SO_RCVBUFFORCE first (past the system's cap,
// where the process may), else SO_RCVBUF. Returns what the system granted (SO_RCVBUF
// read back, which Linux doubles), or -1 when it cannot be read back.
int enlargeReceiveBuffer(int fd, int bytes);

// Datagrams the system dropped for want of room in fd's receive queue, those after
// the last one taken in too (SO_RXQ_OVFL only comes with a datagram); none when the
// system does not say.
std::optional<std::uint32_t> receiveDrops(int fd);

} // namespace net
