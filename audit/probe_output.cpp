/*
 * Renders a finished Probe three ways for the caller: a text summary with a grid of links, a JSON
 * document streamed straight to an ostream, and a Graphviz graph laid over the site's drawing of
 * nodes. All three read the probe only through its public accessors, so the doubling marks reflect
 * whatever close() has judged. The JSON writer polls a stop callback as it goes and may leave
 * partial output behind when it throws Interrupted.
 */
#include "audit/probe_output.h"

#include "bvll/bvll.h"
#include "bvll/text_format.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace audit {
namespace {

using Json = nlohmann::ordered_json;
using bvll::bipText;
using bvll::counted;

// The switch has no default and returns after it, so NotAsked and any value outside the enum both
// give "not-asked"; sendingKey and promiseKey follow the same pattern.
std::string_view registrationKey(Registration r)
{
    switch (r) {
    case Registration::Registered:
        return "registered";
    case Registration::Refused:
        return "refused";
    case Registration::Silent:
        return "silent";
    case Registration::NotAsked:
        break;
    }
    return "not-asked";
}

std::string_view sendingKey(Sending s)
{
    switch (s) {
    case Sending::Sent:
        return "sent";
    case Sending::Refused:
        return "refused";
    case Sending::NotSent:
        break;
    }
    return "not-sent";
}

std::string_view promiseKey(Promise p)
{
    switch (p) {
    case Promise::Unicast:
        return "unicast";
    case Promise::Directed:
        return "directed";
    case Promise::Unknown:
        return "unknown";
    case Promise::Own:
        return "own";
    case Promise::None:
        break;
    }
    return "none";
}

// Only IPv6 addresses carry a "family" key, so a reader takes its absence to mean IPv4.
Json address(const BipAddress &a)
{
    if (a.ipv6)
        return {{"address", hostText(a)}, {"port", a.port}, {"family", "ipv6"}};
    return {{"address", bvll::ipv4Text(a.address)}, {"port", a.port}};
}

double millis(std::chrono::microseconds t)
{
    return static_cast<double>(t.count()) / 1000.0;
}

std::string msText(std::chrono::microseconds t)
{
    const auto tenths = (t.count() + 50) / 100;
    return std::to_string(tenths / 10) + '.' + std::to_string(tenths % 10) + " ms";
}

struct Counts
{
    std::size_t registered = 0, refused = 0, silent = 0, sent = 0, probesRefused = 0;
};

// Booleans add as 0 or 1. A BBMD counts as sent unless its state is NotSent, so refused probes are
// included in sent and also counted apart.
Counts countsOf(const Probe &probe)
{
    Counts c;
    for (std::size_t i = 0; i < probe.size(); ++i) {
        c.registered += probe.registration(i) == Registration::Registered;
        c.refused += probe.registration(i) == Registration::Refused;
        c.silent += probe.registration(i) == Registration::Silent;
        c.sent += probe.sending(i) != Sending::NotSent;
        c.probesRefused += probe.sending(i) == Sending::Refused;
    }
    return c;
}

// Duplicated cells show forwards, which is copies halved where B doubles, not raw copies: 3 gives
// '3', 12 gives '+'.
char cellMark(const Probe &probe, const Link &l)
{
    const std::uint32_t forwards = probe.forwards(l);
    switch (probe.state(l)) {
    case LinkState::Delivered:
        return 'o';
    case LinkState::Duplicated:
        return forwards > 9 ? '+' : static_cast<char>('0' + forwards);
    case LinkState::Missing:
        return 'x';
    case LinkState::Unexpected:
        return '!';
    case LinkState::Quiet:
        return '.';
    case LinkState::Unmeasured:
        break;
    }
    return '?';
}

} // namespace

void writeProbeReport(std::ostream &out, const Probe &probe)
{
    const Counts c = countsOf(probe);
    out << "\nProbe of " << counted(probe.size(), "BBMD", "BBMDs") << ": " << c.registered
        << " registered, " << c.refused << " refused, " << c.silent << " silent; "
        << counted(c.sent, "probe", "probes") << " sent, "
        << (c.probesRefused > 0 ? std::to_string(c.probesRefused) + " refused, " : std::string())
        << counted(probe.copies(), "copy", "copies") << " back";
    // Stranger arrivals are left out of this sum; they appear only in the JSON counts.
    const std::uint64_t ignored = probe.count(Arrival::Late) + probe.count(Arrival::OtherRun)
            + probe.count(Arrival::UnknownEntry) + probe.count(Arrival::Other);
    if (ignored > 0)
        out << ", " << ignored << " other datagrams ignored";
    out << '\n';
    const std::vector<Link> links = probe.links();
    // Picks the link whose last copy came latest among links with any copy; the strict > keeps the
    // first link of a tie. slow points into links, which lives until the return.
    std::chrono::microseconds slowest {0};
    const Link *slow = nullptr;
    for (const Link &l : links)
        if (l.copies > 0 && (!slow || l.last > slowest)) {
            slowest = l.last;
            slow = &l;
        }
    if (slow)
        out << "  slowest copy: " << msText(slowest) << " (" << bipText(probe.bbmd(slow->from))
            << " -> " << bipText(probe.bbmd(slow->to)) << ")\n";
    // Above kGridLimit the grid is skipped, and so is the doubling note; below two BBMDs there is
    // no grid to draw.
    if (probe.size() > kGridLimit) {
        out << "  (the grid of " << probe.size()
            << " BBMDs is not drawn: --json lists every link, --dot draws them)\n";
        return;
    }
    if (probe.size() < 2)
        return;
    // width is the longest address text, so width - name.size() below never underflows.
    std::size_t width = 0;
    for (std::size_t i = 0; i < probe.size(); ++i)
        width = std::max(width, bipText(probe.bbmd(i)).size());
    const std::string number = std::to_string(probe.size());
    const auto pad = [](std::string s, std::size_t w) {
        return std::string(w > s.size() ? w - s.size() : 0, ' ') + s;
    };
    // Each cell is one wider than the digits of the BBMD count, with a minimum of three: 120 BBMDs
    // gives a cell of four.
    const std::size_t cell = std::max<std::size_t>(3, number.size() + 1);
    out << "  " << pad("", number.size()) << ' ' << std::string(width, ' ') << " from:";
    for (std::size_t j = 0; j < probe.size(); ++j)
        out << pad(std::to_string(j + 1), cell);
    out << '\n';
    // Row i is the BBMD the probe entered through and column j the BBMD the copies came back from,
    // matching link(i, j) and the "from:" header.
    for (std::size_t i = 0; i < probe.size(); ++i) {
        const std::string name = bipText(probe.bbmd(i));
        out << "  " << pad(std::to_string(i + 1), number.size()) << ' ' << name
            << std::string(width - name.size(), ' ') << "      ";
        for (std::size_t j = 0; j < probe.size(); ++j)
            out << pad(std::string(1, cellMark(probe, probe.link(i, j))), cell);
        out << '\n';
    }
    out << "  rows: the BBMD the probe entered through; o delivered, 2-9 + copies, x promised "
           "and missing, ! not promised, . neither, ? not measured";
    // The note about BBMDs that send twice is added only when at least one BBMD doubles.
    bool doubling = false;
    for (std::size_t i = 0; i < probe.size(); ++i)
        doubling = doubling || probe.doubles(i);
    if (doubling)
        out << "; a BBMD that sends every broadcast twice counts once";
    out << '\n';
}

void writeProbeJson(std::ostream &out, const Probe &probe, const Json &head, const Stop &stop)
{
    const Counts c = countsOf(probe);
    // Keys set below overwrite any of the same name in head; ordered_json keeps them in insertion
    // order.
    Json top = head.is_object() ? head : Json::object();
    // Writes the nonce as 16 hex digits, most significant first and zero-padded: the shift 60 -
    // 4*i takes the top nibble at i = 0, so 0x1F prints as "000000000000001f".
    static constexpr char digits[] = "0123456789abcdef";
    std::string nonce(16, '0');
    for (int i = 0; i < 16; ++i)
        nonce[static_cast<std::size_t>(i)] = digits[(probe.nonce() >> (60 - 4 * i)) & 0xF];
    top["nonce"] = nonce;
    top["registered"] = c.registered;
    top["refused"] = c.refused;
    top["silent"] = c.silent;
    top["sent"] = c.sent;
    top["copies"] = probe.copies();
    top["drops"] = probe.drops();
    top["ignored"] = {{"late", probe.count(Arrival::Late)},
                      {"other_run", probe.count(Arrival::OtherRun)},
                      {"unknown_entry", probe.count(Arrival::UnknownEntry)},
                      {"stranger", probe.count(Arrival::Stranger)},
                      {"other", probe.count(Arrival::Other)}};
    // top always holds the keys set above by now, so the comma written after the removed brace
    // follows a member. The two arrays are then streamed instead of built.
    std::string text = top.dump();
    text.pop_back(); // the closing brace: bbmds and links follow
    out << text << ",\"bbmds\":[";
    std::size_t polled = 0;
    // One counter is shared by both loops, and stop is asked only on every 256th item. A throw
    // leaves the JSON written so far unterminated.
    const auto poll = [&] {
        if (++polled % 256 == 0 && stop && stop())
            throw Interrupted();
    };
    for (std::size_t i = 0; i < probe.size(); ++i) {
        poll();
        Json b = address(probe.bbmd(i));
        b["registration"] = registrationKey(probe.registration(i));
        b["probe"] = sendingKey(probe.sending(i));
        const auto seen = probe.stationAs(i);
        b["seen_as"] = seen ? address(*seen) : Json(nullptr);
        b["doubles"] = probe.doubles(i);
        // A registration refusal takes precedence over a probe refusal, so at most one result is
        // written per BBMD.
        const std::uint16_t code = probe.registration(i) == Registration::Refused
                ? probe.registrationCode(i)
                : probe.sending(i) == Sending::Refused ? probe.sendingCode(i)
                                                       : 0;
        if (code != 0)
            b["result"] = {{"code", code}, {"text", std::string(bvll::resultName(code))}};
        out << (i == 0 ? "" : ",") << b.dump();
    }
    out << "],\"links\":[";
    // Written by hand, each BBMD's address made once: a site of 10,000 BBMDs in
    // meshes of 50 has 500,000 links, and an object built for each took seconds.
    // The keys of promises and states are plain words: nothing to escape.
    std::vector<std::string> addresses(probe.size());
    for (std::size_t i = 0; i < probe.size(); ++i)
        addresses[i] = address(probe.bbmd(i)).dump();
    // Milliseconds go through Json::dump so numbers are formatted exactly as in the rest of the
    // document.
    const auto number = [](double ms) { return Json(ms).dump(); };
    std::string line;
    bool first = true;
    for (const Link &l : probe.links()) {
        poll();
        // The first link has no leading comma; every later one opens with ",".
        line.assign(first ? "{\"from\":" : ",{\"from\":");
        line.append(addresses[l.from]).append(",\"to\":").append(addresses[l.to]);
        line.append(",\"promise\":\"").append(promiseKey(l.promise));
        line.append("\",\"entries\":").append(std::to_string(l.entries));
        line.append(",\"copies\":").append(std::to_string(l.copies));
        line.append(",\"forwards\":").append(std::to_string(probe.forwards(l)));
        line.append(",\"first_ms\":").append(number(millis(l.first)));
        line.append(",\"last_ms\":").append(number(millis(l.last)));
        line.append(",\"state\":\"").append(stateKey(probe.state(l))).append("\"}");
        out << line;
        first = false;
    }
    out << "]}";
}

std::string probeDot(const Site &site, std::span<const Finding> findings, const Probe &probe)
{
    // The graph is closed with "}\n" only at the end of this function, after the edges are added.
    std::string out = dotNodes(site, findings);
    const auto quoted = [](const BipAddress &a) { return '"' + bipText(a) + '"'; };
    // Marks on the nodes, merged by Graphviz into those drawn above.
    std::unordered_set<AddressKey> marked;
    std::unordered_set<AddressKey> deaf;
    // Only the first RefusesForeignDevices or ForwardsNothing finding for a given address marks
    // its node, and only the finding's first BBMD is marked. Nodes that forward nothing are
    // remembered so their missing edges can be skipped.
    for (const Finding &f : findings) {
        if ((f.kind != Kind::RefusesForeignDevices && f.kind != Kind::ForwardsNothing)
            || f.bbmds.empty() || !marked.insert(addressKey(f.bbmds[0])).second)
            continue;
        const bool refuses = f.kind == Kind::RefusesForeignDevices;
        if (!refuses)
            deaf.insert(addressKey(f.bbmds[0]));
        out += "  " + quoted(f.bbmds[0]) + " [label=\"" + bipText(f.bbmds[0])
                + (refuses ? "\\nrefuses foreign devices\", color=orange"
                           : "\\nforwards nothing\", color=red")
                + ", penwidth=2];\n";
    }
    for (const Link &l : probe.links()) {
        if (l.from == l.to)
            continue; // its own: the node's marks say it
        const LinkState s = probe.state(l);
        const std::string edge =
                "  " + quoted(probe.bbmd(l.from)) + " -> " + quoted(probe.bbmd(l.to));
        switch (s) {
        // A link delivered in both directions is drawn once, as an undirected line, by the lower
        // index; a one-way delivery gets an arrow.
        case LinkState::Delivered: {
            const Link back = probe.link(l.to, l.from);
            if (probe.state(back) == LinkState::Delivered) {
                // Both ways: one plain line, drawn for the first of the two.
                if (l.from < l.to)
                    out += edge + " [dir=none];\n";
            } else {
                out += edge + ";\n";
            }
            break;
        }
        // The label gives raw copies, not forwards, so a BBMD that doubles shows twice its
        // forwards.
        case LinkState::Duplicated:
            out += edge
                    + " [color=orange, fontcolor=orange, fontname=\"DejaVu Sans\", fontsize=10, "
                      "penwidth=1.5, label=\""
                    + std::to_string(l.copies) + " copies\"];\n";
            break;
        // Without a deaf node, a missing link is a red dashed arrow.
        case LinkState::Missing:
            // The node says it: nothing comes back from it.
            if (deaf.contains(addressKey(probe.bbmd(l.to))))
                break;
            out += edge + " [color=red, style=dashed, penwidth=1.5];\n";
            break;
        // A directed promise that did deliver is labelled "directed"; any other unexpected arrival
        // is "not promised".
        case LinkState::Unexpected:
            out += edge
                    + " [color=blue, fontcolor=blue, fontname=\"DejaVu Sans\", fontsize=10, "
                      "label=\""
                    + (l.promise == Promise::Directed ? "directed" : "not promised") + "\"];\n";
            break;
        // Quiet and unmeasured links get no edge at all.
        case LinkState::Quiet:
        case LinkState::Unmeasured:
            break;
        }
    }
    out += "}\n";
    return out;
}

} // namespace audit
