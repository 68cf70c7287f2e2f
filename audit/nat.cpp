#include "audit/nat.h"

#include "bvll/text_format.h"

namespace audit {
namespace {

BipAddress fromKey(std::uint64_t key)
{
    return {bvll::fromU32(static_cast<std::uint32_t>(key >> 16)), static_cast<std::uint16_t>(key)};
}

} // namespace

NatMap::NatMap(std::span<const NatMapping> mappings)
{
    using bvll::bipText;
    std::unordered_map<std::uint64_t, BipAddress> publicOf; // private key to public address
    for (const NatMapping &m : mappings) {
        const std::uint64_t pub = addressKey(m.publicAddress);
        const std::uint64_t priv = addressKey(m.privateAddress);
        if (pub == priv)
            continue;
        const std::string mapping = bipText(m.publicAddress) + "=" + bipText(m.privateAddress);
        if (const auto it = privateOf_.find(pub); it != privateOf_.end()) {
            if (it->second != priv)
                clashes_.push_back({"the NAT mapping " + mapping + " maps "
                                            + bipText(m.publicAddress)
                                            + " to a second BBMD (it is already "
                                            + bipText(fromKey(it->second))
                                            + "'s): one public address:port reaches one BBMD",
                                    m.publicAddress});
            continue;
        }
        if (const auto it = publicOf.find(priv); it != publicOf.end()) {
            clashes_.push_back({"the NAT mapping " + mapping + " gives " + bipText(m.privateAddress)
                                        + " a second public address (it is already reached at "
                                        + bipText(it->second)
                                        + "): the audit cannot tell the BBMDs apart",
                                m.privateAddress});
            continue;
        }
        privateOf_.emplace(pub, priv);
        publicOf.emplace(priv, m.publicAddress);
        kept_.push_back(m);
    }
}

std::uint64_t NatMap::keyOf(const BipAddress &address) const
{
    const std::uint64_t k = addressKey(address);
    if (privateOf_.empty())
        return k;
    const auto it = privateOf_.find(k);
    return it == privateOf_.end() ? k : it->second;
}

} // namespace audit
