#pragma once

// Owns one POSIX socket descriptor; -1 means closed.

#include <unistd.h>

#include <utility>

namespace udp {

class SocketHandle
{
public:
    SocketHandle() = default;
    explicit SocketHandle(int fd) : fd_(fd) { }
    SocketHandle(SocketHandle &&other) noexcept : fd_(std::exchange(other.fd_, -1)) { }
    SocketHandle &operator=(SocketHandle &&other) noexcept
    {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    SocketHandle(const SocketHandle &) = delete;
    SocketHandle &operator=(const SocketHandle &) = delete;
    ~SocketHandle() { Close(); }

    int Fd() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

    // close() is never retried: on Linux the descriptor is gone even after EINTR.
    void Close() noexcept
    {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

} // namespace udp
