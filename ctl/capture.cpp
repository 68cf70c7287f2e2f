/*
 * Writes BVLL traffic to pcap captures and reads it back out of them. CaptureWriter wraps each
 * datagram in a made-up IPv4 or IPv6 and UDP header and dumps it through libpcap to a duplicate of
 * the output file's descriptor; finish() flushes, closes the dump and commits the file.
 * readCapture feeds a file, or standard input for "-", to libpcap through a stream whose reads
 * poll an interrupt descriptor and call an idle callback. readFrom then walks the records:
 * ipOffset finds the IP header for the link type, udpOfIpv4 or udpOfIpv6 finds the UDP datagram,
 * and datagramOf keeps it when isBvll accepts it, handing each one to the callback until the
 * callback returns false.
 */
#include "ctl/capture.h"

#include "bvll/bvll.h"
#include "bvll/ipv6.h"

#include "net/unique_fd.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace ctl {
namespace {

// Header sizes without options: written IPv4 packets never carry options, while reading takes the
// header length from the IHL field.
constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kUdpHeaderSize = 8;
// Snap length declared for written captures; a record's stored length is capped to it.
constexpr std::size_t kSnapLength = 65535;

// The one's-complement sum of 16-bit words, an odd last octet padded with zero.
std::uint32_t addWords(std::uint32_t sum, std::span<const std::uint8_t> octets)
{
    // Example: octets 12 34 56 add 0x1234 and then 0x5600 (the odd octet as a high byte), giving
    // 0x6834.
    std::size_t i = 0;
    for (; i + 1 < octets.size(); i += 2)
        sum += bvll::readU16(&octets[i]);
    if (i < octets.size())
        sum += std::uint32_t {octets[i]} << 8;
    // Folds carries back in, so 0x1FFFE becomes 0xFFFF; the result fits in 16 bits and can be
    // passed back in as the starting sum for more words.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// Used for the IPv4 header while its checksum field is still zero, so the inverted sum can be
// stored in that field directly.
std::uint16_t checksum(std::span<const std::uint8_t> header)
{
    return static_cast<std::uint16_t>(~addWords(0, header) & 0xFFFF);
}

// A datagram to or from the default port, one of the fifteen above it, or an extra port counts
// whatever it holds. Otherwise the payload must parse as a BVLL header of the IPv4 or IPv6 BVLC
// type whose length field equals length, the datagram's full size rather than the octets captured.
bool isBvll(const Peer &from, const Peer &to, std::span<const std::uint8_t> payload,
            std::size_t length, const std::vector<std::uint16_t> &extraPorts)
{
    const auto known = [&](std::uint16_t port) {
        return (port >= bvll::kDefaultPort && port <= bvll::kDefaultPort + 15)
                || std::find(extraPorts.begin(), extraPorts.end(), port) != extraPorts.end();
    };
    if (known(from.port) || known(to.port))
        return true;
    const auto header = bvll::readHeader(payload);
    return header && (header->type == bvll::kBvlcType || header->type == bvll::ipv6::kBvlcType)
            && header->length == length;
}

bool ipEthertype(std::uint16_t type)
{
    return type == 0x0800 || type == 0x86DD;
}

// Offset of the IP header in a frame of this link type, or nothing when the frame
// carries neither IPv4 nor IPv6; the version nibble tells which.
std::optional<std::size_t> ipOffset(int linkType, std::span<const std::uint8_t> frame)
{
    switch (linkType) {
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
    case 101: // LINKTYPE_RAW as some writers give it
        return 0;
    case DLT_NULL:
    case DLT_LOOP: {
        // The family word is in the writing host's byte order, so both orders of each value are
        // accepted.
        if (frame.size() < 4)
            return std::nullopt;
        std::uint32_t family = 0;
        std::memcpy(&family, frame.data(), 4);
        // AF_INET, and AF_INET6 as the systems that write these number it.
        const bool ip = family == 2 || family == 0x02000000 || family == 10 || family == 24
                || family == 28 || family == 30 || family == 0x18000000 || family == 0x1C000000
                || family == 0x1E000000 || family == 0x0A000000;
        return ip ? std::optional<std::size_t>(4) : std::nullopt;
    }
    case DLT_EN10MB: {
        // The Ethernet type follows the two MAC addresses at offset 12. Each VLAN tag (0x8100 or
        // 0x88A8) adds four octets, so a double-tagged frame has its type at 20 and its IP header
        // at 22.
        std::size_t at = 12;
        while (frame.size() >= at + 2) {
            const std::uint16_t type = bvll::readU16(&frame[at]);
            if (type == 0x8100 || type == 0x88A8) {
                at += 4;
                continue;
            }
            return ipEthertype(type) ? std::optional<std::size_t>(at + 2) : std::nullopt;
        }
        return std::nullopt;
    }
    case DLT_LINUX_SLL:
        // Linux cooked capture: the protocol is at 14 and the header is 16 octets long; in version
        // 2 the protocol is at 0 and the header is 20 octets.
        if (frame.size() < 16 || !ipEthertype(bvll::readU16(&frame[14])))
            return std::nullopt;
        return 16;
    case DLT_LINUX_SLL2:
        if (frame.size() < 20 || !ipEthertype(bvll::readU16(&frame[0])))
            return std::nullopt;
        return 20;
    default:
        return std::nullopt;
    }
}

} // namespace

// Stores only the payload given but declares max(length, payload) in its length fields, so a cut
// datagram keeps its real size. Example: 100 octets of a 300-octet datagram make a 128-octet
// packet with IP length 328 and UDP length 308. The UDP checksum stays zero, which IPv4 allows.
std::vector<std::uint8_t> ipv4UdpPacket(const Peer &from, const Peer &to,
                                        std::span<const std::uint8_t> payload, std::size_t length)
{
    const std::size_t total = kIpv4HeaderSize + kUdpHeaderSize + payload.size();
    const std::size_t claimed = kIpv4HeaderSize + kUdpHeaderSize + std::max(length, payload.size());
    std::vector<std::uint8_t> p(total);
    p[0] = 0x45; // version 4, 5 words of header
    bvll::writeU16(&p[2], static_cast<std::uint16_t>(std::min<std::size_t>(claimed, 65535)));
    bvll::writeU16(&p[6], 0x4000); // don't fragment
    p[8] = 64;
    p[9] = 17; // UDP
    std::copy(from.address.begin(), from.address.end(), &p[12]);
    std::copy(to.address.begin(), to.address.end(), &p[16]);
    // Computed after every other header field is written, while the checksum field is still zero.
    bvll::writeU16(&p[10], checksum(std::span(p).first(kIpv4HeaderSize)));
    std::uint8_t *udp = &p[kIpv4HeaderSize];
    bvll::writeU16(udp, from.port);
    bvll::writeU16(udp + 2, to.port);
    bvll::writeU16(
            udp + 4,
            static_cast<std::uint16_t>(std::min<std::size_t>(claimed - kIpv4HeaderSize, 65535)));
    std::copy(payload.begin(), payload.end(), udp + kUdpHeaderSize);
    return p;
}

std::vector<std::uint8_t> ipv6UdpPacket(const Peer &from, const Peer &to,
                                        std::span<const std::uint8_t> payload, std::size_t length)
{
    // This UDP length also serves as the IPv6 payload length, because no extension headers are
    // written.
    const std::size_t claimed =
            std::min<std::size_t>(kUdpHeaderSize + std::max(length, payload.size()), 65535);
    std::vector<std::uint8_t> p(kIpv6HeaderSize + kUdpHeaderSize + payload.size());
    p[0] = 0x60; // version 6, traffic class and flow label 0
    bvll::writeU16(&p[4], static_cast<std::uint16_t>(claimed)); // payload length
    p[6] = 17; // UDP
    p[7] = 64;
    std::copy(from.address6.begin(), from.address6.end(), &p[8]);
    std::copy(to.address6.begin(), to.address6.end(), &p[24]);
    std::uint8_t *udp = &p[kIpv6HeaderSize];
    bvll::writeU16(udp, from.port);
    bvll::writeU16(udp + 2, to.port);
    bvll::writeU16(udp + 4, static_cast<std::uint16_t>(claimed));
    std::copy(payload.begin(), payload.end(), udp + kUdpHeaderSize);
    // A cut payload cannot be summed over octets it lacks, so its checksum is left zero.
    if (claimed != kUdpHeaderSize + payload.size())
        return p;
    // Over IPv6 the UDP checksum is not optional: the pseudo-header (both
    // addresses, the UDP length, next header 17), then the UDP header and payload.
    std::uint32_t sum = addWords(0, std::span(p).subspan(8, 32));
    sum = addWords(sum + static_cast<std::uint32_t>(claimed) + 17,
                   std::span(p).subspan(kIpv6HeaderSize));
    const auto folded = static_cast<std::uint16_t>(~sum & 0xFFFF);
    // A computed zero is sent as 0xFFFF, since zero in this field means no checksum.
    bvll::writeU16(udp + 6, folded == 0 ? 0xFFFF : folded);
    return p;
}

CaptureWriter::CaptureWriter(const std::string &path, Family family)
    : file_(path, "the capture"), family_(family)
{
    const bool six = family == Family::Ipv6;
    pcap_ = ::pcap_open_dead_with_tstamp_precision(six ? DLT_IPV6 : DLT_IPV4, kSnapLength,
                                                   PCAP_TSTAMP_PRECISION_MICRO);
    if (pcap_ == nullptr)
        throw FileError(std::string("cannot make a capture of link type ")
                        + (six ? "IPv6" : "IPv4"));
    // The dumper closes its stream; the file's own descriptor stays for commit().
    const int fd = ::fcntl(file_.fd(), F_DUPFD_CLOEXEC, 0);
    stream_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    // A throwing constructor runs no destructor, so the pcap handle and the descriptor are
    // released here before fail throws.
    if (stream_ == nullptr) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        ::pcap_close(pcap_);
        fail(error);
    }
    dumper_ = ::pcap_dump_fopen(pcap_, stream_);
    if (dumper_ == nullptr) {
        const std::string error = ::pcap_geterr(pcap_);
        std::fclose(stream_);
        ::pcap_close(pcap_);
        throw FileError("cannot write the capture " + file_.path() + ": " + error);
    }
}

// Without finish() the dumper is still open and is closed here; the file is not committed on this
// path.
CaptureWriter::~CaptureWriter()
{
    if (dumper_ != nullptr)
        ::pcap_dump_close(dumper_);
    ::pcap_close(pcap_);
}

void CaptureWriter::fail(int error) const
{
    // An error of zero is reported as EIO, so the message never reads as success.
    const std::string where =
            file_.isStandardOutput() ? std::string("to standard output") : file_.path();
    throw FileError("cannot write the capture " + where + ": "
                    + std::strerror(error != 0 ? error : EIO));
}

void CaptureWriter::write(std::chrono::system_clock::time_point time, const Peer &from,
                          const Peer &to, std::span<const std::uint8_t> payload, std::size_t length)
{
    const bool six = family_ == Family::Ipv6;
    // packet_ is a member reused as the buffer for every record.
    packet_ = six ? ipv6UdpPacket(from, to, payload, length)
                  : ipv4UdpPacket(from, to, payload, length);
    const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    pcap_pkthdr header {};
    // Example: a time 1.5 s after the epoch gives tv_sec 1 and tv_usec 500000.
    header.ts.tv_sec = static_cast<time_t>(micros / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    // caplen counts the octets stored and len the datagram's original size, so readers see a cut
    // record as caplen < len.
    header.caplen = static_cast<bpf_u_int32>(std::min(packet_.size(), kSnapLength));
    header.len = static_cast<bpf_u_int32>(
            std::min<std::size_t>((six ? kIpv6HeaderSize : kIpv4HeaderSize) + kUdpHeaderSize
                                          + std::max(length, payload.size()),
                                  UINT32_MAX));
    // Cleared so that a stream error leaves the write's own errno for fail, or zero, which fail
    // reports as EIO.
    errno = 0;
    ::pcap_dump(reinterpret_cast<u_char *>(dumper_), &header, packet_.data());
    // pcap_dump says nothing of a failed write; the stream remembers it.
    if (std::ferror(stream_))
        fail(errno);
}

void CaptureWriter::flush()
{
    errno = 0;
    if (::pcap_dump_flush(dumper_) != 0)
        fail(errno);
}

void CaptureWriter::finish()
{
    // Flushing first lets a write error throw while the dump is still open, since closing reports
    // no error.
    flush();
    // Everything is written: closing the stream's own descriptor loses nothing.
    ::pcap_dump_close(std::exchange(dumper_, nullptr));
    // The stream was closed along with the dumper; clearing dumper_ keeps the destructor from
    // closing it again.
    stream_ = nullptr;
    file_.commit();
}

namespace {

// A file read for libpcap through a stream of our own, each read after a poll
// that also watches the interrupt.
struct Source
{
    // Owned here; the stream's close function deletes the whole Source.
    net::UniqueFd fd;
    int interruptFd = -1;
    std::function<bool()> idle;
    // Set by readSource so callers can tell why libpcap's read failed.
    bool interrupted = false;
    bool stopped = false; // by idle
};

// Polls once without waiting; if nothing is ready, idle is called once and later polls block. The
// interrupt is checked before the data, and failing with EINTR or ECANCELED makes libpcap's read
// fail so the callers can inspect the flags.
ssize_t readSource(void *cookie, char *into, std::size_t size)
{
    auto *source = static_cast<Source *>(cookie);
    bool waited = false;
    for (;;) {
        std::array<pollfd, 2> fds = {pollfd {source->fd.get(), POLLIN, 0},
                                     pollfd {source->interruptFd, POLLIN, 0}};
        // With no interrupt descriptor only the first entry is polled, so the entry holding -1 is
        // ignored.
        const int ready = ::poll(fds.data(), source->interruptFd >= 0 ? 2 : 1, waited ? -1 : 0);
        if (ready < 0 && errno != EINTR)
            return -1;
        if (source->interruptFd >= 0 && (fds[1].revents & POLLIN)) {
            source->interrupted = true;
            errno = EINTR;
            return -1;
        }
        if (ready == 0 && !waited) {
            waited = true;
            if (source->idle && !source->idle()) {
                source->stopped = true;
                errno = ECANCELED;
                return -1;
            }
        }
        // Retries after EINTR from poll or an event on the interrupt entry alone.
        if (ready <= 0 || fds[0].revents == 0)
            continue;
        const ssize_t n = ::read(source->fd.get(), into, size);
        // Returns 0 at end of file; EAGAIN on the non-blocking descriptor goes back to poll.
        if (n >= 0 || (errno != EINTR && errno != EAGAIN))
            return n;
    }
}

int closeSource(void *cookie)
{
    // Runs when the stream is closed, including through pcap_close.
    delete static_cast<Source *>(cookie);
    return 0;
}

void checkLinkType(int linkType)
{
    // The same link types that ipOffset knows how to read.
    const std::vector<int> known = {DLT_RAW,  DLT_IPV4,   DLT_IPV6,      101,           DLT_NULL,
                                    DLT_LOOP, DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2};
    if (std::find(known.begin(), known.end(), linkType) == known.end()) {
        const char *name = ::pcap_datalink_val_to_name(linkType);
        throw FileError("link type " + std::to_string(linkType) + " (" + (name ? name : "unknown")
                        + ") is not one that decode reads");
    }
}

// The UDP header and what follows, of an IPv6 packet; d gets both ends. Empty for
// none.
std::span<const std::uint8_t> udpOfIpv6(std::span<const std::uint8_t> ip, CaptureDatagram &d)
{
    // UDP right behind the fixed header; extension headers are passed over.
    if (ip.size() < kIpv6HeaderSize + kUdpHeaderSize || ip[6] != 17)
        return {};
    // The payload length excludes the fixed header and is clamped to the octets captured. UDP must
    // follow the fixed header directly (next header 17).
    const std::size_t totalLength =
            std::min<std::size_t>(kIpv6HeaderSize + bvll::readU16(&ip[4]), ip.size());
    if (totalLength < kIpv6HeaderSize + kUdpHeaderSize)
        return {};
    const auto udp = ip.subspan(kIpv6HeaderSize, totalLength - kIpv6HeaderSize);
    bvll::ipv6::Ipv6 sender {};
    bvll::ipv6::Ipv6 destination {};
    std::copy_n(&ip[8], sender.size(), sender.begin());
    std::copy_n(&ip[24], destination.size(), destination.begin());
    d.from = Peer::v6(sender, bvll::readU16(&udp[0]));
    d.to = Peer::v6(destination, bvll::readU16(&udp[2]));
    return udp;
}

// The same of an IPv4 packet: of its first fragment too, none of a later one.
std::span<const std::uint8_t> udpOfIpv4(std::span<const std::uint8_t> ip, CaptureDatagram &d)
{
    if (ip.size() < kIpv4HeaderSize)
        return {};
    // IHL counts 32-bit words: 0x45 gives 20 octets.
    const std::size_t headerLength = std::size_t {ip[0] & 0x0Fu} * 4;
    if ((ip[0] >> 4) != 4 || headerLength < kIpv4HeaderSize || ip[9] != 17
        || ip.size() < headerLength + kUdpHeaderSize)
        return {};
    const std::uint16_t fragmentField = bvll::readU16(&ip[6]);
    // A nonzero fragment offset means this packet carries no UDP header.
    if ((fragmentField & 0x1FFF) != 0)
        return {}; // a later fragment: no UDP header
    // Trailing frame padding beyond the IP total length is dropped; a cut frame keeps only what
    // was captured.
    const std::size_t totalLength = std::min<std::size_t>(bvll::readU16(&ip[2]), ip.size());
    if (totalLength < headerLength + kUdpHeaderSize)
        return {};
    const auto udp = ip.subspan(headerLength, totalLength - headerLength);
    d.from = Peer {{ip[12], ip[13], ip[14], ip[15]}, bvll::readU16(&udp[0])};
    d.to = Peer {{ip[16], ip[17], ip[18], ip[19]}, bvll::readU16(&udp[2])};
    // The first fragment of a larger one (more fragments follow): its UDP
    // header knows the rest.
    d.fragment = (fragmentField & 0x2000) != 0;
    return udp;
}

// Within the clock's range (some 290 years either side of 1970), whatever the file says.
std::chrono::system_clock::time_point captureTime(const timeval &ts)
{
    constexpr std::int64_t kSeconds = 9'000'000'000;
    const std::int64_t sec = std::clamp<std::int64_t>(ts.tv_sec, -kSeconds, kSeconds);
    // Microseconds outside 0 to 999999 are clamped too, so a bad record cannot shift the seconds.
    const std::int64_t usec = std::clamp<std::int64_t>(ts.tv_usec, 0, 999'999);
    return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(sec) + std::chrono::microseconds(usec)));
}

// The UDP datagram of one record, when it is BVLL.
bool datagramOf(int linkType, const pcap_pkthdr &header, const u_char *data,
                const std::vector<std::uint16_t> &extraPorts, CaptureDatagram &d)
{
    // Only the captured octets; header.len may be larger.
    const std::span<const std::uint8_t> frame(data, header.caplen);
    const auto offset = ipOffset(linkType, frame);
    // Also rejects a frame that ends where the IP header should begin.
    if (!offset || frame.size() <= *offset)
        return false;
    const auto ip = frame.subspan(*offset);
    // Any version other than 6 goes to udpOfIpv4, which rejects anything but 4.
    const auto udp = (ip[0] >> 4) == 6 ? udpOfIpv6(ip, d) : udpOfIpv4(ip, d);
    if (udp.empty())
        return false;
    const std::size_t udpLength = bvll::readU16(&udp[4]);
    // A UDP length below its own header is malformed.
    if (udpLength < kUdpHeaderSize)
        return false;
    // Example: a UDP length of 308 with 120 UDP octets captured gives a 112-octet payload.
    const auto payload =
            udp.subspan(kUdpHeaderSize, std::min(udpLength, udp.size()) - kUdpHeaderSize);
    d.payload = payload;
    // A frame the capture cut (a short snap length): the UDP header knows the rest.
    d.length = header.caplen < header.len || d.fragment
            ? std::max(payload.size(), udpLength - kUdpHeaderSize)
            : payload.size();
    if (!isBvll(d.from, d.to, payload, d.length, extraPorts))
        return false;
    d.time = captureTime(header.ts);
    return true;
}

CaptureCounts readFrom(pcap_t *p, const std::vector<std::uint16_t> &extraPorts,
                       const EachDatagram &each, const Source *source)
{
    // The handle is closed on every exit, including exceptions; closing it also closes the stream
    // and so frees the Source.
    const std::unique_ptr<pcap_t, decltype(&::pcap_close)> owner(p, ::pcap_close);
    const int linkType = ::pcap_datalink(p);
    checkLinkType(linkType);

    CaptureCounts counts;
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    int status = 0;
    // pcap_next_ex returns 1 for each record, -2 at end of file and -1 on error.
    while ((status = ::pcap_next_ex(p, &header, &data)) == 1) {
        ++counts.packets;
        CaptureDatagram d;
        if (!datagramOf(linkType, *header, data, extraPorts, d))
            continue;
        ++counts.datagrams;
        // A false return from the callback ends the read early with the counts so far.
        if (!each(d))
            return counts;
    }
    // A read that idle stopped ends normally; an interrupt throws Interrupted; any other failure
    // throws libpcap's message.
    if (status == -1) {
        if (source != nullptr && source->stopped)
            return counts;
        if (source != nullptr && source->interrupted)
            throw Interrupted("interrupted");
        throw FileError(::pcap_geterr(p));
    }
    return counts;
}

} // namespace

CaptureCounts readCapture(const std::string &path, const std::vector<std::uint16_t> &extraPorts,
                          const EachDatagram &each, int interruptFd,
                          const std::function<bool()> &idle)
{
    auto source = std::make_unique<Source>();
    source->interruptFd = interruptFd;
    source->idle = idle;
    // O_NONBLOCK: opening a FIFO waits for no writer; the reads wait in poll instead.
    source->fd.reset(path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source->fd.valid())
        throw FileError(std::strerror(errno));
    Source *const reading = source.get();
    // A read-only cookie stream: no write or seek, and closing it deletes the Source.
    std::FILE *file = ::fopencookie(reading, "rb", {readSource, nullptr, nullptr, closeSource});
    if (file == nullptr)
        throw FileError(std::strerror(errno));
    // Until here the unique_ptr frees the Source if anything throws.
    source.release(); // the stream's now
    // A 64 KiB buffer so each record does not cost a poll and a read.
    std::setvbuf(file, nullptr, _IOFBF, std::size_t {1} << 16);

    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t *p =
            ::pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, error);
    if (p == nullptr) {
        // Copied out first because fclose deletes the Source.
        const bool interrupted = reading->interrupted;
        const bool stopped = reading->stopped;
        std::fclose(file);
        if (stopped)
            return {};
        if (interrupted)
            throw Interrupted("interrupted");
        throw FileError(error);
    }
    return readFrom(p, extraPorts, each, reading);
}

// No interrupt or idle here; the file is closed on every path, through fclose on failure or by the
// pcap handle afterwards.
CaptureCounts readCapture(std::FILE *file, const std::vector<std::uint16_t> &extraPorts,
                          const EachDatagram &each)
{
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t *p =
            ::pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, error);
    if (p == nullptr) {
        std::fclose(file);
        throw FileError(error);
    }
    return readFrom(p, extraPorts, each, nullptr);
}

} // namespace ctl
