#pragma once

// What bbmdctl prints: the window's log lines as text (with terminal colours when
// asked) and the JSON forms of entries and datagrams.

#include "bacnet/datagram.h"
#include "bvll/display.h"
#include "bvll/entry.h"
#include "ctl/peer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ctl {

// Appends the log's lines to a string; colours become SGR sequences (green 32,
// purple 35, blue 34, black the terminal's own colour), reset at each line end.
class TextLogView : public bvll::LogView
{
public:
    TextLogView(std::string &out, bool colour) : out_(out), colour_(colour) { }
    void SetLineColor(bvll::TColor colour) override { current_ = colour; }
    void AppendLine(std::string_view text) override;
    void RevealEnd() override { }

private:
    std::string &out_;
    bool colour_;
    bvll::TColor current_ = bvll::clBlue;
};

std::string ipv4Text(const bvll::Ipv4 &a);
std::string hexOctets(std::span<const std::uint8_t> octets); // "81 02 00 04"
// A BBMD or a foreign device: {"address": "a.b.c.d", "port": N}.
nlohmann::json bipJson(const bvll::BipAddress &address);
nlohmann::json peerJson(const Peer &peer);
nlohmann::json bdtJson(std::span<const bvll::BdtEntry> entries);
nlohmann::json fdtJson(std::span<const bvll::FdtEntry> entries);
nlohmann::json resultJson(std::uint16_t code);
std::string fdtLine(const bvll::FdtEntry &entry); // "a.b.c.d:port ttl remaining"

// One datagram as monitor and decode show it, its decoded model and where it came from.
struct DatagramRecord
{
    std::chrono::system_clock::time_point time;
    std::string_view isoTime; // the time's text when the caller has it made; else made here
    const Peer &from;
    const bacnet::Datagram &datagram;
    std::size_t length = 0; // the datagram's own: more than its octets when it was cut
    bool fragment = false; // its octets are its first IPv4 fragment
};

// Appends the JSON line of monitor --json and decode --json, written from the model.
void writeDatagramJson(std::string &out, const DatagramRecord &record);

// The same as a document, for tests; layers: with the "npdu" and "apdu" objects.
nlohmann::json datagramJson(std::chrono::system_clock::time_point time, const Peer &from,
                            std::span<const std::uint8_t> octets, bool layers = true);

// "12:34:56.789012" in local time; with the date for --json ("2024-05-01T12:34:56.789012Z", UTC).
std::string clockText(std::chrono::system_clock::time_point time);
std::string isoTime(std::chrono::system_clock::time_point time);

// isoTime() with the text of the last whole second kept: a flood asks it per datagram.
class IsoTimeCache
{
public:
    std::string_view text(std::chrono::system_clock::time_point time);

private:
    std::chrono::system_clock::time_point second_ = std::chrono::system_clock::time_point::min();
    std::string text_;
};

// monitor --summary: time, sender, function, length; layers: and the service
// ("who-Is 100-200") of an NPDU.
std::string summaryLine(std::chrono::system_clock::time_point time, const Peer &from,
                        const bacnet::Datagram &datagram);
std::string summaryLine(std::chrono::system_clock::time_point time, const Peer &from,
                        std::span<const std::uint8_t> octets, bool layers = true);

} // namespace ctl
