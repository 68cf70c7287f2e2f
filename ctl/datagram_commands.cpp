// monitor and decode: every BVLL datagram, live or from a capture file, as the
// window logs it.

#include "bvll/text_format.h"
#include "ctl/capture.h"
#include "ctl/command_table.h"
#include "ctl/interrupt.h"
#include "ctl/ipv6_commands.h"
#include "ctl/monitor.h"
#include "ctl/options.h"
#include "ctl/printer.h"
#include "net/lookup.h"

#include <CLI/CLI.hpp>

#include <net/if.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace ctl {
namespace {

// The display filters as typed on the command line, shared by monitor and decode: each no- flag is
// the inverse of a ShowOptions field, and from and functions stay text until showOptions parses
// them.
struct FilterOptions
{
    bool noBroadcasts = false;
    bool noHeader = false;
    bool noDecode = false;
    bool summary = false;
    bool time = false;
    std::vector<std::string> from;
    std::vector<std::string> functions;
};

// Turns the flags into ShowOptions, inverting the negative ones, and checks every --from and
// --function text, throwing UsageError on the first that does not parse, so no command runs with
// half a filter. JSON and colour come from the shared context, not from the filters.
ShowOptions showOptions(const Context &ctx, const FilterOptions &f)
{
    ShowOptions s;
    s.broadcasts = !f.noBroadcasts;
    s.header = !f.noHeader;
    s.decode = !f.noDecode;
    s.summary = f.summary;
    s.time = f.time;
    s.json = ctx.common.json;
    // Colour follows whether standard output is a terminal; monitorCommand replaces this when its
    // text goes to standard error instead.
    s.colour = ctx.colourOn(ctx.streams.outIsTerminal);
    for (const std::string &text : f.from) {
        bvll::Ipv4 a;
        if (!parseIpv4(text, a))
            throw UsageError("--from \"" + text + "\" is not an IPv4 address");
        s.from.push_back(a);
    }
    for (const std::string &text : f.functions) {
        char *end = nullptr;
        // strtoul sets errno only on overflow and never clears it, so a stale value left from
        // earlier would refuse a valid code.
        errno = 0;
        // Base 0 takes "0x0A" as hexadecimal and "10" as decimal, but also a leading zero as
        // octal: "012" gives 10.
        const unsigned long code = std::strtoul(text.c_str(), &end, 0);
        // The empty test is needed because strtoul on "" leaves end at the terminating '\0' and
        // would pass it as code 0. Trailing text such as "10x" leaves *end non-zero. The upper
        // bound keeps the cast below lossless: "0xFF" gives 255, "256" is refused.
        if (text.empty() || *end != '\0' || errno != 0 || code > 0xFF)
            throw UsageError("--function \"" + text + "\" is not a code from 0 to 0xFF");
        s.functions.push_back(static_cast<std::uint8_t>(code));
    }
    return s;
}

// All that the monitor subcommand collects. Port, bind, bbmd and scope stay text here and are
// parsed in monitorCommand, so their errors come out as UsageError naming the option.
struct MonitorArgs
{
    FilterOptions filters;
    MonitorOptions monitor;
    std::string port = "47808";
    std::string bind; // empty: 0.0.0.0, or :: for an IPv6 BBMD to register with
    // Seconds, 0 meaning no limit; monitorCommand converts it to milliseconds.
    double duration = 0;
    bool quiet = false;
    std::string bbmd; // --register
    std::uint16_t ttl = 60;
    std::string interface; // IPv6: the group is joined on it
    std::string scope = "site";
};

// Builds MonitorOptions from the arguments, runs the monitor until it stops, notes the counts on
// standard error and maps the outcome to an exit code. The port is parsed before the bind address
// on purpose: the IPv6 branch rebuilds options.local from the port already set, and the IPv4
// branch writes only the address.
int monitorCommand(Context &ctx, const MonitorArgs &a)
{
    ctx.report["schema"] = 1;
    MonitorOptions options = a.monitor;
    options.local.port = parsePort(a.port, "--port");
    // The registration settings are filled only with --register; otherwise bbmd, ttl and note stay
    // as copied from a.monitor. The note callback holds ctx by reference, which lives through the
    // whole runMonitor call below.
    if (!a.bbmd.empty()) {
        options.bbmd = resolveUnicast(a.bbmd);
        options.ttl = a.ttl;
        options.note = [&ctx](const std::string &text) { ctx.note(text); };
    }
    const std::string bind =
            !a.bind.empty() ? a.bind : (options.bbmd && options.bbmd->ipv6 ? "::" : "0.0.0.0");
    // Any colon sends the text to the IPv6 parser, and that parser's reason becomes the usage
    // error. The literal declared in the init-statement is scoped to this if-else chain.
    if (net::Ipv6Literal six; bind.find(':') != std::string::npos) {
        std::string why;
        if (!net::parseIpv6(bind, six, &why))
            throw UsageError("--bind: " + why);
        options.local = Peer::v6(six.address, options.local.port, six.scope);
        if (!a.interface.empty()) {
            // if_nametoindex returns 0 for a name the machine does not have, hence the test. The
            // scope is parsed only here, so --multicast-scope without --interface has no effect.
            options.interface = ::if_nametoindex(a.interface.c_str());
            if (options.interface == 0)
                throw UsageError("no interface \"" + a.interface + "\" on this machine");
            options.multicastScope = ipv6::multicastScope(a.scope);
        }
    } else if (!parseIpv4(bind, options.local.address)) {
        throw UsageError("--bind \"" + bind + "\" is not an IPv4 or IPv6 address");
    } else if (!a.interface.empty()) {
        throw UsageError("--interface joins a BACnet/IPv6 group: --bind :: with it");
    }
    // llround gives the nearest millisecond: 0.0015 s becomes 2 ms, and 0 stays 0, the no-limit
    // value.
    options.duration = std::chrono::milliseconds(std::llround(a.duration * 1000.0));
    options.show = showOptions(ctx, a.filters);
    // Set after the assignment above, since showOptions builds a fresh ShowOptions that would
    // otherwise overwrite it.
    options.show.quiet = a.quiet;
    // Standard output holds the capture alone; the text goes beside it.
    const bool captureOut = options.pcap == "-";
    // With --pcap - the text moves to standard error, so colour is decided by whether standard
    // error is a terminal.
    if (captureOut)
        options.show.colour = ctx.colourOn(ctx.streams.errIsTerminal);
    TextOut out(captureOut ? ctx.err() : ctx.out(),
                captureOut ? "standard error" : "standard output");
    MonitorCounts counts;
    // Normally network and file errors are rethrown for the caller to handle. With the capture on
    // standard output they are only noted on standard error and their exit code is returned
    // directly, so nothing else is written into the capture.
    try {
        counts = runMonitor(options, out, interruptFd());
    } catch (const NetworkError &e) {
        if (!captureOut)
            throw;
        ctx.note(e.what()); // no report on standard output: it is the capture's
        return kExitNetworkError;
    } catch (const FileError &e) {
        if (!captureOut)
            throw;
        ctx.note(e.what());
        return kExitFileError;
    }
    // A failure that runMonitor returns in counts rather than throws is noted, and the summary
    // line is still written after it; it decides the final exit code below.
    if (!counts.failure.empty())
        ctx.note(counts.failure);
    ctx.note(bvll::counted(counts.shown, "datagram", "datagrams") + " shown, "
             + std::to_string(counts.dropped) + " dropped by the system");
    // A refused registration is checked before the failure, so it wins: kExitNak is returned even
    // when counts.failure is also set. With text on standard output the refusal goes into the
    // report and ctx.finish produces the exit.
    if (!counts.refusal.empty()) {
        if (captureOut)
            return kExitNak; // standard output is the capture's
        ctx.report["error"] = counts.refusal;
        return ctx.finish(kExitNak);
    }
    return counts.failure.empty() ? kExitOk : kExitFileError;
}

// count 0 means no limit; each entry of ports is parsed by decodeCommand into the extra ports
// handed to readCapture.
struct DecodeArgs
{
    std::string file;
    FilterOptions filters;
    std::vector<std::string> ports;
    std::size_t count = 0;
};

// readCapture drives the loop and calls each once per BVLL datagram. The Printer collects text in
// its buffer, which is written to standard output when it passes 64 KiB, when the input is idle,
// and once at the end. Before any read error or interrupt is rethrown, the remaining text is
// written; if that write fails, its failure is the one reported.
int decodeCommand(Context &ctx, const DecodeArgs &a)
{
    ctx.report["schema"] = 1;
    Printer printer(showOptions(ctx, a.filters));
    std::vector<std::uint16_t> extra;
    for (const std::string &p : a.ports)
        extra.push_back(parsePort(p, "--port"));
    TextOut out(ctx.out(), "standard output");
    // Returning false stops readCapture, either because standard output failed or because --count
    // is reached. With count 3, the third datagram shown makes shown() equal 3, not less, so
    // reading stops right after it.
    const auto each = [&](const CaptureDatagram &d) {
        printer.show(d.time, d.from, d.payload, d.length, d.fragment);
        // 1 << 16 is 65536 octets: small writes are batched, and thanks to the short-circuit drain
        // is tried only once the buffer is that large.
        if (printer.buffer().size() > (1 << 16) && !out.drain(printer.buffer()))
            return false;
        return a.count == 0 || printer.shown() < a.count;
    };
    // What is left goes out; a failure of standard output is the one that counts.
    const auto outputFailed = [&] {
        if (out.drain(printer.buffer()))
            return false;
        ctx.note(out.failure());
        return true;
    };
    CaptureCounts counts;
    try {
        // A FIFO or pipe is shown as it comes, whenever it has nothing more for now.
        counts = readCapture(a.file, extra, each, interruptFd(),
                             [&] { return out.drain(printer.buffer()); });
    } catch (const FileError &e) {
        // If standard output also failed, the file error is dropped and exit kExitFileError is
        // returned; otherwise the file error is rethrown with the file name put in front.
        if (outputFailed())
            return kExitFileError;
        throw FileError(a.file + ": " + e.what());
    } catch (const Interrupted &) {
        if (outputFailed())
            return kExitFileError;
        // The rethrown interrupt carries how many datagrams were shown before it came.
        throw Interrupted("interrupted after "
                          + bvll::counted(printer.shown(), "datagram", "datagrams"));
    }
    if (outputFailed())
        return kExitFileError;
    // The summary on standard error is written only after the final drain has succeeded.
    ctx.note(bvll::counted(printer.shown(), "datagram", "datagrams") + " shown of "
             + bvll::counted(counts.datagrams, "BVLL datagram", "BVLL datagrams") + " in "
             + bvll::counted(counts.packets, "packet", "packets"));
    return kExitOk;
}

// A CLI11 validator for --duration: checkSeconds gets the text with the shortest and longest
// allowed waits, and as CLI11 validators do, returns an empty string to accept or the message to
// refuse. "SECONDS" is the description shown in help.
CLI::Validator secondsOrNone()
{
    return CLI::Validator(
            [](std::string &t) { return checkSeconds(t, kShortestWait, kLongestWait, true); },
            "SECONDS");
}

// The same for --count, with checkCount deciding and "COUNT" shown in help.
CLI::Validator aCount()
{
    return CLI::Validator([](std::string &t) { return checkCount(t); }, "COUNT");
}

// Registers the same filter flags on either subcommand, bound to f by reference, so f must outlive
// parsing; datagramCommands keeps it in a shared_ptr that its runner holds.
void addFilters(CLI::App &sub, FilterOptions &f)
{
    sub.add_flag("--no-broadcasts", f.noBroadcasts,
                 "Show only Original-Unicast-NPDU (bbmdtool's \"Show Broadcasts\" off)");
    sub.add_flag("--no-header", f.noHeader,
                 "Leave the four BVLL header octets out of the dump (\"Show BVLL Header\" off)");
    sub.add_flag("--no-decode", f.noDecode,
                 "No decoded summary, only the dump (\"Verbose Mode\" off)");
    sub.add_option("--from", f.from, "Only datagrams from this IPv4 address (repeatable)");
    sub.add_option("--function", f.functions,
                   "Only this BVLC function code, e.g. 0x0A or 10 (repeatable)");
    sub.add_flag("--summary", f.summary, "One line per datagram: time, sender, function, length");
    sub.add_flag("--time", f.time, "A timestamp line before each message");
}

// The JSON description shared by both footers; datagramFooter places it after the subcommand's own
// text.
constexpr const char *kDatagramJson = R"(JSON (--json): one object per line and datagram:
  {"schema": 1, "time": "2024-05-01T12:00:00.000000Z",
   "from": {"address": "192.0.2.10", "port": 47808},
   "length": 24, "type": 129, "function": 3,
   "name": "Read Broadcast Distribution Table Ack", "bvlc_length": 24,
   "bdt": [{"address": "...", "port": 47808, "mask": "..."}],
   "lines": ["Read Broadcast Distribution Table Ack", "192.0.2.10:47808 255.255.255.255"],
   "octets": "81 03 00 18 ..."}
  "fdt" (as read-fdt) for a Read-FDT-Ack, "result" for a BVLC-Result, "originator"
  {"address", "port"} for a Forwarded-NPDU; "lines" are the decoded summary as
  bbmdtool shows it. A BACnet/IPv6 datagram (type 130) has "source_vmac",
  "destination_vmac", "originator" or "entry" (with "family": "ipv6"), "result",
  "ttl" as its function carries them, or "malformed" with why. A datagram that carries an NPDU (Original-Unicast-NPDU,
  Original-Broadcast-NPDU, Forwarded-NPDU, Distribute-Broadcast-To-Network) also has
   "npdu": {"control": 32, "priority": "normal", "expecting_reply": false,
            "dnet": 65535, "dadr": "", "hop_count": 255, "snet": 5, "sadr": "0A",
            "network_message": {"type": 1, "name": "I-Am-Router-To-Network",
                                "networks": [5, 7], ...}}
   "apdu": {"type": "Unconfirmed-Request", "service": "who-Is", "service_code": 8,
            "who_is": {"low": 100, "high": 200}}
  dnet/dadr/hop_count only with a DNET ("dadr" "" is a broadcast there), snet/sadr
  only with an SNET, "network_message" instead of "apdu" for a network layer
  message. "apdu" has "invoke_id" (all but unconfirmed requests), "max_apdu",
  "segmented_response_accepted", "max_segments", "segmented", "more_follows",
  "sequence_number", "window_size" where the PDU type has them; "i_am", "who_has",
  "i_have", "property" (read/writeProperty), "error" {"class", "code"} and "reason"
  (Reject, Abort) with their names, null for a code without one, and the codes
  beside them. What could not be read is "problem", in "npdu" when the NPDU
  itself is bad, else in "apdu". Datagrams shorter than four octets
  have no "type" and later fields. A datagram of which only the first octets are
  at hand (a capture with a short snap length) has "truncated": true, "length" its
  real length and "octets" those at hand. A failure, unless of standard output,
  ends the lines with the command's report: {"schema": 1, "command": "decode",
  "status": "file-error", "exit": 4, "error": "..."}.
)";

// Monitor's own help footer, placed first by datagramFooter.
constexpr const char *kMonitorFooter = R"(
Listens on --bind:--port (0.0.0.0:47808 by default) and prints each datagram as
bbmdtool logs it in its window: the sender line "a.b.c.d:", the decoded summary,
the hexadecimal dump and the separator "----------", in green, purple and blue on a
terminal. For a datagram that carries an NPDU, the network and application
layers follow the dump, before the separator, in the summary's colour:
  NPDU: control 0x20, DNET 65535, hop count 255
  Unconfirmed-Request who-Is 100-200
(not with --no-decode); --summary adds the service ("who-Is 100-200").
--register BBMD makes the socket listened on a foreign device of that BBMD, so
that it receives what the BBMD forwards (each Forwarded-NPDU shows its
originator, "from: a.b.c.d:port"): it registers with --ttl (default 60 s),
renews at half of it and, when monitor ends for any reason, deletes the entry
the BBMD holds for it (the address this station sends from towards the BBMD and
the socket's port), waiting up to 2 s for the answer. A request unanswered for
3 s is sent again and said so on standard error; a refused renewal is said too,
and monitor keeps going. A refusal of the first registration ends it with exit
code 1. The BBMD's Results are traffic: shown and counted like any datagram.
With an IPv6 BBMD (--bind is then :: unless given) the messages are Annex U's,
sent from a VMAC chosen for the run; the socket answers the address
resolutions that reach it, and how the BBMD sees it is not read (an IPv6
BBMD's FDT is a property of its Network Port).
The port stays 47808 unless --port says otherwise: where something else holds
47808 on this station, give another one. Datagrams of any length are taken in whole; the display shows what the
window would, and the window drops arrivals of 1520 octets or more.
It runs until --count datagrams are shown, --duration seconds have passed, or
Ctrl+C, SIGTERM or SIGHUP (all three end it normally, exit code 0). On exit it says
on standard error how many datagrams it showed and how many the system dropped for
want of room in the socket's queue, those after the last datagram included.
--pcap FILE writes every datagram received, filtered or not, with IPv4 and UDP
headers that carry the real sender and port (IPv6 ones, link type IPv6, when
--bind is IPv6); decode reads either back. The file is written beside FILE and
renamed into place when monitor ends, so that FILE is whole or untouched; a link at
FILE is replaced, never followed; a FIFO, a device or a folder there is refused.
--pcap - writes the capture to standard output, alone: the text then goes to
standard error. --quiet prints no datagrams.
Every write is checked: when standard output cannot be written (a full disk, a
reader that went away), monitor stops at once, puts the capture file in place and
exits with 4.

JSON: see below; exit code 0, 1 when the BBMD refused the registration, or 4/5
when the capture file, standard output or the socket fails.
)";

// Decode's own help footer, placed first by datagramFooter.
constexpr const char *kDecodeFooter = R"(
Reads pcap and pcapng files (link types Ethernet, raw IPv4 or IPv6, Linux
cooked v1/v2, BSD loopback; UDP over IPv4 or IPv6) and prints each UDP datagram that is BVLL exactly as monitor does,
the network and application layers included. BVLL is a datagram to or from
ports 47808-47823 (or a --port), or one whose payload begins with BVLC type
0x81 or 0x82 and a BVLC length equal to its length. The times are those of the capture. FILE may be - (standard input) or a FIFO, read as it is written:
'tcpdump -w - udp | bbmdctl decode -'. --count stops the reading once that many
datagrams are shown. Ctrl+C, SIGTERM or SIGHUP end it with exit code 130, also
while it waits for a FIFO's writer or data. When standard output cannot be
written, decode stops at once with exit code 4.

JSON: as monitor's, with the capture's times; exit code 0, 4 for a file that
cannot be read or standard output that cannot be written, 130 when interrupted.
)";

// Own text, then the shared JSON description, then the exit-code table, each separated by a
// newline.
std::string datagramFooter(const char *own)
{
    return std::string(own) + '\n' + kDatagramJson + '\n' + help::kExitCodes;
}

} // namespace

// Each setup lambda makes a fresh args struct, binds the CLI11 options into it and returns a
// Runner that holds the shared_ptr, so the bound storage outlives parsing and is read only when
// the runner runs. The runner captures ctx by reference, so the Context must outlive it.
std::vector<Command> datagramCommands()
{
    return {
            {"monitor", "Print every BVLL datagram that arrives, as bbmdtool logs it in its window",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto a = std::make_shared<MonitorArgs>();
                 // Two names for one option; the text is checked later by parsePort, not by CLI11.
                 sub.add_option("--port,--local-port", a->port,
                                "UDP port to listen on, 1-65535 (default 47808)");
                 sub.add_option("--bind", a->bind,
                                "Local address to listen on (default 0.0.0.0, :: with an IPv6 "
                                "--register; :: or [::1] for BACnet/IPv6)");
                 sub.add_option("--interface", a->interface,
                                "BACnet/IPv6: join the group FF0X::BAC0 on this interface");
                 sub.add_option("--multicast-scope", a->scope,
                                "BACnet/IPv6 group: link (FF02), site (FF05, default), "
                                "organisation (FF08) or global (FF0E)");
                 sub.add_option("--pcap", a->monitor.pcap,
                                "Also write every datagram to this capture file (pcap, link type "
                                "IPv4 or IPv6 as --bind); - is standard output, and the text goes "
                                "to standard error");
                 sub.add_option("--count", a->monitor.count,
                                "Stop after showing this many datagrams (0: no limit)")
                         ->check(aCount());
                 sub.add_option("--duration", a->duration,
                                "Stop after this many seconds, 0.001 to 86400 (0: no limit)")
                         ->check(secondsOrNone());
                 CLI::Option *reg = sub.add_option(
                         "--register", a->bbmd,
                         "Register the socket listened on as a foreign device of this "
                         "BBMD (HOST[:PORT]), renew it and delete the entry at the end");
                 // CLI11 refuses --ttl without --register through needs, and Range limits the
                 // value to 1-65535 before it lands in the uint16_t ttl.
                 sub.add_option("--ttl", a->ttl,
                                "Time-to-live of the registration in seconds, 1-65535 (default "
                                "60)")
                         ->check(CLI::Range(1, 65535))
                         ->needs(reg);
                 sub.add_flag("--quiet", a->quiet,
                              "Print no datagrams (with --pcap: only the capture is written)");
                 addFilters(sub, a->filters);
                 addCommon(sub, ctx.common, false);
                 sub.footer(datagramFooter(kMonitorFooter));
                 return [&ctx, a] { return monitorCommand(ctx, *a); };
             }},
            {"decode", "Print every BVLL datagram of a pcap or pcapng capture file",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto a = std::make_shared<DecodeArgs>();
                 // The one positional argument; parsing fails without it.
                 sub.add_option("FILE", a->file, "The capture file (- is standard input)")
                         ->required();
                 sub.add_option("--port", a->ports,
                                "Also take UDP datagrams of this port (1-65535) as BVLL "
                                "(repeatable)");
                 // Decode's count is not checked by the reader; the each callback in decodeCommand
                 // stops the reading once it is reached.
                 sub.add_option("--count", a->count,
                                "Stop reading after showing this many datagrams (0: no limit)")
                         ->check(aCount());
                 addFilters(sub, a->filters);
                 addCommon(sub, ctx.common, false);
                 sub.footer(datagramFooter(kDecodeFooter));
                 return [&ctx, a] { return decodeCommand(ctx, *a); };
             }},
    };
}

} // namespace ctl
