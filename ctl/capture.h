#pragma once

// Capture files through libpcap: monitor writes each datagram with the real
// IP and UDP headers (link type IPv4, or IPv6 for a monitor of BACnet/IPv6), decode reads pcap and
// pcapng files of the usual link types back to their UDP datagrams.

#include "ctl/errors.h"
#include "ctl/output_file.h"
#include "ctl/peer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct pcap;
struct pcap_dumper;

namespace ctl {

class CaptureWriter
{
public:
    // Of one family: the link type says which IP header every record begins with.
    enum class Family : std::uint8_t { Ipv4, Ipv6 };
    // "-" is standard output; a named file appears whole, at finish(). Throws FileError.
    explicit CaptureWriter(const std::string &path, Family family = Family::Ipv4);
    // Without finish(), a named file is not put in place.
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    // length: the datagram's own, more than payload when it was cut (kept as
    // libpcap keeps a cut frame: the record shorter than the packet). Throws FileError.
    void write(std::chrono::system_clock::time_point time, const Peer &from, const Peer &to,
               std::span<const std::uint8_t> payload, std::size_t length);
    void write(std::chrono::system_clock::time_point time, const Peer &from, const Peer &to,
               std::span<const std::uint8_t> payload)
    {
        write(time, from, to, payload, payload.size());
    }
    // Throws FileError.
    void flush();
    // Flushes, closes and puts the file in place. Throws FileError.
    void finish();

private:
    [[noreturn]] void fail(int error) const;

    OutputFile file_;
    pcap *pcap_ = nullptr;
    pcap_dumper *dumper_ = nullptr;
    std::FILE *stream_ = nullptr; // the dumper's, on a descriptor of its own
    Family family_;
    std::vector<std::uint8_t> packet_;
};

struct CaptureDatagram
{
    std::chrono::system_clock::time_point time;
    Peer from;
    Peer to;
    std::span<const std::uint8_t> payload;
    std::size_t length = 0; // its UDP length says so; more than payload when the capture cut it
    // The first IPv4 fragment of a larger datagram: payload is what it holds, length
    // the whole datagram's. Later fragments are passed over.
    bool fragment = false;
};

struct CaptureCounts
{
    std::size_t packets = 0;
    std::size_t datagrams = 0; // handed to the callback
};

// Returns false to read no further.
using EachDatagram = std::function<bool(const CaptureDatagram &)>;

// A UDP datagram counts as BVLL when a port of it is in 47808-47823 or in
// extraPorts, or when its payload begins with type 0x81 and a BVLC length equal
// to its length (the UDP header's, for a cut frame). path "-" is standard input.
// Every read waits in poll with interruptFd, so that a FIFO without a writer or
// without data never holds it past an interrupt. idle is called before each such
// wait (what was shown so far goes out); false from it ends the reading. Throws
// FileError (unreadable file, unknown link type) or Interrupted.
CaptureCounts readCapture(const std::string &path, const std::vector<std::uint16_t> &extraPorts,
                          const EachDatagram &each, int interruptFd,
                          const std::function<bool()> &idle = {});
// The same from an open stream, which it closes.
CaptureCounts readCapture(std::FILE *file, const std::vector<std::uint16_t> &extraPorts,
                          const EachDatagram &each);

// The IPv4 and UDP headers in front of a payload (UDP checksum 0: none); the
// lengths in them are those of a datagram of length octets.
std::vector<std::uint8_t> ipv4UdpPacket(const Peer &from, const Peer &to,
                                        std::span<const std::uint8_t> payload, std::size_t length);
inline std::vector<std::uint8_t> ipv4UdpPacket(const Peer &from, const Peer &to,
                                               std::span<const std::uint8_t> payload)
{
    return ipv4UdpPacket(from, to, payload, payload.size());
}

// The IPv6 and UDP headers in front of a payload (hop limit 64, the UDP checksum
// of a whole datagram; 0 for a cut one, which cannot be summed).
std::vector<std::uint8_t> ipv6UdpPacket(const Peer &from, const Peer &to,
                                        std::span<const std::uint8_t> payload, std::size_t length);
inline std::vector<std::uint8_t> ipv6UdpPacket(const Peer &from, const Peer &to,
                                               std::span<const std::uint8_t> payload)
{
    return ipv6UdpPacket(from, to, payload, payload.size());
}

} // namespace ctl
