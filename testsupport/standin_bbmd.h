#pragma once

// A stand-in BBMD for tests and benchmarks: answers Read-BDT, Write-BDT,
// Read-FDT, Register and Delete from tables it holds, distributes broadcasts as a
// BBMD does, has simulated devices that answer Who-Is and Who-Has, and misbehaves
// on request. One Site serves many BBMDs at once, each on its own loopback address
// or port, from one poll thread. It binds loopback addresses (127.0.0.0/8) only.
//
// Where a BBMD of the site forwards to another of the same site, the datagram is
// handed over in-process (no socket, no directed broadcast ever leaves); real UDP
// goes only to loopback destinations that are not stand-ins of the site (foreign
// devices, the programs under test), paced by the receiver's free buffer space.
//
// Forwarding, as a BBMD does it:
//   Distribute-Broadcast-To-Network from a registered foreign device: to its own
//     devices, as a Forwarded-NPDU to every BDT peer but itself and to every other
//     foreign device; from anyone else: NAK 0x0060.
//   Forwarded-NPDU (from any sender, listed in the BDT or not): to its devices and
//     its foreign devices, never on to peers.
//   Original-Broadcast-NPDU from its subnet (its devices, or a loopback sender that
//     is not one of its foreign devices): Forwarded-NPDU to peers and foreign devices.
//     One from a foreign device is dropped: those must use Distribute-Broadcast.
//   Original-Unicast-NPDU: to the routed devices its DNET/DADR names; else ignored.
//   A BDT entry with mask 255.255.255.255 is a unicast to that peer; another mask a
//   directed broadcast to the peer's subnet, which the site passes or drops.
// Whatever its tables say, it sends only to loopback unicast addresses.
//
// With device objects (setDevice) it is also a BACnet device: it answers the
// confirmed requests and unicast Who-Is of an Original-Unicast-NPDU without DNET.

#include "bvll/entry.h"
#include "testsupport/standin_write_faults.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Behaviour
{
    enum class Garbage { None, Before, Instead };

    bool silent = false; // never answers nor forwards
    bool nak = false; // answers every request with its own NAK
    std::optional<std::uint16_t> result; // answers every request with a Result of this code
    std::chrono::milliseconds delay {0}; // answers this late
    bool twice = false; // sends every answer twice
    bool fromOtherPort = false; // answers from another port of its address
    std::optional<bvll::Ipv4> fromAddress; // answers from another loopback address
    Garbage garbage = Garbage::None; // a datagram that is no BVLL answer
    bool ignoreWrites = false; // acknowledges a Write-BDT but keeps its table
    std::vector<bvll::BipAddress> dropTo; // BDT peers it forwards nothing to (a firewall)
    bool forwardTwice = false; // sends every forward twice
    bool noForeignForwarding = false; // forwards nothing to foreign devices
    bool refuseRegistrations = false; // answers Register with NAK 0x0030
    bool refuseDeletes = false; // answers Delete-Foreign-Device-Table-Entry with NAK 0x0050
    WriteFaults writes; // writes of the table that fail (standin_write_faults.h)

    // Facts measured on a real BBMD, on by default; asTheStandardReads() turns them off.
    // It never forwards a broadcast to a foreign device at the Forwarded-NPDU's
    // originating address, nor to itself (true: it does, as the standard reads).
    bool echoToOriginator = false;
    // It hears its own local broadcast of a Forwarded-NPDU and forwards it to its
    // foreign devices a second time: each of them gets every broadcast twice.
    bool selfEcho = true;
    // Its NAT setting (BACnet_IP_Global_Address): the address it tells the others.
    // Its Network Port says so: BACnet_IP_NAT_Traversal true and this global address.
    std::optional<bvll::BipAddress> globalAddress;
    // Behind a simulated NAT router that forwards its global address to it: the
    // site's stand-ins reach it there too (data only, nothing is sent to it).
    bool behindNat = false;
    // With a global address set it still lists its peers but forwards nothing, to
    // peers nor to foreign devices; its own devices still hear their broadcasts.
    bool natFault = true;

    Behaviour &asTheStandardReads()
    {
        echoToOriginator = true;
        selfEcho = false;
        natFault = false;
        return *this;
    }
};

// behaving([](Behaviour &b) { b.silent = true; })
template<class Change> Behaviour behaving(Change change)
{
    Behaviour b;
    change(b);
    return b;
}

struct Endpoint
{
    bvll::Ipv4 address {127, 0, 0, 1};
    std::uint16_t port = 0;
    std::string text() const; // "127.0.0.1:54321"
};

// A device on a stand-in's subnet (or behind a router on it).
struct SimulatedDevice
{
    std::uint32_t instance = 0;
    // The originator of its broadcasts, as its BBMD forwards them: data only, never
    // a destination. A routed device's is its router's.
    bvll::BipAddress address;
    // Behind a router: the network and MAC there (its I-Am carries SNET/SADR). The
    // MAC must not be empty.
    std::optional<std::uint16_t> network;
    std::vector<std::uint8_t> mac;
    std::uint32_t maxApdu = 1476;
    std::uint32_t segmentation = 3; // no-segmentation
    std::uint16_t vendor = 0;
    // Objects it holds, for Who-Has: analog-value 1, 2, ... in this order.
    std::vector<std::string> objectNames;
};

// The BACnet device inside a stand-in BBMD, answering confirmed requests sent to the
// BBMD itself: ReadProperty of its Device and Network Port, WriteProperty of the
// port's BBMD_Broadcast_Distribution_Table and BBMD_Accept_FD_Registrations, and
// ReinitializeDevice ACTIVATE_CHANGES. Answers follow the Behaviour (silent,
// delay, twice, fromOtherPort, fromAddress, garbage, ignoreWrites); a write of
// BBMD_Accept_FD_Registrations sets refuseRegistrations.
struct DeviceObjects
{
    std::uint32_t instance = 1001;
    std::uint16_t vendor = 0;
    std::string name = "BBMD 1001"; // Object_Name
    std::string vendorName = "stand-in"; // Vendor_Name
    // 16 or less: no Network Port object, and Write-BDT works. 17 and later: the
    // table is the Network Port's, and Write-BDT is answered with NAK 0x0010.
    std::uint8_t revision = 28;
    bool segmentation = false; // segmented-both, else no-segmentation
    std::uint16_t maxApdu = 1476; // Max_APDU_Length_Accepted, 50 to 1476
    std::uint32_t networkPort = 1; // instance of its Network Port
    // BACnet_IP_Mode it reports (bacnet::kIpModeNormal ...): a real one may say
    // normal although it is a BBMD.
    std::uint32_t ipMode = 2;
    std::string password; // ReinitializeDevice needs it when not empty
    // A fault seen in the field: a well-formed write of the table is answered with
    // Error (object, invalid-data-type), yet the live table becomes the value's
    // octets read as 10-octet BVLL entries.
    bool garbageOnWrite = false;
    // Takes instance 4194303 for its own Device and Network Port, as devices since
    // protocol revision 4 do; an older one answers unknown-object.
    bool wildcard = true;
};

// The device setDevices(first, count) gives this instance: on the BBMD's own
// subnet, at 192.0.2.(instance % 254 + 1), port 47808 + instance / 254.
SimulatedDevice simulatedDevice(std::uint32_t instance);

class Site;

class Bbmd
{
public:
    Endpoint endpoint() const { return endpoint_; }
    std::string hostPort() const { return endpoint_.text(); }

    void setBehaviour(const Behaviour &behaviour);
    void setBdt(std::vector<bvll::BdtEntry> bdt);
    std::vector<bvll::BdtEntry> bdt() const;
    // The time remaining counts down from the time-to-live plus 30 s of grace (on
    // the site's clock); an entry is purged when it reaches 0.
    std::vector<bvll::FdtEntry> fdt() const;
    // Messages of this function received so far (answered or not), also those
    // handed over in-process by other stand-ins of the site.
    int received(bvll::Function function) const;
    // Every datagram received on its socket, in order.
    std::vector<std::vector<std::uint8_t>> datagrams() const;

    // Its devices: instances first to first + count - 1 (see simulatedDevice), or
    // these. Replaces those it had.
    void setDevices(std::uint32_t firstInstance, std::size_t count);
    void setDevices(std::vector<SimulatedDevice> devices);
    // Messages that reached at least one of its devices: all, or the unconfirmed
    // requests of this service (bacnet::kWhoIs, ...). Their own answers count too.
    int deviceMessages() const;
    int deviceMessages(std::uint8_t unconfirmedService) const;
    // Forwards it could not deliver: to an address that is neither on loopback nor
    // a stand-in of the site (a BDT entry such as 192.0.2.20).
    int undeliverable() const;

    // Gives it device objects, or (nullopt) takes them away: without them it is
    // a BBMD and nothing more. Changes_Pending starts false.
    void setDevice(std::optional<DeviceObjects> device);
    std::optional<DeviceObjects> device() const;
    // Changes_Pending of its Network Port: set by a successful write, cleared by
    // ReinitializeDevice ACTIVATE_CHANGES.
    bool changesPending() const;
    // Successful ReinitializeDevice ACTIVATE_CHANGES so far.
    int activations() const;
    // Confirmed requests of this service (bacnet::kReadProperty, ...) its device
    // received, answered or not; a segmented request counts once.
    int confirmedRequests(std::uint8_t service) const;

private:
    friend class Site;
    struct State;
    Bbmd(Site &site, Endpoint endpoint, std::size_t index);
    // use(site, state) under the site's lock: the one shape of every accessor.
    template<class Use> auto locked(Use use) const;
    Site &site_;
    Endpoint endpoint_;
    std::size_t index_;
};

class Site
{
public:
    Site();
    ~Site();
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;

    // Binds address:port (port 0: one of the system's choosing); throws
    // std::runtime_error when the bind fails or the address is not loopback.
    Bbmd &add(bvll::Ipv4 address = {127, 0, 0, 1}, std::uint16_t port = 0,
              std::vector<bvll::BdtEntry> bdt = {});

    std::size_t size() const;
    Bbmd &operator[](std::size_t i);

    // Whether the routers between its BBMDs pass directed broadcasts (BDT entries
    // with a mask other than 255.255.255.255); most drop them, and so does a site
    // until told otherwise.
    void setDirectedBroadcasts(bool pass);

    // Moves the site's clock on, for the ageing of registrations.
    void advance(std::chrono::seconds by);

    // Waits until every datagram waiting on the stand-ins' sockets is handled and
    // everything they forward has been sent; false when timeout passed first (a
    // receiver that does not read holds up what is sent to it).
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    friend class Bbmd;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport
