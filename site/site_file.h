#pragma once

// A site as one desired state: the site file (TOML, edited by hand) names every
// BBMD of the site, how each is written and what its table should be. Pure: text
// in, values out; the front end reads the file and talks to the BBMDs.
//
//   name = "plant-7"
//   mesh = true                      # or a table per BBMD
//   extra = ["203.0.113.10"]         # in every table, not managed here
//   [defaults]
//   port = 47808
//   mask = "255.255.255.0"           # the BBMDs' subnets, to tell them apart
//   [[bbmd]]
//   address = "192.0.2.1[:port]"
//   write = "auto" | "bvll" | "network-port" | INSTANCE
//   public = "203.0.113.1[:port]"    # behind NAT: the address the others list
//   accept_foreign_devices = true
//   table = ["192.0.2.1", "192.0.2.2:47809 255.255.255.0"]   # without mesh

#include "bvll/entry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace site {

enum class WritePath : std::uint8_t { Auto, Bvll, NetworkPort };

// "auto", "bvll", "network-port".
std::string_view pathName(WritePath path);

struct Bbmd
{
    bvll::BipAddress address; // where it is read and written
    std::optional<bvll::BipAddress> publicAddress; // what the other BBMDs list (NAT)
    WritePath path = WritePath::Auto;
    std::optional<std::uint32_t> portInstance; // the Network Port, when given
    std::optional<bool> acceptForeignDevices;
    std::optional<std::vector<bvll::BdtEntry>> table; // explicit, without mesh
    std::int32_t line = 0; // of its [[bbmd]] heading

    // Its entry in the site's tables.
    bvll::BipAddress listedAs() const { return publicAddress.value_or(address); }
};

struct SiteFile
{
    std::string name;
    std::uint16_t port = bvll::kDefaultPort;
    std::optional<bvll::Ipv4> mask; // the subnets' mask
    bool mesh = false;
    std::vector<bvll::BdtEntry> extra;
    std::vector<Bbmd> bbmds;

    // The prefix length of mask, if given.
    std::optional<int> prefix() const;
};

// Where the file is wrong: its line (0 when unknown), the field ("bbmd[2].address")
// and what is wrong with it.
struct Error
{
    std::int32_t line = 0;
    std::string field;
    std::string text;
};

struct Parsed
{
    std::optional<SiteFile> site;
    std::optional<Error> error; // set exactly when site is not
};

// At most this many octets are read as a site file.
inline constexpr std::size_t kLargestFile = 16 << 20;

Parsed parse(std::string_view text);

// "Error parsing site.toml line 7 (bbmd[2].address): not an IPv4 address", in the
// BDT reader's words.
std::string errorMessage(std::string_view path, const Error &error);

// The table BBMD i of the site should hold: with mesh, every BBMD of the file
// (itself first, then the others in the file's order) under 255.255.255.255; else
// its own table; then the extra entries.
std::vector<bvll::BdtEntry> desiredTable(const SiteFile &site, std::size_t i);

// A site file of these BBMDs and the tables they hold now: mesh = true when every
// table is the mesh of the BBMDs given, else each its own table.
std::string writeSiteFile(std::string_view name, const std::vector<bvll::BipAddress> &bbmds,
                          const std::vector<std::vector<bvll::BdtEntry>> &tables);

} // namespace site
