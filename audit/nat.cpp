/*
 * Turns a list of NAT mappings into one key per BBMD, so that a BBMD's public and private address
 * count as the same BBMD. The constructor walks the mappings in order and keeps a mapping only if
 * neither of its sides is already taken. Any mapping that contradicts one kept before it becomes a
 * clash line. keyOf then looks an address up in privateOf_, which the constructor fills.
 */
#include "audit/nat.h"

#include "bvll/text_format.h"

namespace audit {

// The public side comes first, then "=" and the private side, with a note when the mapping was
// read from the device.
std::string natText(const NatMapping &m)
{
    std::string text = bipText(m.publicAddress) + "=" + bipText(m.privateAddress);
    if (m.fromPort)
        text += " (the BACnet_IP_Global_Address of its Network Port)";
    return text;
}

NatMap::NatMap(std::span<const NatMapping> mappings)
{
    using bvll::bipText;
    // These two indices into kept_ are local to the constructor; only privateOf_ is used after it
    // returns.
    std::unordered_map<AddressKey, std::size_t> byPublic; // public key to kept index
    std::unordered_map<AddressKey, std::size_t> byPrivate; // private key to kept index
    // A device that says otherwise than the user: the user's mapping is kept.
    const auto overruled = [&](const NatMapping &m, const NatMapping &user) {
        // The clash is reported at the device's private address, and the device's mapping is
        // dropped.
        clashes_.push_back({bipText(m.privateAddress)
                                    + "'s Network Port gives its public address as "
                                    + bipText(m.publicAddress) + ", but --nat " + natText(user)
                                    + " says otherwise: --nat is kept, and either it or the "
                                      "BBMD's NAT setting is wrong",
                            m.privateAddress});
    };
    for (const NatMapping &m : mappings) {
        const AddressKey pub = addressKey(m.publicAddress);
        const AddressKey priv = addressKey(m.privateAddress);
        // A mapping of an address to itself is skipped before any lookup, so it is neither kept
        // nor reported.
        if (pub == priv)
            continue;
        const std::string mapping = natText(m);
        if (const auto it = byPublic.find(pub); it != byPublic.end()) {
            const NatMapping &first = kept_[it->second];
            // An exact repeat of a kept pair always finds its public side here, so it is dropped
            // quietly and never reaches the private check below.
            if (addressKey(first.privateAddress) == priv)
                continue;
            // Only a mapping read from a port that contradicts a user's mapping gets the overruled
            // wording. Two user mappings, two port mappings, or a user mapping after a port
            // mapping get the plain clash at the public address.
            if (m.fromPort && !first.fromPort)
                overruled(m, first);
            else
                clashes_.push_back({"the NAT mapping " + mapping + " maps "
                                            + bipText(m.publicAddress)
                                            + " to a second BBMD (it is already "
                                            + bipText(first.privateAddress)
                                            + "'s): one public address:port reaches one BBMD",
                                    m.publicAddress});
            continue;
        }
        if (const auto it = byPrivate.find(priv); it != byPrivate.end()) {
            const NatMapping &first = kept_[it->second];
            if (m.fromPort && !first.fromPort)
                overruled(m, first);
            else
                clashes_.push_back({"the NAT mapping " + mapping + " gives "
                                            + bipText(m.privateAddress)
                                            + " a second public address (it is already reached at "
                                            + bipText(first.publicAddress)
                                            + "): the audit cannot tell the BBMDs apart",
                                    m.privateAddress});
            continue;
        }
        // Both indices take kept_.size() before the push_back, which is the index the mapping is
        // about to get.
        byPublic.emplace(pub, kept_.size());
        byPrivate.emplace(priv, kept_.size());
        privateOf_.emplace(pub, priv);
        kept_.push_back(m);
    }
}

AddressKey NatMap::keyOf(const BipAddress &address) const
{
    const AddressKey k = addressKey(address);
    // With no mappings at all, every address is its own key.
    if (privateOf_.empty())
        return k;
    const auto it = privateOf_.find(k);
    return it == privateOf_.end() ? k : it->second;
}

} // namespace audit
