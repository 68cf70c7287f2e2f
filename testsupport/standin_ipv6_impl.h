#pragma once

// The IPv6 stand-in BBMD's inside, shared by its two files: standin_ipv6.cpp (the
// socket, BVLL and forwarding) and standin_ipv6_device.cpp (its device and
// Network Port object).

#include "bacnet/services.h"
#include "bvll/ipv6.h"
#include "net/unique_fd.h"
#include "testsupport/standin_device.h"
#include "testsupport/standin_ipv6.h"

#include <sys/eventfd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace testsupport {

struct Ipv6Bbmd::Impl
{
    static constexpr bvll::ipv6::Ipv6 kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

    net::UniqueFd fd;
    net::UniqueFd stop {::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::uint16_t port = 0;
    std::uint32_t instance = 1001;
    std::thread thread;

    mutable std::mutex mutex;
    Ipv6Behaviour behaviour;
    std::vector<bvll::ipv6::Address> bdt;
    std::vector<Ipv6FdtEntry> fdt;
    std::vector<std::uint32_t> devices;
    std::map<std::uint8_t, int> received;
    std::map<std::uint8_t, int> confirmed;
    std::vector<bvll::ipv6::Vmac> resolutionsAsked; // for VMACs not its own
    bool changesPending = false;
    int activations = 0;
    int trapMatches = 0;
    bool trapSprung = false;
    std::atomic<int> busy {0};

    bvll::ipv6::Vmac vmac() const { return bvll::ipv6::vmacOf(instance & 0x3FFFFF); }
    bvll::ipv6::Address self() const { return {kLoopback, port}; }

    template<class Build> void sendBuilt(const bvll::ipv6::Address &to, Build build)
    {
        std::vector<std::uint8_t> out(bvll::kPacketBufferSize);
        out.resize(build(std::span(out)));
        send(to, out);
    }

    // The socket, BVLL and forwarding (standin_ipv6.cpp).
    void send(const bvll::ipv6::Address &to, std::span<const std::uint8_t> octets);
    void result(const bvll::ipv6::Address &to, std::uint16_t code);
    const Ipv6FdtEntry *foreignDevice(const bvll::ipv6::Address &a) const;
    // An NPDU broadcast on its link by originator: what the link's devices answer,
    // and the forwards to foreign devices (but skip) and, when toPeers, BDT peers.
    void broadcastOnLink(const bvll::ipv6::Vmac &source, const bvll::ipv6::Address &originator,
                         std::span<const std::uint8_t> npdu, bool toPeers,
                         const std::optional<bvll::ipv6::Address> &skip);
    // Its devices and its own answer a Who-Is heard on the link with I-Am broadcasts,
    // which reach its foreign devices as Forwarded-NPDUs.
    void answerWhoIs(std::span<const std::uint8_t> npdu);
    // A Who-Is in npdu: its range (nullopt inside for all), or nothing.
    static std::optional<std::optional<bacnet::InstanceRange>>
    whoIsRange(std::span<const std::uint8_t> npdu);
    void handle(const bvll::ipv6::Address &from, std::span<const std::uint8_t> octets);
    void loop();

    // The device and its Network Port object (standin_ipv6_device.cpp).
    static std::vector<std::uint8_t> npduOf(std::span<const std::uint8_t> apdu);
    static std::vector<std::uint8_t> iAmNpdu(std::uint32_t instance);
    void serveUnicast(const bvll::ipv6::Address &from, const bvll::ipv6::Vmac &source,
                      std::span<const std::uint8_t> npdu);
    // The behaviour's trap: true when it takes this request, unanswered.
    bool trap(const bacnet::ApduHeader &h, std::span<const std::uint8_t> body);
    detail::ServiceAnswer error(std::uint32_t errorClass, std::uint32_t code);
    detail::ServiceAnswer serve(std::uint8_t service, std::span<const std::uint8_t> data);
    bool isPort(bacnet::ObjectIdentifier o) const;
    detail::ServiceAnswer readPort(std::span<const std::uint8_t> data);
    detail::ServiceAnswer writePort(std::span<const std::uint8_t> data);
};

} // namespace testsupport
