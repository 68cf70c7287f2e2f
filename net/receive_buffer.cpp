/*
 * Wraps two Linux socket options: growing a socket's receive buffer as far as the system allows,
 * and reading how many datagrams it dropped for want of room.
 */
#include "net/receive_buffer.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>

#ifndef SO_MEMINFO
// For C library headers that do not define the option.
#define SO_MEMINFO 55
#endif

namespace net {

int enlargeReceiveBuffer(int fd, int bytes)
{
    // Best effort: a smaller buffer only drops more of a flood.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
        return -1;
    return granted;
}

std::optional<std::uint32_t> receiveDrops(int fd)
{
    // An answer too short to reach the drops slot counts as unknown.
    std::array<std::uint32_t, SK_MEMINFO_VARS> info {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info.data(), &size) != 0
        || size < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t))
        return std::nullopt;
    return info[SK_MEMINFO_DROPS];
}

} // namespace net
