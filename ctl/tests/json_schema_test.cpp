// Every command's --json output, in its successful and failing forms, against the
// schema that ships in docs/: scripts rely on one shape for one thing.

#include "ctl/tests/ctl_fixture.h"

#include <gmock/gmock.h>

#include <sys/wait.h>

namespace {

using bvll::BdtEntry;
using ctltest::bbmdctl;
using ctltest::CtlTest;
using testsupport::Behaviour;

const std::vector<BdtEntry> kTable = {
        {{{127, 0, 0, 1}, 47808}, {255, 255, 255, 255}},
        {{{192, 0, 2, 20}, 47809}, {255, 255, 255, 0}},
};

struct Document
{
    const char *label;
    std::vector<std::string>
            args; // "@" a stand-in that answers, "!" one that NAKs, "#" one with a Network Port,
    // "%f" a file
};

TEST_F(CtlTest, EveryJsonDocumentFollowsTheSchema)
{
    testsupport::Bbmd &good = site.add({127, 0, 0, 1}, 0, kTable);
    testsupport::Bbmd &naks = site.add({127, 0, 0, 1}, 0, kTable);
    testsupport::Bbmd &np = site.add({127, 0, 0, 1}, 0, kTable);
    np.setDevice(testsupport::DeviceObjects {});
    naks.setBehaviour(testsupport::behaving([](Behaviour &b) { b.nak = true; }));
    file("site.bdt", "127.0.0.1\n198.51.100.1 47809 255.255.255.0\n");
    // The second line's mask has an octet of 256, outside the 0 to 255 range, so this file gives
    // the commands a table they must reject.
    file("bad.bdt", "127.0.0.1\n127.0.0.2 47808 255.255.256.0\n");
    file("site.toml",
         "name = \"s\"\nmesh = true\n[[bbmd]]\naddress = \"" + good.hostPort() + "\"\n");

    const std::vector<Document> documents = {
            {"info", {"info", "#"}},
            {"info of none", {"info", "@", "--timeout", "0.05", "--retries", "0"}},
            {"read-bdt", {"read-bdt", "@"}},
            {"read-bdt network port", {"read-bdt", "#", "--via", "network-port"}},
            {"read-fdt both", {"read-fdt", "#", "--via", "both"}},
            {"write-bdt network port", {"write-bdt", "#", "%site.bdt"}},
            {"write-bdt network port dry run",
             {"write-bdt", "#", "%site.bdt", "--via", "network-port", "--dry-run"}},
            {"read-bdt nak", {"read-bdt", "!"}},
            {"read-bdt no answer",
             {"read-bdt", "127.0.0.1:9", "--timeout", "0.05", "--retries", "0"}},
            {"read-fdt", {"read-fdt", "@"}},
            {"register", {"register", "@", "--ttl", "30"}},
            {"delete-fdt nak", {"delete-fdt", "@", "10.0.0.5:47808"}},
            {"write-bdt dry run", {"write-bdt", "@", "%site.bdt", "--dry-run"}},
            {"write-bdt", {"write-bdt", "@", "%site.bdt"}},
            {"write-bdt same table", {"write-bdt", "@", "%site.bdt"}},
            {"write-bdt bad file", {"write-bdt", "@", "%bad.bdt"}},
            {"write-bdt nak", {"write-bdt", "!", "%site.bdt", "--no-backup", "--timeout", "0.2"}},
            {"audit", {"audit", "@", "!"}},
            {"audit before", {"--json", "audit", "@"}},
            {"audit nat", {"audit", "@", "--nat", "203.0.113.5=198.51.100.5:47809"}},
            {"audit probe", {"audit", "@", "!", "--probe", "--probe-wait", "0.1"}},
            {"audit probe dry run", {"audit", "@", "--probe", "--dry-run"}},
            {"check", {"check", "%site.bdt"}},
            {"who-is", {"who-is", "@", "--wait", "0.1"}},
            {"who-is refused", {"who-is", "!", "--wait", "0.1"}},
            {"check bad", {"check", "%bad.bdt"}},
            {"site plan", {"site", "plan", "%site.toml"}},
            {"site apply", {"site", "apply", "%site.toml", "--yes", "--backup-dir", "%runs"}},
            {"site check", {"site", "check", "%site.toml"}},
            {"site init", {"site", "init", "@"}},
            {"site plan bad file", {"site", "plan", "%bad.bdt"}},
    };
    const auto lines = dir / "documents.txt";
    {
        // The stream lives in its own block so that it is closed and flushed before the schema
        // check below reads the file.
        std::ofstream out(lines);
        for (const Document &d : documents) {
            std::vector<std::string> args;
            for (const std::string &a : d.args)
                args.push_back(a == "@"              ? good.hostPort()
                                       : a == "!"    ? naks.hostPort()
                                       : a == "#"    ? np.hostPort()
                                       : a[0] == '%' ? (dir / a.substr(1)).string()
                                                     : a);
            // A list that already carries --json, such as the audit one with it before the
            // command, keeps it where it is, and a second one is never added.
            if (std::find(args.begin(), args.end(), "--json") == args.end())
                args.push_back("--json");
            const auto ran = bbmdctl(args);
            std::istringstream docs(ran.out);
            int count = 0;
            // Each getline is one document: output spread over several lines counts above one and
            // empty output counts zero, and both fail the check below.
            for (std::string doc; std::getline(docs, doc); ++count)
                out << d.label << '\t' << doc << '\n';
            EXPECT_EQ(count, 1) << d.label << ": " << ran.out << ran.err;
        }
    }
    EXPECT_TRUE(ctltest::followsTheSchema(lines));
}

} // namespace
