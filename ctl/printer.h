#pragma once

// The per-datagram output of monitor and decode: the window's lines, a summary
// line or a JSON object, after the filters; and the checked writing of it.

#include "ctl/output.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

// The window takes in at most this much of a datagram.
inline constexpr std::size_t kWindowReceiveSize = 2048;

struct ShowOptions
{
    bool broadcasts = true; // off: only Original-Unicast-NPDU, as the window's switch
    bool header = true;
    bool decode = true;
    bool layers = true; // with decode: the NPDU and APDU lines below the window's
    bool summary = false;
    bool time = false;
    bool json = false;
    bool colour = false;
    bool quiet = false; // counted, not printed
    std::vector<bvll::Ipv4> from; // empty: any sender
    std::vector<std::uint8_t> functions; // empty: any function
};

class Printer
{
public:
    explicit Printer(ShowOptions options) : options_(std::move(options)) { }

    // Appends the datagram's text to buffer() when the filters let it through.
    // length: the datagram's own, more than octets when it was cut before here.
    // fragment: octets are the first IPv4 fragment of it, not a cut capture.
    bool show(std::chrono::system_clock::time_point time, const Peer &from,
              std::span<const std::uint8_t> octets, std::size_t length, bool fragment = false);
    bool show(std::chrono::system_clock::time_point time, const Peer &from,
              std::span<const std::uint8_t> octets)
    {
        return show(time, from, octets, octets.size());
    }
    std::string &buffer() { return buffer_; }
    std::size_t shown() const { return shown_; }

private:
    ShowOptions options_;
    std::string buffer_;
    std::size_t shown_ = 0;
    struct Sender
    {
        Peer peer;
        std::string text;
        bool set = false;
    };
    const std::string &senderText(const Peer &from);

    IsoTimeCache isoTime_;
    std::array<Sender, 256> senders_; // the texts of recent senders, by key
};

// Where the text goes, every write checked. The program's own standard output and
// error are written through their descriptors: a failure is known at once, with
// its reason, and nothing of it waits in a stream's buffer to fail again later.
class TextOut
{
public:
    // name: "standard output" or "standard error", for the message.
    TextOut(std::ostream &stream, std::string name);
    // False, now and after, once a write has failed; failure() then says why.
    bool write(std::string_view text);
    // Writes and empties buffer.
    bool drain(std::string &buffer);
    bool failed() const { return !failure_.empty(); }
    // "cannot write to standard output: No space left on device"
    const std::string &failure() const { return failure_; }

private:
    std::ostream &stream_;
    int fd_ = -1;
    std::string name_;
    std::string failure_;
};

} // namespace ctl
