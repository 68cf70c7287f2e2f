#include "audit/output.h"

#include "fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

using namespace audit;
using namespace audit::testing;

// Four BBMDs: .3 lacks .1 in its table, .4 is silent.
Site sample()
{
    const Table full = {entry(1), entry(2), entry(3), entry(4)};
    return site({{bbmd(1), full},
                 {bbmd(2), full},
                 {bbmd(3), Table {entry(2), entry(3), entry(4)}},
                 {bbmd(4), Silent {}}});
}

TEST(Output, Dump)
{
    const Site s = sample();
    const auto f = analyse(s);
    std::printf("%s----\n%s----\n%s", report(s, f).c_str(), json(s, f).c_str(), dot(s, f).c_str());
}

} // namespace
