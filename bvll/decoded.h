#pragma once

// The BVLL layer of a datagram, decoded once: every rendering (the window's lines,
// bbmdctl's text, summary and JSON) reads this value, none reads the octets again.
// The layer is a variant, one alternative per BVLL this tool knows (Annex J here);
// a datagram of no known BVLL keeps only its header octets, if any.

#include "bvll/bvll.h"
#include "bvll/entry.h"
#include "bvll/ipv6.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace bvll {

// BVLL of BACnet/IPv4 (type 0x81), from at least its two first octets.
struct Ipv4Bvll
{
    std::uint8_t function = 0;
    std::string_view name; // "Forwarded-NPDU"; "Invalid BVLC Function" from 0x0C up
    std::uint16_t length = 0; // the BVLC length; 0 when the header is not whole

    // The fixed fields behind the header, set when the length and the octets hold them.
    std::optional<std::uint16_t> resultCode; // Result
    std::string_view resultName; // "Success", "Unknown"
    std::optional<BipAddress> originator; // Forwarded-NPDU
    std::optional<std::uint16_t> timeToLive; // Register-Foreign-Device
    std::optional<BipAddress> deleteEntry; // Delete-Foreign-Device-Table-Entry
    // A function with fixed fields whose test failed: "Malformed BVLC result."
    std::string_view malformed;

    // Write-BDT, Read-BDT-Ack, Read-FDT-Ack: the whole entries that lie within both
    // the BVLC length and the octets, 10 octets each.
    enum class List : std::uint8_t { None, Bdt, Fdt };
    List list = List::None;
    std::span<const std::uint8_t> entryOctets;

    std::size_t entryCount() const { return entryOctets.size() / kEntrySize; }
    BdtEntry bdtEntry(std::size_t k) const { return decodeBdtEntry(entry(k)); }
    FdtEntry fdtEntry(std::size_t k) const { return decodeFdtEntry(entry(k)); }

private:
    ConstEntryOctets entry(std::size_t k) const
    {
        return entryOctets.subspan(k * kEntrySize).first<kEntrySize>();
    }
};

// BVLL of BACnet/IPv6 (type 0x82), from at least its two first octets. The fields
// are those of bvll::ipv6::Message, set when the datagram passes the codec's guards
// or is only cut short behind the fixed fields of an NPDU-carrying function.
struct Ipv6Bvll
{
    std::uint8_t function = 0;
    std::string_view name; // "Forwarded NPDU"; "Invalid BVLC Function" from 0x0D up
    std::uint16_t length = 0; // the BVLC length; 0 when the header is not whole

    std::optional<ipv6::Vmac> source; // the original source's for the forwarded
    std::optional<ipv6::Vmac> destination; // the target's for an address resolution
    // The original's for Forwarded-NPDU and Forwarded-Address-Resolution, the
    // entry's for Delete-Foreign-Device-Table-Entry.
    std::optional<ipv6::Address> address;
    std::optional<std::uint16_t> resultCode;
    std::string_view resultName;
    std::optional<std::uint16_t> timeToLive;
    std::span<const std::uint8_t> wrapper; // Secure-BVLL
    // Why the codec refused the datagram: "BVLC length 12 in 10 octets". Empty when
    // the fields are set.
    std::string malformed;

    bool whole() const { return malformed.empty(); }
    // The fields as the codec's message, for its text lines; npdu is the carried one.
    ipv6::Message message(std::span<const std::uint8_t> npdu) const;
};

// Another BVLL is one more alternative here and one more case in decodeBvll.
using BvllLayer = std::variant<std::monostate, Ipv4Bvll, Ipv6Bvll>;

struct DecodedBvll
{
    std::optional<Header> header; // the four header octets, whatever the type says
    // The name of the function in octet 1, when the header is whole or the layer known.
    std::string_view name;
    BvllLayer layer;
    // The NPDU the message carries, within both the BVLC length and the octets.
    std::optional<std::span<const std::uint8_t>> npdu;
    // The BVLC length claims more octets than the datagram holds: npdu is cut.
    bool npduCut = false;

    bool known() const { return !std::holds_alternative<std::monostate>(layer); }
    const Ipv4Bvll *ipv4() const { return std::get_if<Ipv4Bvll>(&layer); }
    const Ipv6Bvll *ipv6() const { return std::get_if<Ipv6Bvll>(&layer); }
};

// Nothing past the end of message is read, whatever its BVLC length claims.
DecodedBvll decodeBvll(std::span<const std::uint8_t> message);

} // namespace bvll
