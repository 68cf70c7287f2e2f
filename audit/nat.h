#pragma once

// BBMDs behind NAT: each is reached by its peers at a public address:port and holds
// a private one. The map makes the two addresses one BBMD for the audit and the probe.
// Pure: addresses in, keys and clashes out.

#include "audit/address.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace audit {

// One BBMD behind a NAT router: its peers reach it at public, it holds private.
struct NatMapping
{
    BipAddress publicAddress;
    BipAddress privateAddress;
    // Read from that BBMD's Network Port (BACnet_IP_Global_Address, with
    // BACnet_IP_NAT_Traversal true), rather than given by the user.
    bool fromPort = false;
    friend bool operator==(const NatMapping &, const NatMapping &) = default;
};

// "192.0.2.1:47808=10.0.0.1:47808", and for one read from a port what said so.
std::string natText(const NatMapping &m);

// A mapping that the mappings kept before it contradict: one line, and the address.
struct NatClash
{
    std::string text;
    BipAddress address;
};

class NatMap
{
public:
    NatMap() = default;
    // A public address mapped twice, or two public addresses for one private one,
    // would make two BBMDs one: the first mapping is kept, the others are clashes.
    // The user's mappings come before those read from Network Ports, so the user's
    // word wins where a device says otherwise. A mapping of an address to itself
    // says nothing and is dropped, as is one given again.
    explicit NatMap(std::span<const NatMapping> mappings);

    bool empty() const { return privateOf_.empty(); }
    // One key per BBMD: a mapped public address counts as its private one.
    AddressKey keyOf(const BipAddress &address) const;
    // Whether the two addresses are one BBMD (equal, or the two sides of a mapping).
    bool same(const BipAddress &a, const BipAddress &b) const { return keyOf(a) == keyOf(b); }
    // Whether address is a mapped public address, of the BBMD at bbmd.
    bool publicOf(const BipAddress &address, const BipAddress &bbmd) const
    {
        return privateOf_.contains(addressKey(address)) && same(address, bbmd);
    }
    const std::vector<NatMapping> &kept() const { return kept_; }
    const std::vector<NatClash> &clashes() const { return clashes_; }

private:
    std::unordered_map<AddressKey, AddressKey> privateOf_; // public key to private key
    std::vector<NatMapping> kept_;
    std::vector<NatClash> clashes_;
};

} // namespace audit
