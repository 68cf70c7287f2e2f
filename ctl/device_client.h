#pragma once

// BACnet confirmed requests to devices over an engine's socket: an invoke ID of
// its own per peer for each outstanding request, the answer matched by it, a
// segmented answer reassembled, the engine's timeout and retries.

#include "bacnet/tags.h"
#include "bacnet/transaction.h"
#include "ctl/engine.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ctl {

struct Confirmed
{
    Outcome::Status status = Outcome::Status::NoAnswer;
    std::optional<bacnet::ConfirmedAnswer> answer; // with Answered
    int attempts = 0;
    std::chrono::microseconds elapsed {0};
    std::string error; // SendFailed, Malformed: why

    bool ack() const
    {
        return answer
                && (answer->kind == bacnet::ConfirmedAnswer::Kind::SimpleAck
                    || answer->kind == bacnet::ConfirmedAnswer::Kind::ComplexAck);
    }
    bool errorIs(std::uint32_t errorClass, std::uint32_t errorCode) const
    {
        return answer && answer->kind == bacnet::ConfirmedAnswer::Kind::Error
                && answer->error == bacnet::ErrorInfo {errorClass, errorCode};
    }
    // "Error: object, unknown-object", "no answer in 2 attempts", ...
    std::string text() const;
};

// Read for the services that only read; Change for every other.
Request::Kind kindOfService(std::uint8_t service);

// The service data of a WriteProperty of value (no array index, no priority).
std::vector<std::uint8_t> writePropertyData(bacnet::ObjectIdentifier object, std::uint32_t property,
                                            std::span<const std::uint8_t> value);

class DeviceClient
{
public:
    using Done = std::function<void(Confirmed &&)>;

    DeviceClient(Engine &engine, std::chrono::milliseconds timeout, int retries);

    // secret: the request carries a password, and is never shown. segmentApdu: the
    // device's largest APDU, when a longer request may go to it in segments.
    Engine::Id submit(const Peer &to, std::uint8_t service, std::span<const std::uint8_t> data,
                      Done done, bool secret = false, std::size_t segmentApdu = 0);
    // Done gets the property's value (the octets inside tags 3) in Confirmed::answer->data.
    Engine::Id readProperty(const Peer &to, bacnet::ObjectIdentifier object, std::uint32_t property,
                            Done done, std::optional<std::uint32_t> arrayIndex = std::nullopt);
    Engine::Id writeProperty(const Peer &to, bacnet::ObjectIdentifier object,
                             std::uint32_t property, std::span<const std::uint8_t> value, Done done,
                             std::size_t segmentApdu = 0);

    // One request run to its end; Interrupted when interruptFd fired first.
    Confirmed call(const Peer &to, std::uint8_t service, std::span<const std::uint8_t> data,
                   int interruptFd = -1, bool secret = false);
    Confirmed read(const Peer &to, bacnet::ObjectIdentifier object, std::uint32_t property,
                   int interruptFd = -1, std::optional<std::uint32_t> arrayIndex = std::nullopt);
    Confirmed write(const Peer &to, bacnet::ObjectIdentifier object, std::uint32_t property,
                    std::span<const std::uint8_t> value, int interruptFd = -1,
                    std::size_t segmentApdu = 0);

    Engine &engine() { return engine_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    int retries() const { return retries_; }
    void acceptSegmented(bool accept) { options_.acceptSegmented = accept; }

private:
    std::uint8_t invokeIdFor(const Peer &to);
    void release(const Peer &to, std::uint8_t invokeId);

    Engine &engine_;
    std::chrono::milliseconds timeout_;
    int retries_;
    bacnet::RequestOptions options_;
    // Per peer: the next invoke ID to try, and those outstanding (a bit each).
    struct Ids
    {
        std::uint8_t next = 1;
        std::array<std::uint64_t, 4> busy {};
        int count = 0;
    };
    std::unordered_map<PeerKey, Ids> ids_;
};

} // namespace ctl
