#pragma once

// What the BACnet/IPv6 commands share: Annex U requests answered by a Result,
// the device's IPv6 Network Port, and its tables as the port's properties.

#include "bacnet/values.h"
#include "bvll/ipv6.h"
#include "ctl/context.h"
#include "ctl/device_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ctl::ipv6 {

inline constexpr std::uint32_t kNetworkTypeIpv6 = 9;
inline constexpr std::uint32_t kPropBacnetIpv6Mode = 435;
inline constexpr std::uint32_t kPropIpv6Address = 436;
inline constexpr std::uint32_t kPropIpv6PrefixLength = 437;
inline constexpr std::uint32_t kPropBacnetIpv6UdpPort = 438;
inline constexpr std::uint32_t kPropBacnetIpv6MulticastAddress = 440;

std::string resultText(std::uint16_t code);
nlohmann::json resultJson(std::uint16_t code);
nlohmann::json addressJson(const bvll::ipv6::Address &a);

// One Annex U request whose answer is a BVLC-Result from the peer.
Asked askResult(Context &ctx, Engine &engine, const Peer &peer, std::vector<std::uint8_t> octets,
                Request::Kind kind);
// Its two halves, for a request run with others on one engine: answers, the result
// codes that answer it (empty: any; a Result has no invoke ID, so a renewal's
// success must not end a Distribute-Broadcast that only a NAK answers).
Request resultRequest(const Context &ctx, const Peer &peer, std::vector<std::uint8_t> octets,
                      Request::Kind kind, std::vector<std::uint16_t> answers = {});
// The exit code and message of its outcome; fills the report's "result" and "attempts".
Asked judgeResult(Context &ctx, const Peer &peer, Outcome outcome);
// The code of an answered Result, or nothing.
std::optional<std::uint16_t> resultCodeOf(const Outcome &o);

struct Port6
{
    std::uint32_t instance = 0;
    std::optional<std::uint32_t> mode;
    std::optional<std::vector<std::uint8_t>> address;
    std::optional<std::uint32_t> prefix;
    std::optional<std::uint32_t> udpPort;
    std::optional<std::vector<std::uint8_t>> multicast;
    std::optional<bool> acceptFd;
    std::optional<bool> changesPending;
};

struct Found
{
    int code = kExitOk;
    std::string message;
    std::uint32_t device = 0;
    std::string name;
    std::optional<std::uint32_t> revision;
    std::optional<std::uint32_t> vendor;
    std::optional<std::uint32_t> maxApdu; // Max_APDU_Length_Accepted
    std::optional<std::uint32_t> segmentation; // Segmentation_Supported
    std::optional<Port6> port;
};

// The device's Network Port of type IPv6: the one asked for, else the first.
Found findPort(DeviceClient &client, const Peer &bbmd, std::optional<std::uint32_t> wanted,
               bool properties);

std::string octetAddress(const std::optional<std::vector<std::uint8_t>> &v);
bool allZero(const std::optional<std::vector<std::uint8_t>> &v);

struct Table
{
    int code = kExitOk;
    std::string message;
    std::vector<bvll::ipv6::Address> bdt;
    std::vector<bacnet::FdtEntry> fdt;
    int attempts = 0;
    std::chrono::microseconds elapsed {0};
};

// The B/IPv6 entries of a BDT property's value; nothing (and why, "a BDT entry that
// is no IPv6 address") when it holds anything else.
std::optional<std::vector<bvll::ipv6::Address>> bdtOf(std::span<const std::uint8_t> value,
                                                      std::string &problem);

Table readPortTable(DeviceClient &client, const Peer &bbmd, std::uint32_t port, bool bdt);

std::string bdtText(const std::vector<bvll::ipv6::Address> &bdt);
nlohmann::json bdtJson6(const std::vector<bvll::ipv6::Address> &bdt);
std::optional<bvll::ipv6::Address> fdtAddress(const bacnet::FdtEntry &e);
// "[2001:db8::10]:47808", "2001:db8::10" or "::1": one entry. Throws UsageError.
bvll::ipv6::Address entryOf(const std::string &text);

} // namespace ctl::ipv6
