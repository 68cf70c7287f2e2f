#pragma once

// The per-datagram output of monitor and decode: the window's lines, a summary
// line or a JSON object, after the filters.

#include "ctl/output.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ctl {

struct ShowOptions
{
    bool broadcasts = true; // off: only Original-Unicast-NPDU, as the window's switch
    bool header = true;
    bool decode = true;
    bool summary = false;
    bool time = false;
    bool json = false;
    bool colour = false;
    std::vector<bvll::Ipv4> from; // empty: any sender
    std::vector<std::uint8_t> functions; // empty: any function
};

class Printer
{
public:
    explicit Printer(ShowOptions options) : options_(std::move(options)) { }

    // Appends the datagram's text to buffer() when the filters let it through.
    bool show(std::chrono::system_clock::time_point time, const Peer &from,
              std::span<const std::uint8_t> octets);
    std::string &buffer() { return buffer_; }
    std::size_t shown() const { return shown_; }

private:
    ShowOptions options_;
    std::string buffer_;
    std::size_t shown_ = 0;
};

} // namespace ctl
