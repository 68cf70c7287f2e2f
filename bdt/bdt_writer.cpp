#include "bdt/bdt_writer.h"

#include <algorithm>

namespace bdt {
namespace {

std::string dotted(const bvll::Ipv4 &a)
{
    return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.'
            + std::to_string(a[3]);
}

void commentLines(std::string &out, std::string_view comment)
{
    std::size_t start = 0;
    while (start <= comment.size()) {
        const std::size_t end = std::min(comment.find('\n', start), comment.size());
        out += "# ";
        for (const char c : comment.substr(start, end - start)) {
            // A NUL hides the rest of a line and Ctrl-Z ends the file: never write either.
            const auto octet = static_cast<unsigned char>(c);
            out += octet < 0x20 && c != '\t' ? ' ' : c;
        }
        out += '\n';
        start = end + 1;
    }
}

} // namespace

std::string entryText(const bvll::BdtEntry &entry)
{
    return dotted(entry.bbmd.address) + ':' + std::to_string(entry.bbmd.port) + ' '
            + dotted(entry.mask);
}

std::string writeText(std::span<const bvll::BdtEntry> entries, std::string_view comment)
{
    std::string out;
    if (!comment.empty())
        commentLines(out, comment);
    out += "# address:port mask\n";
    for (const bvll::BdtEntry &entry : entries) {
        out += entryText(entry);
        out += '\n';
    }
    return out;
}

} // namespace bdt
