#pragma once

// Errors of the UDP endpoint: each carries only its message text.

#include <exception>
#include <string>
#include <utility>

namespace udp {

class Exception : public std::exception
{
public:
    explicit Exception(std::string message) : message_(std::move(message)) { }

    const std::string &Message() const { return message_; }
    const char *what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class UDPSockError : public Exception
{
public:
    using Exception::Exception;
};

} // namespace udp
