// A site of two stand-in BBMDs on loopback for the end-to-end test of the metrics:
// both tables list both BBMDs, but what the first forwards to the second is lost
// (a one-way link: a firewall that passes the one way only). Prints each BBMD's
// host:port on a line of its own; a line "mend" on standard input lifts the fault,
// end of input ends the program.
// Usage: e2e_site ADDRESS (the first BBMD's, 127.0.0.0/8; the second takes the next)

#include "testsupport/standin_bbmd.h"

#include <arpa/inet.h>

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    in_addr first {};
    if (argc != 2 || ::inet_pton(AF_INET, argv[1], &first) != 1) {
        std::cerr << "usage: e2e_site 127.X.Y.Z\n";
        return 64;
    }
    try {
        bvll::Ipv4 a {};
        std::memcpy(a.data(), &first.s_addr, 4);
        bvll::Ipv4 b = a;
        ++b[3];
        testsupport::Site site;
        testsupport::Bbmd &one = site.add(a, 0);
        testsupport::Bbmd &two = site.add(b, 0);
        const bvll::BipAddress oneAt {a, one.endpoint().port};
        const bvll::BipAddress twoAt {b, two.endpoint().port};
        const std::vector<bvll::BdtEntry> table {{oneAt, bvll::kAllOnesMask},
                                                 {twoAt, bvll::kAllOnesMask}};
        one.setBdt(table);
        two.setBdt(table);
        one.setBehaviour(
                testsupport::behaving([&](testsupport::Behaviour &x) { x.dropTo = {twoAt}; }));
        std::cout << one.hostPort() << '\n' << two.hostPort() << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "mend") {
                one.setBehaviour({});
                std::cout << "mended" << std::endl;
            }
        }
    } catch (const std::exception &e) {
        std::cerr << "e2e_site: " << e.what() << '\n';
        return 5;
    }
    return 0;
}
