// Any octets as a site file: it reads or fails with a line no larger than the
// text's; a site that reads has tables that fit a BDT, a plan against no reading
// and its text and JSON.
#include "site/plan.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const site::Parsed p = site::parse(text);
    if (p.site.has_value() == p.error.has_value())
        std::abort();
    if (p.error) {
        if (p.error->line < 0 || static_cast<std::size_t>(p.error->line) > size + 1)
            std::abort();
        (void)site::errorMessage("fuzz.toml", *p.error);
        return 0;
    }
    const site::SiteFile &s = *p.site;
    for (std::size_t i = 0; i < s.bbmds.size(); ++i)
        if (site::desiredTable(s, i).size() > bvll::kMaxBdtEntries)
            std::abort();
    const site::Plan plan = site::makePlan(s, {});
    if (plan.unread() != s.bbmds.size())
        std::abort();
    (void)site::planText(s, plan);
    (void)site::planJson(s, plan).dump();
    return 0;
}
