#include "ctl/output.h"

#include "bacnet/message.h"
#include "bacnet/names.h"
#include "bvll/answer.h"
#include "bvll/bvll.h"

#include <algorithm>
#include <ctime>
#include <variant>

namespace ctl {

void TextLogView::AppendLine(std::string_view text)
{
    if (!colour_ || current_ == bvll::clBlack) {
        out_ += text;
        out_ += '\n';
        return;
    }
    const char *code = current_ == bvll::clGreen ? "\x1b[32m"
            : current_ == bvll::clPurple         ? "\x1b[35m"
                                                 : "\x1b[34m";
    out_ += code;
    out_ += text;
    out_ += "\x1b[0m\n";
}

void SummaryLines::AppendLine(std::string_view text)
{
    if (current_ == bvll::clPurple)
        lines.push_back(std::string(text));
}

std::string ipv4Text(const bvll::Ipv4 &a)
{
    return Peer {a, 0}.addressText();
}

std::string hexOctets(std::span<const std::uint8_t> octets)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(octets.size() * 3);
    for (const std::uint8_t o : octets) {
        if (!out.empty())
            out += ' ';
        out += digits[o >> 4];
        out += digits[o & 0x0F];
    }
    return out;
}

nlohmann::json bipJson(const bvll::BipAddress &a)
{
    return {{"address", ipv4Text(a.address)}, {"port", a.port}};
}

nlohmann::json peerJson(const Peer &p)
{
    if (p.ipv6)
        return {{"address", p.addressText()}, {"port", p.port}, {"family", "ipv6"}};
    return bipJson({p.address, p.port});
}

nlohmann::json bdtJson(std::span<const bvll::BdtEntry> entries)
{
    nlohmann::json list = nlohmann::json::array();
    for (const bvll::BdtEntry &e : entries)
        list.push_back({{"address", ipv4Text(e.bbmd.address)},
                        {"port", e.bbmd.port},
                        {"mask", ipv4Text(e.mask)}});
    return list;
}

nlohmann::json fdtJson(std::span<const bvll::FdtEntry> entries)
{
    nlohmann::json list = nlohmann::json::array();
    for (const bvll::FdtEntry &e : entries)
        list.push_back({{"address", ipv4Text(e.device.address)},
                        {"port", e.device.port},
                        {"ttl", e.timeToLive},
                        {"remaining", e.remaining}});
    return list;
}

nlohmann::json resultJson(std::uint16_t code)
{
    std::string_view text = bvll::resultText(code);
    text.remove_prefix(text.empty() ? 0 : 1);
    return {{"code", code}, {"text", std::string(text)}};
}

std::string fdtLine(const bvll::FdtEntry &e)
{
    return Peer {e.device.address, e.device.port}.text() + ' ' + std::to_string(e.timeToLive) + ' '
            + std::to_string(e.remaining);
}

namespace {

// A name, or null where the code has none.
nlohmann::json nameOf(std::string_view name)
{
    return name.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(name));
}

std::string macText(const bacnet::MacAddress &mac)
{
    std::string text = hexOctets(mac.view());
    std::replace(text.begin(), text.end(), ' ', ':');
    return text;
}

nlohmann::json objectJson(const bacnet::ObjectIdentifier &id)
{
    return {{"type", nameOf(bacnet::objectTypeName(id.type))},
            {"type_code", id.type},
            {"instance", id.instance}};
}

void rangeInto(nlohmann::json &j, const std::optional<bacnet::InstanceRange> &range)
{
    if (range) {
        j["low"] = range->low;
        j["high"] = range->high;
    }
}

nlohmann::json networkMessageJson(const bacnet::NetworkMessageInfo &m)
{
    nlohmann::json j = {{"type", m.type}, {"name", nameOf(m.name)}};
    if (m.type >= bacnet::kFirstProprietaryMessage)
        j["vendor_id"] = m.vendorId;
    if (m.network)
        j["network"] = *m.network;
    if (m.networkCount > 0) {
        const std::size_t kept = std::min(m.networkCount, m.networks.size());
        j["networks"] = std::vector<std::uint16_t>(m.networks.begin(),
                                                   m.networks.begin() + static_cast<long>(kept));
        j["network_count"] = m.networkCount;
    }
    if (m.rejectReason)
        j["reason"] = nameOf(bacnet::networkRejectReasonName(*m.rejectReason));
    if (m.rejectReason)
        j["reason_code"] = *m.rejectReason;
    if (m.performanceIndex)
        j["performance_index"] = *m.performanceIndex;
    if (m.terminationTime)
        j["termination_time"] = *m.terminationTime;
    if (m.ports)
        j["ports"] = *m.ports;
    if (m.configured)
        j["configured"] = *m.configured;
    return j;
}

nlohmann::json npduJson(const bacnet::MessageInfo &info)
{
    if (!info.npduDecoded)
        return {{"problem", std::string(info.problem)}};
    const bacnet::Npdu &n = info.npdu;
    nlohmann::json j = {{"control", info.control},
                        {"priority", std::string(bacnet::priorityName(n.priority))},
                        {"expecting_reply", n.expectingReply}};
    if (n.dnet) {
        j["dnet"] = *n.dnet;
        j["dadr"] = macText(n.dadr); // "": a broadcast on DNET
        j["hop_count"] = n.hopCount;
    }
    if (n.snet) {
        j["snet"] = *n.snet;
        j["sadr"] = macText(n.sadr);
    }
    if (info.networkMessage) {
        j["network_message"] = networkMessageJson(*info.networkMessage);
        if (!info.problem.empty())
            j["problem"] = std::string(info.problem);
    }
    return j;
}

nlohmann::json apduJson(const bacnet::MessageInfo &info)
{
    nlohmann::json j = nlohmann::json::object();
    if (!info.apdu) {
        j["problem"] = std::string(info.problem);
        return j;
    }
    using bacnet::PduType;
    const bacnet::ApduHeader &h = *info.apdu;
    j["type"] = std::string(info.pduType);
    const bool hasService = h.type == PduType::ConfirmedRequest
            || h.type == PduType::UnconfirmedRequest || h.type == PduType::SimpleAck
            || h.type == PduType::ComplexAck || h.type == PduType::Error;
    if (hasService) {
        j["service"] = nameOf(info.service);
        j["service_code"] = h.service;
    }
    if (h.type != PduType::UnconfirmedRequest)
        j["invoke_id"] = h.invokeId;
    if (h.type == PduType::ConfirmedRequest) {
        j["max_apdu"] = bacnet::maxApduOctets(h.maxApdu);
        j["segmented_response_accepted"] = h.segmentedResponseAccepted;
        j["max_segments"] = bacnet::maxSegmentsCount(h.maxSegments);
    }
    if (h.type == PduType::ConfirmedRequest || h.type == PduType::ComplexAck) {
        j["segmented"] = h.segmented;
        j["more_follows"] = h.moreFollows;
        if (h.segmented) {
            j["sequence_number"] = h.sequenceNumber;
            j["window_size"] = h.windowSize;
        }
    }
    if (h.type == PduType::SegmentAck) {
        j["sequence_number"] = h.sequenceNumber;
        j["window_size"] = h.windowSize;
        j["negative"] = h.negativeAck;
        j["server"] = h.server;
    }
    if (h.type == PduType::Abort)
        j["server"] = h.server;
    if (h.type == PduType::Reject || h.type == PduType::Abort) {
        j["reason"] = nameOf(info.reason);
        j["reason_code"] = h.reason;
    }
    if (info.whoIs) {
        nlohmann::json w = nlohmann::json::object();
        rangeInto(w, info.whoIs->range);
        j["who_is"] = std::move(w);
    }
    if (info.iAm)
        j["i_am"] = {{"device", objectJson(info.iAm->device)},
                     {"max_apdu", info.iAm->maxApduLengthAccepted},
                     {"segmentation", nameOf(bacnet::segmentationName(info.iAm->segmentation))},
                     {"vendor_id", info.iAm->vendorId}};
    if (info.whoHas) {
        nlohmann::json w = nlohmann::json::object();
        rangeInto(w, info.whoHas->range);
        if (const auto *id = std::get_if<bacnet::ObjectIdentifier>(&info.whoHas->object))
            w["object"] = objectJson(*id);
        else
            w["object_name"] = std::get<std::string>(info.whoHas->object);
        j["who_has"] = std::move(w);
    }
    if (info.iHave)
        j["i_have"] = {{"device", objectJson(info.iHave->device)},
                       {"object", objectJson(info.iHave->object)},
                       {"object_name", info.iHave->objectName}};
    if (info.property) {
        nlohmann::json p = {{"object", objectJson(info.property->object)},
                            {"property", nameOf(bacnet::propertyName(info.property->property))},
                            {"property_code", info.property->property}};
        if (info.property->arrayIndex)
            p["array_index"] = *info.property->arrayIndex;
        j["property"] = std::move(p);
    }
    if (info.error)
        j["error"] = {{"class", nameOf(info.errorClass)},
                      {"class_code", info.error->errorClass},
                      {"code", nameOf(info.errorCode)},
                      {"code_code", info.error->errorCode}};
    if (!info.problem.empty())
        j["problem"] = std::string(info.problem);
    return j;
}

std::string timeText(std::chrono::system_clock::time_point time, bool utc, const char *format)
{
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(time);
    const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(time - seconds).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm parts {};
    if (utc)
        ::gmtime_r(&t, &parts);
    else
        ::localtime_r(&t, &parts);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &parts);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06ld", static_cast<long>(micros));
    return std::string(text, n) + fraction;
}

// The APDU's or network message's line without its PDU type ("who-Is 100-200");
// empty when neither could be read.
std::string layersSummary(const bacnet::MessageInfo &info)
{
    const std::vector<std::string> lines = bacnet::messageLines(info);
    if (lines.size() < 2 || (!info.apdu && !info.networkMessage))
        return {};
    std::string_view text = lines[1];
    if (info.apdu && text.starts_with(info.pduType) && text.size() > info.pduType.size()
        && text[info.pduType.size()] == ' ')
        text.remove_prefix(info.pduType.size() + 1);
    return std::string(text);
}

} // namespace

std::string clockText(std::chrono::system_clock::time_point time)
{
    return timeText(time, false, "%H:%M:%S");
}

std::string isoTime(std::chrono::system_clock::time_point time)
{
    return timeText(time, true, "%Y-%m-%dT%H:%M:%S") + 'Z';
}

nlohmann::json datagramJson(std::chrono::system_clock::time_point time, const Peer &from,
                            std::span<const std::uint8_t> octets, bool layers)
{
    nlohmann::json j = {{"time", isoTime(time)},
                        {"from", from.addressText()},
                        {"port", from.port},
                        {"length", octets.size()}};
    if (const auto header = bvll::readHeader(octets)) {
        j["type"] = header->type;
        j["function"] = header->function;
        j["name"] = std::string(bvll::functionName(header->function));
        j["bvlc_length"] = header->length;
        if (header->type == bvll::kBvlcType) {
            using F = bvll::Function;
            const auto f = static_cast<F>(header->function);
            if (f == F::WriteBroadcastDistributionTable
                || f == F::ReadBroadcastDistributionTableAck)
                j["bdt"] = bdtJson(bvll::bdtEntriesOf(octets));
            else if (f == F::ReadForeignDeviceTableAck)
                j["fdt"] = fdtJson(bvll::fdtEntriesOf(octets));
            else if (f == F::Result && header->length >= 6 && octets.size() >= 6)
                j["result"] = resultJson(bvll::readU16(&octets[4]));
            else if (f == F::ForwardedNpdu && header->length >= 10 && octets.size() >= 10)
                j["originator"] = {
                        {"address", ipv4Text({octets[4], octets[5], octets[6], octets[7]})},
                        {"port", bvll::readU16(&octets[8])}};
        }
    }
    if (const auto npdu = layers ? bacnet::npduOf(octets) : std::nullopt) {
        const bacnet::MessageInfo info = bacnet::describeNpdu(*npdu);
        j["npdu"] = npduJson(info);
        if (info.npduDecoded && !info.networkMessage)
            j["apdu"] = apduJson(info);
    }
    SummaryLines summary;
    bvll::ShowPacket(summary, {true, true}, octets, bvll::clBlue);
    j["lines"] = std::move(summary.lines);
    j["octets"] = hexOctets(octets);
    return j;
}

std::string summaryLine(std::chrono::system_clock::time_point time, const Peer &from,
                        std::span<const std::uint8_t> octets, bool layers)
{
    std::string name = "(no BVLL header)";
    if (const auto header = bvll::readHeader(octets); header && header->type == bvll::kBvlcType)
        name = std::string(bvll::functionName(header->function));
    std::string line =
            clockText(time) + ' ' + from.text() + ' ' + name + ' ' + std::to_string(octets.size());
    if (const auto npdu = layers ? bacnet::npduOf(octets) : std::nullopt)
        if (const std::string service = layersSummary(bacnet::describeNpdu(*npdu));
            !service.empty())
            line += ' ' + service;
    return line;
}

} // namespace ctl
