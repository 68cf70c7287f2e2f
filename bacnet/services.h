#pragma once

// Service data of the requests and acknowledgements this tool sends or shows: the
// octets after the APDU header. Each decoder reads the whole span and fails on
// anything left over; each encoder writes the service data only.

#include "bacnet/tags.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace bacnet {

// Why a decoder refused the service data: what a device answers it with
// (rejectReasonFor) and what the display says after "Cannot decode".
enum class DecodeFault : std::uint8_t {
    None,
    MissingParameter, // too short, or a required parameter not where it must be
    BadTag, // a tag that cannot be read
    TrailingOctets, // more after the last parameter
    OutOfRange, // a parameter outside its range
};
// "too short", "bad tag", "trailing octets", "value out of range"; "" for None.
std::string_view decodeFaultText(DecodeFault fault);
// missing-required-parameter, invalid-tag, too-many-arguments, parameter-out-of-range.
std::uint8_t rejectReasonFor(DecodeFault fault);

// Each decoder below sets *why (when given) to the reason it returns nullopt.

// ReadProperty-Request ::= object [0], property [1] enumerated, array index [2] OPTIONAL
struct ReadPropertyRequest
{
    ObjectIdentifier object;
    std::uint32_t property = 0;
    std::optional<std::uint32_t> arrayIndex;
    friend bool operator==(const ReadPropertyRequest &, const ReadPropertyRequest &) = default;
};
std::optional<ReadPropertyRequest> decodeReadPropertyRequest(std::span<const std::uint8_t> data,
                                                             DecodeFault *why = nullptr);
void encodeReadPropertyRequest(Writer &writer, const ReadPropertyRequest &request);

// ReadProperty-ACK ::= object [0], property [1], array index [2] OPTIONAL, value [3]
// value: the octets between opening and closing tag 3, as they are.
struct ReadPropertyAck
{
    ObjectIdentifier object;
    std::uint32_t property = 0;
    std::optional<std::uint32_t> arrayIndex;
    std::span<const std::uint8_t> value;
};
std::optional<ReadPropertyAck> decodeReadPropertyAck(std::span<const std::uint8_t> data,
                                                     DecodeFault *why = nullptr);
void encodeReadPropertyAck(Writer &writer, const ReadPropertyAck &ack);

// WriteProperty-Request ::= object [0], property [1], array index [2] OPTIONAL,
// value [3], priority [4] Unsigned (1..16) OPTIONAL
struct WritePropertyRequest
{
    ObjectIdentifier object;
    std::uint32_t property = 0;
    std::optional<std::uint32_t> arrayIndex;
    std::span<const std::uint8_t> value;
    std::optional<std::uint8_t> priority;
};
std::optional<WritePropertyRequest> decodeWritePropertyRequest(std::span<const std::uint8_t> data,
                                                               DecodeFault *why = nullptr);
void encodeWritePropertyRequest(Writer &writer, const WritePropertyRequest &request);

// ReinitializeDevice-Request ::= reinitialized-state [0] enumerated,
// password [1] CharacterString OPTIONAL
struct ReinitializeDeviceRequest
{
    std::uint32_t state = 0; // kColdstart ... kActivateChanges
    std::optional<std::string> password;
    friend bool operator==(const ReinitializeDeviceRequest &,
                           const ReinitializeDeviceRequest &) = default;
};
std::optional<ReinitializeDeviceRequest>
decodeReinitializeDeviceRequest(std::span<const std::uint8_t> data, DecodeFault *why = nullptr);
void encodeReinitializeDeviceRequest(Writer &writer, const ReinitializeDeviceRequest &request);

// Device instances low..high, both ends included (0..4194303).
struct InstanceRange
{
    std::uint32_t low = 0;
    std::uint32_t high = kMaxInstance;
    friend constexpr bool operator==(InstanceRange, InstanceRange) = default;
};

// Who-Is-Request ::= low limit [0], high limit [1], both or neither
struct WhoIsRequest
{
    std::optional<InstanceRange> range;
    friend constexpr bool operator==(const WhoIsRequest &, const WhoIsRequest &) = default;
};
std::optional<WhoIsRequest> decodeWhoIs(std::span<const std::uint8_t> data,
                                        DecodeFault *why = nullptr);
void encodeWhoIs(Writer &writer, const WhoIsRequest &request);

// I-Am-Request ::= device object identifier, max APDU length accepted (unsigned),
// segmentation supported (enumerated), vendor id (Unsigned16), all application-tagged
struct IAmRequest
{
    ObjectIdentifier device;
    std::uint32_t maxApduLengthAccepted = 0;
    std::uint32_t segmentation = 0; // kSegmentedBoth ... kNoSegmentation
    std::uint16_t vendorId = 0;
    friend constexpr bool operator==(const IAmRequest &, const IAmRequest &) = default;
};
std::optional<IAmRequest> decodeIAm(std::span<const std::uint8_t> data, DecodeFault *why = nullptr);
void encodeIAm(Writer &writer, const IAmRequest &request);

// Who-Has-Request ::= limits [0] [1] OPTIONAL, then object identifier [2] or object name [3]
struct WhoHasRequest
{
    std::optional<InstanceRange> range;
    std::variant<ObjectIdentifier, std::string> object;
    friend bool operator==(const WhoHasRequest &, const WhoHasRequest &) = default;
};
std::optional<WhoHasRequest> decodeWhoHas(std::span<const std::uint8_t> data,
                                          DecodeFault *why = nullptr);
void encodeWhoHas(Writer &writer, const WhoHasRequest &request);

// I-Have-Request ::= device identifier, object identifier, object name, application-tagged
struct IHaveRequest
{
    ObjectIdentifier device;
    ObjectIdentifier object;
    std::string objectName;
    friend bool operator==(const IHaveRequest &, const IHaveRequest &) = default;
};
std::optional<IHaveRequest> decodeIHave(std::span<const std::uint8_t> data,
                                        DecodeFault *why = nullptr);
void encodeIHave(Writer &writer, const IHaveRequest &request);

} // namespace bacnet
