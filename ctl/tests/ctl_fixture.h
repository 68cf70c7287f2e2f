#pragma once

// Runs bbmdctl commands in-process against stand-in BBMDs on loopback.

#include "ctl/commands.h"
#include "ctl/interrupt.h"
#include "testsupport/loopback_peer.h"
#include "testsupport/standin_bbmd.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ctltest {

using testsupport::freePort;

struct Ran
{
    int code = -1;
    std::string out;
    std::string err;
};

// errIsTerminal: as if standard error were a terminal.
inline Ran bbmdctl(const std::vector<std::string> &args, bool errIsTerminal = false)
{
    std::ostringstream out;
    std::ostringstream err;
    Ran ran;
    ran.code = ctl::run(args, {out, err, false, errIsTerminal});
    ran.out = out.str();
    ran.err = err.str();
    return ran;
}

// Each line of the file ("label<TAB>document") checked against docs/bbmdctl.schema.json
// by the validator script; its report is the failure's message.
inline ::testing::AssertionResult followsTheSchema(const std::filesystem::path &lines)
{
    const std::string command = std::string("/usr/bin/python3 ") + BBMD_SOURCE_DIR
            + "/ctl/tests/validate_json.py " + BBMD_SOURCE_DIR + "/docs/bbmdctl.schema.json "
            + lines.string() + " 2>&1";
    std::string report;
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return ::testing::AssertionFailure() << "cannot run " << command;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr)
        report += buffer;
    const int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report;
}

inline std::string readText(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const std::filesystem::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A scratch folder per test, also the state directory for default backups.
class CtlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ctl::clearInterrupt();
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "bbmdctl-test-" + std::to_string(::getpid()) + '-'
                + info->test_suite_name() + '-' + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
        ctl::clearInterrupt();
    }

    std::filesystem::path file(const std::string &name, const std::string &text)
    {
        const auto path = dir / name;
        writeText(path, text);
        return path;
    }

    std::filesystem::path dir;
    testsupport::Site site;
};

// Whether any UDP socket, of either family, is bound to this port. Read from the
// system's socket lists: a trial bind would hold the port for a moment and could
// make the program under test fail its own bind.
inline bool portBound(std::uint16_t port)
{
    for (const char *list : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(list);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            fields >> slot >> local;
            const auto colon = local.rfind(':');
            if (colon != std::string::npos
                && std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

// True once something holds the port (waits at most ten seconds: a loaded machine
// may take long to start a program).
inline bool waitUntilBound(std::uint16_t port)
{
    for (int i = 0; i < 1000; ++i) {
        if (portBound(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline void sendTo(std::uint16_t port, const std::vector<std::uint8_t> &octets)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::close(fd);
}

} // namespace ctltest
