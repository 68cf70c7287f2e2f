#pragma once

// What every command shares: the common options, the streams, the JSON report,
// and asking a BBMD one question and judging its answer.

#include "ctl/commands.h"
#include "ctl/engine.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace CLI {
class App;
}
namespace audit {
struct FileCheck;
struct FileProblem;
} // namespace audit

namespace ctl {

// The version of every JSON document's shape (docs/bbmdctl.schema.json); it
// changes only when a script would have to.
inline constexpr int kJsonSchema = 1;

struct Common
{
    double timeout = 3.0;
    int retries = 1;
    bool json = false;
    bool verbose = false;
    std::string color = "auto";
};

struct Context
{
    Streams streams;
    Common common;
    std::string command;
    nlohmann::json report = nlohmann::json::object();
    // The command wrote its JSON document itself (streamed): finish() adds none.
    bool reportWritten = false;
    // A long array written item by item as the report's member key, never held as
    // one document (who-is's devices); write puts the items, comma-separated.
    struct Streamed
    {
        std::string key;
        std::function<void(std::ostream &)> write;
    };
    Streamed streamed {};

    std::ostream &out() { return streams.out; }
    std::ostream &err() { return streams.err; }
    bool colourOn(bool terminal) const;

    // "bbmdctl: COMMAND: text" on standard error.
    void note(const std::string &text);
    // The one line on standard error, and with --json the report with its status.
    int finish(int code, const std::string &message = {});
};

const char *statusName(int code);

// The options of every command; requests: also --timeout, --retries and -v.
void addCommon(CLI::App &sub, Common &common, bool requests);

// A number of seconds from low to high, finite (0 also, when zeroMeansNone), or the
// text of why not: a check for CLI11 options.
std::string checkSeconds(const std::string &text, double low, double high, bool zeroMeansNone);
// A count from 0 to 10^12 written in decimal digits.
std::string checkCount(const std::string &text);
inline constexpr double kShortestWait = 0.001; // s
inline constexpr double kLongestWait = 86400; // s: a day

std::chrono::milliseconds timeoutOf(const Common &common);

Request makeRequest(const Context &ctx, const Peer &to, bvll::Function function,
                    std::span<const std::uint8_t> octets);

// -v: the window's log of each exchange on standard error.
void attachVerbose(Context &ctx, Engine &engine);
void showAnswer(Context &ctx, const Peer &from, const Outcome &o);

// "0x0010 Write Broadcast Distribution Table Nak"
std::string resultCodeText(std::uint16_t code);

// 0 for an acknowledgement or a Result of success; otherwise the exit code and
// its message (timeout: of each attempt, for the message).
int bvllFailure(const Peer &peer, const Outcome &o, std::chrono::milliseconds timeout,
                std::string &message);
// The same, and fills the report's "result" and "attempts".
int judge(Context &ctx, const Peer &peer, const Outcome &o, std::string &message);

// A request of its own builder's octets.
std::vector<std::uint8_t> built(std::size_t (*build)(std::span<std::uint8_t>));

// One request run to its end; code 0 with the outcome, or the failure's code.
struct Asked
{
    int code = kExitOk;
    std::string message;
    Outcome outcome;
};
// kind: other than the function's (Request::Kind::CleanUp for the delete of the
// command's own registration, which still goes out after a signal).
Asked ask(Context &ctx, Engine &engine, const Peer &peer, bvll::Function function,
          std::span<const std::uint8_t> octets, std::optional<Request::Kind> kind = std::nullopt);

// HOST[:PORT] resolved, refused (UsageError) unless it is a unicast host: a send
// to a broadcast or multicast address would reach every device there.
Peer resolveUnicast(const std::string &hostText);

// The file's silent drops and entry errors as "FILE:LINE: severity: text" lines on
// standard error; without force, the exit code that stops a write (0 when none).
int reportFileRemarks(Context &ctx, const std::string &path, std::span<const std::uint8_t> text,
                      bool force);
// "site.bdt:3:17: warning: text past column 79 is not read"
std::string problemLine(const std::string &path, const audit::FileProblem &problem);
nlohmann::json remarksJson(const audit::FileCheck &check);

// --bind and --local-port: the socket a registration is for.
struct LocalOptions
{
    std::string bind = "0.0.0.0";
    std::string port; // empty: one the system chooses
};
void addLocalOptions(CLI::App &sub, LocalOptions &local);
// Throws UsageError.
Peer localPeer(const LocalOptions &local);

// "a.b.c.d[:port]" of a foreign device's entry. Throws UsageError.
bvll::BipAddress entryAddress(const std::string &text);
std::vector<std::uint8_t> registerRequest(std::uint16_t ttl);
std::vector<std::uint8_t> deleteRequest(const bvll::BipAddress &entry);

} // namespace ctl
