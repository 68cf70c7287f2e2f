// Arbitrary octets as a site: each BBMD's address and answer (silent, a NAK or a
// table), NAT mappings, a site prefix and a bound for discovery. Addresses come from a small
// space so that tables list each other, twice, on shared subnets and other ports.
// Findings, report, JSON and dot must come out of any site; the JSON is the compact
// dump of the document it holds; a discovery over it must stay within its bound and
// never hand out an address that is no host. The rest of the octets are a site list.
#include "audit/discovery.h"
#include "audit/file_check.h"
#include "audit/output.h"

#include "bvll/unicast.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

namespace {

class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) { }
    std::uint8_t take() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::span<const std::uint8_t> rest() const { return {data_ + pos_, size_ - pos_}; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Now and then an address that is no host: 0.0.0.0, multicast, a network or broadcast address.
bvll::BipAddress address(std::uint8_t b)
{
    const std::uint8_t host = b & 0x0F;
    bvll::Ipv4 ip = b & 0x10 ? bvll::Ipv4 {198, 51, 100, host} : bvll::Ipv4 {192, 0, 2, host};
    if ((b & 0xC0) == 0xC0)
        ip = host < 4      ? bvll::Ipv4 {0, 0, 0, 0}
                : host < 8 ? bvll::Ipv4 {224, 0, 0, host}
                           : bvll::Ipv4 {192, 0, 2, 255};
    return {ip, static_cast<std::uint16_t>(bvll::kDefaultPort + ((b >> 5) & 1))};
}

bvll::Ipv4 mask(std::uint8_t m)
{
    if (m < 0x80)
        return bvll::kAllOnesMask;
    if (m & 0x40)
        return {m, static_cast<std::uint8_t>(~m), m, 0};
    const int length = m & 0x1F;
    const std::uint32_t bits = length == 0 ? 0 : ~std::uint32_t {0} << (32 - length);
    return bvll::fromU32(bits);
}

void check(const audit::Site &site, const audit::Options &options)
{
    const std::vector<audit::Finding> findings = audit::analyse(site, options);
    bool error = false;
    bool warning = false;
    for (const audit::Finding &f : findings) {
        if (f.severity != audit::severityOf(f.kind) || f.text.find('\n') != std::string::npos)
            std::abort();
        error |= f.severity == audit::Severity::Error;
        warning |= f.severity == audit::Severity::Warning;
    }
    const int code = audit::exitCode(findings);
    if (code != (error ? audit::kExitErrors : warning ? audit::kExitWarnings : audit::kExitClean))
        std::abort();
    audit::report(site, findings);
    audit::dot(site, findings);
    const std::string text = audit::json(site, findings);
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
    if (j["findings"].size() != findings.size() || j["bbmds"].size() != site.size()
        || j.dump() + "\n" != text)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in(data, size);
    const std::uint8_t head = in.take();
    audit::Options options;
    if (head % 40 <= 32)
        options.prefix = head % 40;
    const std::size_t max = 1 + in.take() % 8;

    audit::Site site;
    const std::size_t bbmds = 1 + in.take() % 12;
    for (std::size_t i = 0; i < bbmds; ++i) {
        const bvll::BipAddress a = address(in.take());
        const std::uint8_t kind = in.take() % 4;
        if (kind == 0) {
            site.add(a, audit::Silent {});
        } else if (kind == 1) {
            const std::uint16_t result = static_cast<std::uint16_t>((in.take() << 8) | in.take());
            site.add(a, audit::Nak {result});
        } else {
            audit::Table table(in.take() % 20);
            for (bvll::BdtEntry &e : table) {
                e.bbmd = address(in.take());
                e.mask = mask(in.take());
            }
            site.add(a, std::move(table));
        }
    }
    // NAT mappings over the same small space: some right, some contradicting, some
    // read from a Network Port (after the user's, as the audit puts them).
    for (std::size_t n = in.take() % 4; n > 0; --n) {
        const bvll::BipAddress publicAddress = address(in.take());
        const bvll::BipAddress privateAddress = address(in.take());
        options.nat.push_back({publicAddress, privateAddress, (in.take() & 1) != 0});
    }
    check(site, options);

    // The same site as the network a discovery reads, from its first BBMD.
    const bvll::BipAddress first = site.bbmds().front().address;
    options.given = {first};
    audit::Discovery discovery({first}, true, max);
    for (int round = 0; !discovery.done(); ++round) {
        if (round > 64)
            std::abort();
        for (const bvll::BipAddress &a : discovery.next()) {
            if (bvll::notUnicastHost(a.address))
                std::abort();
            const audit::Bbmd *b = site.find(a);
            discovery.record(a, b ? b->answer : audit::Answer {audit::Silent {}});
        }
    }
    if (discovery.site().size() > max)
        std::abort();
    audit::Options found = discovery.options(options.prefix);
    found.nat = options.nat;
    check(discovery.site(), found);

    const audit::List list = audit::parseList(in.rest());
    for (const bvll::BipAddress &a : list.bbmds)
        if (bvll::notUnicastHost(a.address))
            std::abort();
    const audit::FileCheck file = audit::checkFile(in.rest());
    if (file.noEntry && (!file.entries.empty() || file.failure))
        std::abort();
    audit::exitCode(file);
    return 0;
}
