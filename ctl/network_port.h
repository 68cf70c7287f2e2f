#pragma once

// A BBMD as a BACnet device: its Device object's facts and the Network Port that
// is the BBMD, found and read with confirmed requests; its tables read and written
// as that port's properties.

#include "bacnet/revision.h"
#include "bacnet/types.h"
#include "bvll/ipv6.h"
#include "ctl/device_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

struct DeviceFacts
{
    std::uint32_t instance = 0;
    std::string name;
    std::optional<std::uint32_t> vendor;
    std::string vendorName;
    std::optional<std::uint32_t> revision; // Protocol_Revision
    std::optional<std::uint32_t> segmentation;
    std::optional<std::uint32_t> maxApdu;
    std::vector<bacnet::ObjectIdentifier> ports; // network-port objects of its Object_List
};

struct PortFacts
{
    std::uint32_t instance = 0;
    std::optional<std::uint32_t> ipMode;
    std::optional<std::vector<std::uint8_t>> ipAddress;
    std::optional<std::vector<std::uint8_t>> subnetMask;
    std::optional<std::uint32_t> udpPort;
    std::optional<bool> acceptFdRegistrations;
    std::optional<bool> changesPending;
    std::optional<bacnet::HostNPort> fdBbmdAddress;
    std::optional<std::uint32_t> fdSubscriptionLifetime;
};

struct Inquiry
{
    // 0, or the exit code of why the device could not be read (no answer, ...).
    int code = 0;
    std::string failure;
    DeviceFacts device;
    // The BBMD's Network Port; none for a device of revision 16 or earlier, or one
    // whose port cannot be read (failure notes say why).
    std::optional<PortFacts> port;
    // Without a port: why, "no Network Port ..." only when there is none.
    std::string noPort;
    std::vector<std::string> notes;
    // None of the device's own properties could be read: the exit code and why.
    bool nothingRead = false;
    int readCode = 0;
    std::string readFailure;
    std::size_t mostOutstanding = 0; // requests to the device at once, at most

    bool networkPortTables() const
    {
        return port && device.revision && bacnet::hasNetworkPort(*device.revision);
    }
};

struct InquiryOptions
{
    std::optional<std::uint32_t> portInstance; // --network-port
    bool portProperties = true; // read the port's own facts too (info)
};

// Runs on the client's engine; done runs once, from a completion.
void inquire(DeviceClient &client, const Peer &bbmd, const InquiryOptions &options,
             std::function<void(Inquiry &&)> done);
// Until done; false in Inquiry::code when interrupted.
Inquiry inquire(DeviceClient &client, const Peer &bbmd, const InquiryOptions &options,
                int interruptFd);

nlohmann::json inquiryJson(const Inquiry &inquiry);
// The lines of info, "device 1001 ...".
std::vector<std::string> inquiryLines(const Inquiry &inquiry);

// A table read as a Network Port property, as BVLL entries.
struct PortTable
{
    int code = 0; // exit code of a failure, with message
    std::string message;
    std::vector<bvll::BdtEntry> bdt;
    std::vector<bvll::FdtEntry> fdt;
    int attempts = 0;
    std::chrono::microseconds elapsed {0};
};
PortTable readPortBdt(DeviceClient &client, const Peer &bbmd, std::uint32_t port, int interruptFd);
// The same on the client's engine, done from a completion.
void readPortBdt(DeviceClient &client, const Peer &bbmd, std::uint32_t port,
                 std::function<void(PortTable &&)> done);
PortTable readPortFdt(DeviceClient &client, const Peer &bbmd, std::uint32_t port, int interruptFd);
// The value of a BDT written as its port's property.
std::vector<std::uint8_t> bdtValue(std::span<const bvll::BdtEntry> entries);
// The same over BACnet/IPv6: 16-octet addresses, no mask.
std::vector<std::uint8_t> bdtValue(std::span<const bvll::ipv6::Address> entries);
// How many entries fit in one unsegmented WriteProperty of an APDU of maxApdu octets.
std::size_t entriesThatFit(std::size_t maxApdu, bool ipv6 = false);
// The APDU of that WriteProperty.
std::size_t writePropertySize(std::span<const std::uint8_t> value);

// The exit code of a confirmed request that did not end in an ACK, and its message.
int confirmedFailure(const Confirmed &c, const Peer &peer, const std::string &what,
                     std::string &message);

} // namespace ctl
