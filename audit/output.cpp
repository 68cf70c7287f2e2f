#include "audit/output.h"

#include "bdt/bdt_writer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace audit {
namespace {

using Json = nlohmann::ordered_json;

std::string counted(std::size_t n, std::string_view one, std::string_view many)
{
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::array<std::size_t, 3> bySeverity(std::span<const Finding> findings)
{
    std::array<std::size_t, 3> n {};
    for (const Finding &f : findings)
        ++n[static_cast<std::size_t>(f.severity)];
    return n;
}

std::string hex16(std::uint16_t v)
{
    std::array<char, 8> buffer {};
    std::snprintf(buffer.data(), buffer.size(), "0x%04X", unsigned {v});
    return buffer.data();
}

void differenceLines(std::string &out, const Difference &d)
{
    for (const BdtEntry &e : d.missing)
        out += "    missing  " + bdt::entryText(e) + "\n";
    for (const BdtEntry &e : d.extra)
        out += "    extra    " + bdt::entryText(e) + "\n";
    for (const MaskChange &m : d.masks)
        out += "    mask     " + addressText(m.bbmd) + " " + maskText(m.here) + " here, "
                + maskText(m.usual) + " in the usual table\n";
}

Json addressJson(const BipAddress &a)
{
    Json j;
    j["address"] = maskText(a.address);
    j["port"] = a.port;
    return j;
}

Json entryJson(const BdtEntry &e)
{
    Json j = addressJson(e.bbmd);
    j["mask"] = maskText(e.mask);
    return j;
}

template<typename T, typename F> Json arrayOf(const std::vector<T> &items, F toJson)
{
    Json j = Json::array();
    for (const T &item : items)
        j.push_back(toJson(item));
    return j;
}

bool listsAddress(const Table &table, const BipAddress &a)
{
    for (const BdtEntry &e : table)
        if (e.bbmd == a)
            return true;
    return false;
}

std::string quoted(const BipAddress &a)
{
    return '"' + addressText(a) + '"';
}

} // namespace

std::string report(const Site &site, std::span<const Finding> findings)
{
    std::size_t tables = 0;
    std::size_t silent = 0;
    std::size_t refused = 0;
    for (const Bbmd &b : site.bbmds()) {
        if (b.table())
            ++tables;
        else if (std::holds_alternative<Silent>(b.answer))
            ++silent;
        else
            ++refused;
    }
    std::string out = "Audit of " + counted(site.size(), "BBMD", "BBMDs") + ": "
            + std::to_string(tables) + " answered with a table, " + std::to_string(silent)
            + " silent, " + std::to_string(refused) + " refused\n";
    const auto n = bySeverity(findings);
    if (findings.empty()) {
        out += "No findings: the tables agree.\n";
        return out;
    }
    out += counted(n[2], "error", "errors") + ", " + counted(n[1], "warning", "warnings") + ", "
            + counted(n[0], "note", "notes") + "\n";
    for (std::size_t i = 0; i < findings.size();) {
        const Kind kind = findings[i].kind;
        std::size_t end = i;
        while (end < findings.size() && findings[end].kind == kind)
            ++end;
        out += "\n" + std::string(name(findings[i].severity)) + ": " + std::string(title(kind))
                + " (" + std::to_string(end - i) + ")\n";
        for (; i < end; ++i) {
            out += "  " + findings[i].text + "\n";
            if (findings[i].difference)
                differenceLines(out, *findings[i].difference);
        }
    }
    return out;
}

std::string json(const Site &site, std::span<const Finding> findings, int indent)
{
    Json bbmds = Json::array();
    for (const Bbmd &b : site.bbmds()) {
        Json j = addressJson(b.address);
        if (const Table *table = b.table()) {
            j["answer"] = "table";
            j["table"] = arrayOf(*table, entryJson);
        } else if (const Nak *nak = std::get_if<Nak>(&b.answer)) {
            j["answer"] = "nak";
            j["result"] = nak->result;
            j["result_hex"] = hex16(nak->result);
        } else {
            j["answer"] = "silent";
        }
        bbmds.push_back(std::move(j));
    }
    Json list = Json::array();
    for (const Finding &f : findings) {
        Json j;
        j["kind"] = key(f.kind);
        j["severity"] = name(f.severity);
        j["text"] = f.text;
        j["bbmds"] = arrayOf(f.bbmds, addressJson);
        j["entries"] = arrayOf(f.entries, entryJson);
        if (f.difference) {
            const Difference &d = *f.difference;
            Json dj;
            dj["usual_held_by"] = arrayOf(d.usualHeldBy, addressJson);
            dj["missing"] = arrayOf(d.missing, entryJson);
            dj["extra"] = arrayOf(d.extra, entryJson);
            dj["masks"] = arrayOf(d.masks, [](const MaskChange &m) {
                Json mj = addressJson(m.bbmd);
                mj["here"] = maskText(m.here);
                mj["usual"] = maskText(m.usual);
                return mj;
            });
            j["difference"] = std::move(dj);
        }
        list.push_back(std::move(j));
    }
    const auto n = bySeverity(findings);
    Json summary;
    summary["bbmds"] = site.size();
    summary["errors"] = n[2];
    summary["warnings"] = n[1];
    summary["notes"] = n[0];
    summary["exit_code"] = exitCode(findings);

    Json root;
    root["bbmds"] = std::move(bbmds);
    root["findings"] = std::move(list);
    root["summary"] = std::move(summary);
    return root.dump(indent) + "\n";
}

std::string dot(const Site &site, std::span<const Finding> findings)
{
    std::vector<std::vector<BipAddress>> subnets;
    for (const Finding &f : findings)
        if (f.kind == Kind::SharedSubnet)
            subnets.push_back(f.bbmds);

    std::string out = "digraph site {\n"
                      "  graph [fontname=\"DejaVu Sans\", fontsize=11];\n"
                      "  node [shape=box, style=rounded, fontname=\"DejaVu Sans\", fontsize=11];\n"
                      "  edge [color=\"#333333\"];\n";
    // Nodes: those read, then those only listed.
    std::unordered_set<std::uint64_t> drawn;
    for (const Bbmd &b : site.bbmds()) {
        drawn.insert(addressKey(b.address));
        out += "  " + quoted(b.address);
        if (std::holds_alternative<Silent>(b.answer))
            out += " [label=\"" + addressText(b.address)
                    + "\\nsilent\", style=\"rounded,filled\", fillcolor=\"#dddddd\", "
                      "color=\"#999999\", fontcolor=\"#777777\"]";
        else if (const Nak *nak = std::get_if<Nak>(&b.answer))
            out += " [label=\"" + addressText(b.address) + "\\nNAK " + hex16(nak->result)
                    + "\", style=\"rounded,filled\", fillcolor=\"#dddddd\", color=\"#999999\", "
                      "fontcolor=\"#777777\"]";
        out += ";\n";
    }
    for (const Bbmd &b : site.bbmds())
        if (b.table())
            for (const BdtEntry &e : *b.table())
                if (drawn.insert(addressKey(e.bbmd)).second)
                    out += "  " + quoted(e.bbmd) + " [label=\"" + addressText(e.bbmd)
                            + "\\nnot read\", style=\"rounded,dashed\", color=\"#999999\", "
                              "fontcolor=\"#777777\"];\n";
    for (std::size_t i = 0; i < subnets.size(); ++i) {
        out += "  subgraph cluster_subnet" + std::to_string(i)
                + " {\n    label=\"one IP subnet\"; color=red; fontcolor=red; style=dashed;\n";
        for (const BipAddress &a : subnets[i])
            out += "    " + quoted(a) + ";\n";
        out += "  }\n";
    }

    std::set<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (const Bbmd &b : site.bbmds()) {
        if (!b.table())
            continue;
        const std::uint64_t from = addressKey(b.address);
        for (const BdtEntry &e : *b.table()) {
            const std::uint64_t to = addressKey(e.bbmd);
            if (to == from || !edges.emplace(from, to).second)
                continue;
            const Bbmd *other = site.find(e.bbmd);
            std::string style;
            if (!other || !other->table()) {
                style = " [color=\"#999999\", style=dotted]";
            } else if (!listsAddress(*other->table(), b.address)) {
                style = " [color=red, style=dashed, penwidth=1.5]";
            } else {
                // Both ways: one plain line, drawn for the first of the two.
                if (edges.contains({to, from}))
                    continue;
                style = " [dir=none]";
            }
            out += "  " + quoted(b.address) + " -> " + quoted(e.bbmd) + style + ";\n";
        }
    }
    out += "}\n";
    return out;
}

} // namespace audit
