// Arbitrary octets as what reaches the probe's socket: a small site of four BBMDs
// (tables from the first octets), then datagrams, each from one of the BBMDs or a
// stranger. Half of them are made copies of this run's probe with fuzzed parts, so
// that the decoder's deep paths are reached. Findings, grid, JSON and graph must
// come out of any of it, and no copy may fill a cell of a BBMD not sent a probe.
#include "audit/probe.h"
#include "audit/probe_output.h"

#include "bvll/bvll.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace {

constexpr std::uint64_t kNonce = 0x00000000deadbeefULL;

bvll::BipAddress at(std::uint8_t n)
{
    return {{192, 0, 2, static_cast<std::uint8_t>(1 + n % 4)}, 47808};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::size_t pos = 0;
    const auto take = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
    audit::Site site;
    for (std::uint8_t n = 0; n < 4; ++n) {
        const std::uint8_t shape = take();
        audit::Table table;
        for (std::uint8_t m = 0; m < 4; ++m)
            if (shape & (1 << m))
                table.push_back(
                        {at(m), shape & 0x10 ? bvll::Ipv4 {255, 255, 255, 0} : bvll::kAllOnesMask});
        site.add(at(n), shape & 0x20 ? audit::Answer {audit::Silent {}} : audit::Answer {table});
    }
    audit::Probe probe(site, kNonce);
    const std::uint8_t roles = take();
    for (std::size_t i = 0; i < 4; ++i) {
        probe.setLocal(i, at(0));
        probe.setRegistration(i,
                              roles & (1 << i) ? audit::Registration::Registered
                                               : audit::Registration::Refused);
        if (roles & (0x10 << i))
            probe.setSent(i, audit::Sending::Sent);
    }
    while (pos < size) {
        const std::uint8_t head = take();
        const std::size_t length = std::min<std::size_t>(take(), size - pos);
        std::vector<std::uint8_t> octets(data + pos, data + pos + length);
        pos += length;
        if (head & 0x80) {
            // A copy of the probe through (head & 7) with the fuzzed octets put over it.
            const auto message =
                    audit::probeMessage({kNonce, static_cast<std::uint32_t>(head & 7)});
            std::vector<std::uint8_t> copy = {0x81, 0x04, 0, 0, 192, 0, 2, 9, 0xBA, 0xC0};
            copy.insert(copy.end(), message.begin() + 4, message.end());
            for (std::size_t k = 0; k < octets.size() && k + 10 < copy.size(); k += 2)
                copy[10 + octets[k] % (copy.size() - 10)] =
                        k + 1 < octets.size() ? octets[k + 1] : 0;
            bvll::writeU16(&copy[2], static_cast<std::uint16_t>(copy.size()));
            octets = std::move(copy);
        }
        const bvll::BipAddress from =
                head & 0x40 ? bvll::BipAddress {{198, 51, 100, 1}, 47808} : at(head >> 3);
        if ((head & 0x3F) == 0x3F)
            probe.close();
        probe.arrive(from, octets, std::chrono::microseconds(head));
    }
    for (const audit::Link &l : probe.links())
        if (l.copies > 0 && probe.sending(l.from) == audit::Sending::NotSent)
            std::abort();
    const auto findings = audit::merged(audit::analyse(site), probe.findings());
    std::ostringstream text;
    audit::writeProbeReport(text, probe);
    std::ostringstream json;
    audit::writeProbeJson(json, probe, nlohmann::ordered_json::object());
    if (!nlohmann::json::accept(json.str()))
        std::abort();
    (void)audit::probeDot(site, findings, probe);
    return 0;
}
