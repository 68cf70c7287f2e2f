/*
 * Writes a Site and its findings three ways: as a text report grouped by kind, as JSON, and as a
 * Graphviz digraph. The JSON is assembled by hand into one reused string per BBMD or finding and
 * streamed out straight away. Its member order and escaping match nlohmann's compact dump. Both
 * writers share Poll, which asks the caller's Stop every 256 items and throws Interrupted when
 * told to stop. dot() extends dotNodes() with the edges and the closing brace.
 */
#include "audit/output.h"

#include "bdt/bdt_writer.h"
#include "bvll/text_format.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <unordered_set>

namespace audit {
namespace {

using Json = nlohmann::ordered_json;
using bvll::bipText;
using bvll::counted;
using bvll::ipv4Text;

// The counts are indexed by the severity's numeric value: n[0] notes, n[1] warnings, n[2] errors,
// as writeReport and the JSON summary read them.
std::array<std::size_t, 3> bySeverity(std::span<const Finding> findings)
{
    std::array<std::size_t, 3> n {};
    for (const Finding &f : findings)
        ++n[static_cast<std::size_t>(f.severity)];
    return n;
}

// Asks stop every so many items.
class Poll
{
public:
    explicit Poll(const Stop &stop) : stop_(stop) { }
    void operator()()
    {
        // Stop is asked only on every 256th call, for example the 256th and the 512th. An empty
        // Stop is never called.
        if (++count_ % 256 == 0 && stop_ && stop_())
            throw Interrupted();
    }

private:
    // This is a reference, so the Stop must outlive the Poll.
    const Stop &stop_;
    std::size_t count_ = 0;
};

void differenceLines(std::ostream &out, const Difference &d)
{
    // Lines are written in the order missing entries, extra entries, then mask changes, each
    // indented four blanks under its finding.
    for (const BdtEntry &e : d.missing)
        out << "    missing  " << entryText(e) << '\n';
    for (const BdtEntry &e : d.extra)
        out << "    extra    " << entryText(e) << '\n';
    for (const MaskChange &m : d.masks)
        out << "    mask     " << bipText(m.bbmd) << ' ' << ipv4Text(m.here) << " here, "
            << ipv4Text(m.usual) << " in the usual table\n";
}

// The JSON of the items, written as nlohmann's compact dump writes them: members in
// this order, no blanks. Addresses and masks need no escaping; texts go through
// nlohmann's own.
void putString(std::string &o, std::string_view text)
{
    // Dumping through nlohmann gives the surrounding quotes and the same escaping as a full dump
    // would.
    o += Json(std::string(text)).dump();
}

// Only the members are written, without braces, so that callers can append more members. "family"
// appears only for IPv6, so an IPv4 address has just address and port.
void putAddressMembers(std::string &o, const BipAddress &a)
{
    o += "\"address\":\"";
    o += hostText(a);
    o += "\",\"port\":";
    o += std::to_string(a.port);
    if (a.ipv6)
        o += ",\"family\":\"ipv6\"";
}

void putAddress(std::string &o, const BipAddress &a)
{
    o += '{';
    putAddressMembers(o, a);
    o += '}';
}

void putEntry(std::string &o, const BdtEntry &e)
{
    o += '{';
    putAddressMembers(o, e.bbmd);
    // A B/IPv6 entry has no mask.
    if (e.bbmd.ipv6) {
        o += '}';
        return;
    }
    o += ",\"mask\":\"";
    o += ipv4Text(e.mask);
    o += "\"}";
}

void putMaskChange(std::string &o, const MaskChange &m)
{
    o += '{';
    putAddressMembers(o, m.bbmd);
    o += ",\"here\":\"";
    o += ipv4Text(m.here);
    o += "\",\"usual\":\"";
    o += ipv4Text(m.usual);
    o += "\"}";
}

// T is given explicitly at each call because a span cannot be deduced from a vector argument. An
// empty span writes "[]".
template<typename T, typename F> void putArray(std::string &o, std::span<const T> items, F put)
{
    o += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            o += ',';
        put(o, items[i]);
    }
    o += ']';
}

void putBbmd(std::string &o, const Bbmd &b)
{
    o += '{';
    putAddressMembers(o, b.address);
    // The branches are checked in this order: a table, then an IPv6 NAK that has no result code,
    // then an IPv4 NAK with its code and name, and anything else counts as silent.
    if (const Table *table = b.table()) {
        o += ",\"answer\":\"table\",\"bdt\":";
        putArray<BdtEntry>(o, *table, putEntry);
    } else if (b.address.ipv6 && std::holds_alternative<Nak>(b.answer)) {
        o += ",\"answer\":\"nak\""; // no BVLC-Result: its Network Port had no table
    } else if (const Nak *nak = std::get_if<Nak>(&b.answer)) {
        o += ",\"answer\":\"nak\",\"result\":{\"code\":";
        o += std::to_string(nak->result);
        o += ",\"text\":";
        putString(o, bvll::resultName(nak->result));
        o += '}';
    } else {
        o += ",\"answer\":\"silent\"";
    }
    // Only what is known: a site of BBMDs that are no BACnet devices reads as before.
    if (b.revision)
        o += ",\"protocol_revision\":" + std::to_string(*b.revision);
    // "via" appears only for a BBMD read through its Network Port, so other BBMDs keep the shorter
    // form.
    if (b.networkPort)
        o += ",\"via\":\"network-port\"";
    o += '}';
}

void putFinding(std::string &o, const Finding &f)
{
    o += "{\"kind\":";
    putString(o, key(f.kind));
    o += ",\"severity\":";
    putString(o, name(f.severity));
    o += ",\"text\":";
    putString(o, f.text);
    o += ",\"bbmds\":";
    putArray<BipAddress>(o, f.bbmds, putAddress);
    o += ",\"entries\":";
    putArray<BdtEntry>(o, f.entries, putEntry);
    if (f.difference) {
        const Difference &d = *f.difference;
        o += ",\"difference\":{\"usual_held_by\":";
        putArray<BipAddress>(o,
                             d.usualHeldBy ? std::span<const BipAddress>(*d.usualHeldBy)
                                           : std::span<const BipAddress>(),
                             putAddress);
        o += ",\"missing\":";
        putArray<BdtEntry>(o, d.missing, putEntry);
        o += ",\"extra\":";
        putArray<BdtEntry>(o, d.extra, putEntry);
        o += ",\"masks\":";
        putArray<MaskChange>(o, d.masks, putMaskChange);
        o += '}';
    }
    o += '}';
}

std::string quoted(const BipAddress &a)
{
    // A node ID in double quotes, so that the dots and colon in an address can appear in the DOT
    // text.
    return '"' + bipText(a) + '"';
}

// "Protocol revision 28: 3 BBMDs, 16: 1, not read: 2", and those read through
// their Network Port.
void revisionsLine(std::ostream &out, const Site &site)
{
    // The map is read backwards, so the highest revision is printed first. With {16: 1, 28: 3}, 28
    // comes before 16.
    std::map<std::uint32_t, std::size_t> revisions;
    std::size_t unknown = 0;
    std::vector<std::string> throughPort;
    bool refusedReadBdt = false; // IPv4 ones; BACnet/IPv6 has no Read-BDT
    for (const Bbmd &b : site.bbmds()) {
        if (b.revision)
            ++revisions[*b.revision];
        else
            ++unknown;
        if (b.networkPort) {
            throughPort.push_back(bipText(b.address));
            // A single IPv4 BBMD read through its port is enough to choose the Read-BDT wording,
            // even if IPv6 ones are in the list too.
            refusedReadBdt = refusedReadBdt || !b.address.ipv6;
        }
    }
    // The revision line appears only if at least one revision was read, and the "not read" count
    // rides on that line.
    if (!revisions.empty()) {
        out << "Protocol revision";
        const char *separator = " ";
        for (auto it = revisions.rbegin(); it != revisions.rend(); ++it) {
            out << separator << it->first << ": " << counted(it->second, "BBMD", "BBMDs");
            separator = ", ";
        }
        if (unknown > 0)
            out << ", not read: " << unknown;
        out << '\n';
    }
    if (!throughPort.empty()) {
        out << "Read through the Network Port ("
            << (refusedReadBdt ? "they refuse Read-BDT" : "BACnet/IPv6 has no Read-BDT") << "):";
        for (const std::string &t : throughPort)
            out << ' ' << t;
        out << '\n';
    }
}

} // namespace

void writeReport(std::ostream &out, const Site &site, std::span<const Finding> findings,
                 const Stop &stop)
{
    Poll poll(stop);
    std::size_t tables = 0;
    std::size_t silent = 0;
    std::size_t refused = 0;
    // Anything that is neither a table nor Silent, that is a NAK, counts as refused.
    for (const Bbmd &b : site.bbmds()) {
        if (b.table())
            ++tables;
        else if (std::holds_alternative<Silent>(b.answer))
            ++silent;
        else
            ++refused;
    }
    out << "Audit of " << counted(site.size(), "BBMD", "BBMDs") << ": " << tables
        << " answered with a table, " << silent << " silent, " << refused << " refused\n";
    revisionsLine(out, site);
    const auto n = bySeverity(findings);
    // With no findings, the counts line is skipped as well.
    if (findings.empty()) {
        out << "No findings: the tables agree.\n";
        return;
    }
    out << counted(n[2], "error", "errors") << ", " << counted(n[1], "warning", "warnings") << ", "
        << counted(n[0], "note", "notes") << '\n';
    // Consecutive findings of one kind form one group, headed by the severity of its first
    // finding. A kind appears in one group only if its findings are adjacent, as merged's sort
    // makes them.
    for (std::size_t i = 0; i < findings.size();) {
        const Kind kind = findings[i].kind;
        std::size_t end = i;
        while (end < findings.size() && findings[end].kind == kind)
            ++end;
        out << '\n'
            << name(findings[i].severity) << ": " << title(kind) << " (" << end - i << ")\n";
        for (; i < end; ++i) {
            // Stop is polled once per finding line, so a long report can be interrupted in the
            // middle of a group.
            poll();
            out << "  " << findings[i].text << '\n';
            if (findings[i].difference)
                differenceLines(out, *findings[i].difference);
        }
    }
}

std::string report(const Site &site, std::span<const Finding> findings)
{
    std::ostringstream out;
    writeReport(out, site, findings);
    return std::move(out).str();
}

void writeJson(std::ostream &out, const Site &site, std::span<const Finding> findings,
               const Json &head, const Stop &stop)
{
    // Forwards with an empty list of extra members.
    writeJson(out, site, findings, head, stop, {});
}

void writeJson(std::ostream &out, const Site &site, std::span<const Finding> findings,
               const Json &head, const Stop &stop, std::span<const JsonMember> more)
{
    Poll poll(stop);
    bool first = true;
    // A comma goes before every member but the first. The name is dumped so that it is escaped
    // exactly like head's own names.
    const auto member = [&](const std::string &name) {
        out << (first ? "" : ",") << Json(name).dump() << ':';
        first = false;
    };
    // The one item buffer is reused for every BBMD and finding, so only one item's text is held at
    // a time.
    std::string item;
    const auto bbmds = [&] {
        out << '[';
        for (std::size_t i = 0; i < site.size(); ++i) {
            poll();
            // The separating comma is part of the item, so the first item has none.
            item.assign(i == 0 ? "" : ",");
            putBbmd(item, site.bbmds()[i]);
            out << item;
        }
        out << ']';
    };
    const auto list = [&] {
        out << '[';
        for (std::size_t i = 0; i < findings.size(); ++i) {
            poll();
            item.assign(i == 0 ? "" : ",");
            putFinding(item, findings[i]);
            out << item;
        }
        out << ']';
    };
    const auto summary = [&] {
        const auto n = bySeverity(findings);
        // Numbers by to_string: a stream's locale could group their digits.
        out << "{\"bbmds\":" + std::to_string(site.size()) + ",\"errors\":" + std::to_string(n[2])
                        + ",\"warnings\":" + std::to_string(n[1])
                        + ",\"notes\":" + std::to_string(n[0]) + '}';
    };
    // written records whether head already placed a part, so that each part is written exactly
    // once.
    struct Part
    {
        const char *name;
        std::function<void()> write;
        bool written = false;
    };
    std::array<Part, 3> parts = {{{"bbmds", bbmds}, {"findings", list}, {"summary", summary}}};

    out << '{';
    // A null or non-object head adds nothing. Head's members keep their order, and a member named
    // after a part writes that part in its place. For head {"tool":…,"summary":null} the output is
    // tool, summary, the extra members, bbmds, then findings.
    if (head.is_object()) {
        for (auto it = head.begin(); it != head.end(); ++it) {
            member(it.key());
            const auto part = std::find_if(parts.begin(), parts.end(),
                                           [&](const Part &p) { return it.key() == p.name; });
            if (part == parts.end()) {
                out << it.value().dump();
            } else {
                part->write();
                part->written = true;
            }
        }
    }
    // The extra members go after head's and before the parts head did not place.
    for (const JsonMember &m : more) {
        member(m.name);
        m.write(out);
    }
    // The parts head did not name follow in their fixed order: bbmds, findings, summary.
    for (Part &part : parts) {
        if (part.written)
            continue;
        member(part.name);
        part.write();
    }
    out << "}\n";
}

std::string json(const Site &site, std::span<const Finding> findings)
{
    std::ostringstream out;
    // A default Json is null, so the document holds only the three parts.
    writeJson(out, site, findings, Json());
    return std::move(out).str();
}

std::string dotNodes(const Site &site, std::span<const Finding> findings)
{
    // Each SharedSubnet finding becomes its own cluster of its BBMDs. A BBMD named in two such
    // findings is listed in two clusters.
    std::vector<std::vector<BipAddress>> subnets;
    for (const Finding &f : findings)
        if (f.kind == Kind::SharedSubnet)
            subnets.push_back(f.bbmds);

    std::string out = "digraph site {\n"
                      "  graph [fontname=\"DejaVu Sans\", fontsize=11];\n"
                      "  node [shape=box, style=rounded, fontname=\"DejaVu Sans\", fontsize=11];\n"
                      "  edge [color=\"#333333\"];\n";
    // Nodes: those read, then those only listed.
    std::unordered_set<AddressKey> drawn;
    // The site's BBMDs are drawn first. Silent ones and NAK ones are grey, the NAK label carries
    // the code in hex, and a BBMD that answered with a table keeps the default style.
    for (const Bbmd &b : site.bbmds()) {
        drawn.insert(addressKey(b.address));
        out += "  " + quoted(b.address);
        if (std::holds_alternative<Silent>(b.answer))
            out += " [label=\"" + bipText(b.address)
                    + "\\nsilent\", style=\"rounded,filled\", fillcolor=\"#dddddd\", "
                      "color=\"#999999\", fontcolor=\"#777777\"]";
        else if (const Nak *nak = std::get_if<Nak>(&b.answer))
            out += " [label=\"" + bipText(b.address) + "\\nNAK " + bvll::hex16(nak->result)
                    + "\", style=\"rounded,filled\", fillcolor=\"#dddddd\", color=\"#999999\", "
                      "fontcolor=\"#777777\"]";
        out += ";\n";
    }
    // Entries naming an address that is no site BBMD are drawn as dashed "not read" nodes.
    // drawn.insert's second member makes each appear only once, however many tables list it.
    for (const Bbmd &b : site.bbmds())
        if (b.table())
            for (const BdtEntry &e : *b.table())
                if (drawn.insert(addressKey(e.bbmd)).second)
                    out += "  " + quoted(e.bbmd) + " [label=\"" + bipText(e.bbmd)
                            + "\\nnot read\", style=\"rounded,dashed\", color=\"#999999\", "
                              "fontcolor=\"#777777\"];\n";
    // The cluster names are numbered by position so that each subgraph name is distinct.
    for (std::size_t i = 0; i < subnets.size(); ++i) {
        out += "  subgraph cluster_subnet" + std::to_string(i)
                + " {\n    label=\"one IP subnet\"; color=red; fontcolor=red; style=dashed;\n";
        for (const BipAddress &a : subnets[i])
            out += "    " + quoted(a) + ";\n";
        out += "  }\n";
    }
    return out;
}

std::string dot(const Site &site, std::span<const Finding> findings)
{
    std::string out = dotNodes(site, findings);
    // Every link once, from and to; a link back is looked up in it.
    std::set<std::pair<AddressKey, AddressKey>> edges;
    // This set holds every table's links, so the reverse of a link can be tested before it is
    // drawn.
    for (const Bbmd &b : site.bbmds())
        if (b.table())
            for (const BdtEntry &e : *b.table())
                edges.emplace(addressKey(b.address), addressKey(e.bbmd));
    // done skips a table entry that repeats a link already drawn. Self entries are skipped just
    // below.
    std::set<std::pair<AddressKey, AddressKey>> done;
    for (const Bbmd &b : site.bbmds()) {
        if (!b.table())
            continue;
        const AddressKey from = addressKey(b.address);
        for (const BdtEntry &e : *b.table()) {
            const AddressKey to = addressKey(e.bbmd);
            if (to == from || !done.emplace(from, to).second)
                continue;
            const Bbmd *other = site.find(e.bbmd);
            std::string style;
            // A target without a table, or one outside the site, cannot confirm a link back, so
            // the edge is grey and dotted.
            if (!other || !other->table()) {
                style = " [color=\"#999999\", style=dotted]";
            } else if (!edges.contains({to, from})) {
                style = " [color=red, style=dashed, penwidth=1.5]";
            } else {
                // Both ways: one plain line, drawn for the first of the two.
                if (done.contains({to, from}))
                    continue;
                // If A lists B and B lists A, then A -> B is drawn with dir=none when A comes up,
                // and B -> A is skipped later because done already holds A -> B.
                style = " [dir=none]";
            }
            out += "  " + quoted(b.address) + " -> " + quoted(e.bbmd) + style + ";\n";
        }
    }
    // dotNodes leaves the digraph open, and the edges go in before this closing brace.
    out += "}\n";
    return out;
}

} // namespace audit
