#pragma once

// The site that the site commands' tests share: stand-ins on 127.0.(60+i).1, all
// on one port, and a site file that wants them meshed.

#include "ctl/tests/ctl_fixture.h"

#include "bvll/text_format.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace ctltest {

class SiteTest : public CtlTest
{
protected:
    static constexpr bvll::Ipv4 kHost = bvll::kAllOnesMask;

    struct Shape
    {
        std::size_t count = 3;
        bool meshed = true; // each holds the mesh of all, else only itself
        // Each BBMD's protocol revision; 0: no device behind it.
        std::function<std::uint8_t(std::size_t)> revision;
    };

    // A new site each time, on a port of its own: each case's faults stay with it.
    void start(const Shape &shape)
    {
        own.reset();
        own = std::make_unique<testsupport::Site>();
        at.clear();
        port = freePort();
        for (std::size_t i = 0; i < shape.count; ++i)
            at.push_back({{127, 0, static_cast<std::uint8_t>(60 + i), 1}, port});
        for (std::size_t i = 0; i < shape.count; ++i) {
            own->add(at[i].address, port,
                     shape.meshed ? mesh(i) : std::vector<bvll::BdtEntry> {{at[i], kHost}});
            const std::uint8_t revision = shape.revision ? shape.revision(i) : 0;
            if (revision != 0) {
                testsupport::DeviceObjects d;
                d.instance = static_cast<std::uint32_t>(1000 + i);
                d.revision = revision;
                bbmd(i).setDevice(d);
            }
        }
    }
    testsupport::Bbmd &bbmd(std::size_t i) { return (*own)[i]; }

    std::vector<bvll::BdtEntry> mesh(std::size_t self) const
    {
        std::vector<bvll::BdtEntry> t {{at[self], kHost}};
        for (std::size_t i = 0; i < at.size(); ++i)
            if (i != self)
                t.push_back({at[i], kHost});
        return t;
    }
    std::vector<std::vector<bvll::BdtEntry>> tables()
    {
        std::vector<std::vector<bvll::BdtEntry>> out;
        for (std::size_t i = 0; i < at.size(); ++i)
            out.push_back(bbmd(i).bdt());
        return out;
    }
    // The site file that wants the mesh of every BBMD started.
    std::string siteFile(const std::string &defaults = {}) const
    {
        std::string text = "name = \"lab\"\nmesh = true\n[defaults]\n" + defaults
                + "port = " + std::to_string(port) + "\n";
        for (const auto &a : at)
            text += "[[bbmd]]\naddress = \"" + bvll::ipv4Text(a.address) + "\"\n";
        return text;
    }
    // A site command on a file, quick to give up on a BBMD that does not answer.
    static std::vector<std::string> args(std::initializer_list<std::string> head,
                                         const std::string &path)
    {
        std::vector<std::string> a(head);
        a.push_back(path);
        for (const char *o : {"--timeout", "0.3", "--retries", "0"})
            a.emplace_back(o);
        return a;
    }
    // "127.0.60.1:40000  written and verified", a line of apply's report.
    std::string line(std::size_t i, const char *state) const
    {
        return bvll::bipText(at[i]) + "  " + state;
    }

    std::unique_ptr<testsupport::Site> own;
    std::uint16_t port = 0;
    std::vector<bvll::BipAddress> at;
};

} // namespace ctltest
