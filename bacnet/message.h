#pragma once

// What a monitored datagram says above the BVLL, for the terminal and for JSON:
// describeNpdu() reads the NPDU and its APDU (or network layer message) into plain
// data, messageLines() turns that into text. It runs on every datagram of a flood,
// so describing allocates nothing but the object names of Who-Has and I-Have.

#include "bacnet/apdu.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bacnet {

// Fields of the network layer messages that are cheap to read.
struct NetworkMessageInfo
{
    std::uint8_t type = 0;
    std::string_view name; // "" for a reserved or proprietary type
    std::uint16_t vendorId = 0; // proprietary types (0x80 and up)
    // Who-Is-Router (when given), I-Could-Be-Router, Reject-Message, Establish- and
    // Disconnect-Connection: the DNET; Network-Number-Is: the network number.
    std::optional<std::uint16_t> network;
    // I-Am-Router, Router-Busy, Router-Available: the first networks and how many.
    std::array<std::uint16_t, 8> networks {};
    std::size_t networkCount = 0;
    std::optional<std::uint8_t> rejectReason; // Reject-Message-To-Network
    std::optional<std::uint8_t> performanceIndex; // I-Could-Be-Router-To-Network
    std::optional<std::uint8_t> terminationTime; // Establish-Connection-To-Network
    std::optional<std::uint8_t> ports; // Initialize-Routing-Table(-Ack)
    std::optional<bool> configured; // Network-Number-Is
    std::string_view rejectReasonName; // "" when unknown
};
// Reasons of Reject-Message-To-Network: "other", "unknown-network", "router-busy",
// "unknown-message-type", "message-too-long", "security-error", "addressing-error".
std::string_view networkRejectReasonName(std::uint8_t reason);

struct MessageInfo
{
    bool npduDecoded = false;
    std::uint8_t control = 0; // as received
    Npdu npdu;
    std::optional<NetworkMessageInfo> networkMessage;

    std::optional<ApduHeader> apdu;
    std::string_view pduType; // "Confirmed-Request" ...
    std::string_view service; // "readProperty", "who-Is"; "" when unknown or not carried
    std::size_t serviceDataSize = 0; // octets after the APDU header

    std::optional<WhoIsRequest> whoIs;
    std::optional<IAmRequest> iAm;
    std::optional<WhoHasRequest> whoHas;
    std::optional<IHaveRequest> iHave;
    // readProperty and writeProperty requests, and an unsegmented readProperty ACK
    std::optional<ReadPropertyRequest> property;
    std::optional<ErrorInfo> error;
    std::string_view errorClass; // names; "" when unknown
    std::string_view errorCode;
    std::string_view reason; // Reject and Abort; "" when unknown
    // The other names, resolved here once for every rendering; "" when unknown.
    std::string_view priority; // "normal", "urgent", ...
    std::string_view propertyName; // of property
    std::string_view segmentation; // of i-Am
    // Object types: property's object, i-Am's device, who-Has's object, or i-Have's
    // device and then its object.
    std::array<std::string_view, 2> objectType {};

    // The BVLC length claimed more octets than the datagram held: the NPDU read is
    // cut short (set by decodeDatagram; 0 when not).
    std::uint16_t bvlcLength = 0;
    std::size_t octetsReceived = 0;
    bool npduCut() const { return bvlcLength > octetsReceived; }

    // Why reading stopped ("truncated APDU", "unknown APDU type 9", "malformed i-Am");
    // empty when everything was read.
    std::string_view problem;
    // Why a service decoder refused, shown after the problem: "(trailing octets)".
    DecodeFault fault = DecodeFault::None;
};

// npdu: the octets after the 4-octet BVLL header (10 for a Forwarded-NPDU).
MessageInfo describeNpdu(std::span<const std::uint8_t> npdu);

// The NPDU a BVLL message carries (Forwarded-NPDU, Distribute-Broadcast-To-Network,
// Original-Unicast and -Broadcast), within both the BVLC length and the octets given.
std::optional<std::span<const std::uint8_t>> npduOf(std::span<const std::uint8_t> message);

// Lines for a terminal, e.g.
//   NPDU: control 0x20, DNET 65535, hop count 255
//   Unconfirmed-Request who-Is 100-200
class LineSink
{
public:
    virtual ~LineSink() = default;
    virtual void line(std::string_view text) = 0;
};
void writeLines(const MessageInfo &info, LineSink &sink);
std::vector<std::string> messageLines(const MessageInfo &info);

} // namespace bacnet
