#pragma once

// A stand-in BBMD of BACnet/IPv6 (Annex U) on [::1], for tests and by hand: its
// own thread and socket, a VMAC, a Foreign Device Table, a BDT of B/IPv6 peers,
// forwarding as a BBMD does, simulated devices that answer Who-Is, and a BACnet
// device with Device and Network Port objects (Network_Type IPv6; its BDT and FDT
// as the port's properties, the only way Annex U has to reach them).
//
// Facts measured on a real IPv6 device of a current open-source stack are
// switches of Ipv6Behaviour, each with the real behaviour as its default.
// It sends only to loopback; multicast has no route on loopback here, so a Who-Is
// to a group is handed over in-process (multicastWhoIs).

#include "bvll/ipv6.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Ipv6Behaviour
{
    // A plain device, not a BBMD (as the measured one): Register-Foreign-Device is
    // answered with NAK 0x0090, Delete with 0x00A0, Distribute-Broadcast with
    // 0x00C0, and a WriteProperty of its BDT with Simple-ACK while the table stays
    // empty.
    bool plainDevice = false;
    // Reads its own IPv6_Address and BACnet_IPv6_Multicast_Address as all zeros
    // (measured); false: as they are.
    bool zeroOwnAddress = true;
    // The groups FF0X::BAC0 whose Who-Is it answers: site (5) only, not link (2),
    // as measured.
    std::vector<std::uint8_t> whoIsScopes = {5};
    bool silent = false; // answers nothing
    bool ignoreWrites = false; // Simple-ACK to a BDT write, table kept (a BBMD)
    // Takes every broadcast and forwards none of it, to its peers or its foreign
    // devices: the tables agree, only a probe finds it.
    bool forwardsNothing = false;
    // Reads its BDT with the entries in the reverse order: the order carries no
    // meaning, so a reader must not take it for another table.
    bool reverseBdt = false;
    // A confirmed request taken unanswered, and then() called from the stand-in's
    // thread (a test sends the signal from it): the first of this service (and a
    // ReadProperty's property, when given) once `after` such requests have passed.
    struct Trap
    {
        std::uint8_t service = 0;
        std::optional<std::uint32_t> property;
        int after = 0;
        std::function<void()> then;
    };
    std::optional<Trap> trap;
    // Each datagram is handled this long after it came (a slow link or device).
    std::chrono::milliseconds delay {0};
    // No Network Port object: its reads are answered with unknown-object.
    bool noNetworkPort = false;
    // The first this many Address-Resolutions for a VMAC not its own are answered
    // (Address-Resolution-ACK from that VMAC) as if a node on its link held it.
    int heldVmacs = 0;
};

struct Ipv6FdtEntry
{
    bvll::ipv6::Address address;
    bvll::ipv6::Vmac vmac {};
    std::uint16_t timeToLive = 0;
    std::uint16_t remaining = 0;
};

class Ipv6Bbmd
{
public:
    // Binds [::1]:port (0: one of the system's choosing); throws std::runtime_error.
    explicit Ipv6Bbmd(std::uint16_t port = 0, std::uint32_t instance = 1001);
    ~Ipv6Bbmd();
    Ipv6Bbmd(const Ipv6Bbmd &) = delete;
    Ipv6Bbmd &operator=(const Ipv6Bbmd &) = delete;

    std::uint16_t port() const;
    std::string hostPort() const; // "[::1]:54321"
    bvll::ipv6::Vmac vmac() const; // its device instance, as Annex U suggests

    void setBehaviour(const Ipv6Behaviour &behaviour);
    void setBdt(std::vector<bvll::ipv6::Address> bdt);
    std::vector<bvll::ipv6::Address> bdt() const;
    std::vector<Ipv6FdtEntry> fdt() const;
    // Devices on its link, instances first .. first + count - 1, at 2001:db8::<instance>
    // (data, never a destination): each answers a Who-Is that reaches the link.
    void setDevices(std::uint32_t first, std::size_t count);

    // Messages of this function received so far.
    int received(bvll::ipv6::Function function) const;
    // The VMACs (not its own) it was asked about by Address-Resolution, in order.
    std::vector<bvll::ipv6::Vmac> addressResolutionsAsked() const;
    // Confirmed requests of this service its device received.
    int confirmedRequests(std::uint8_t service) const;
    // Whether the behaviour's trap took its request.
    bool trapSprung() const;

    // A datagram sent to FF0X::BAC0 by from (a loopback port), as if the group had
    // carried it; answers go to from by unicast. False when its scope is not one it
    // listens to (nothing answered).
    bool multicastWhoIs(std::uint8_t scope, std::uint16_t fromPort,
                        const std::vector<std::uint8_t> &datagram);

    // Waits until its socket has nothing waiting and it has handled it.
    bool settle(int timeoutMs = 5000);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport
