#pragma once

// Reader of BDT files: a text file with one BDT entry per line,
//   address[:port] [port] [mask]   # comment
// turned into 10-octet entries (address 4, port big-endian 2, mask 4).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace bdt {

// Only this much of a line is looked at; the rest up to its LF is skipped.
inline constexpr std::size_t kLineLookedAt = 79;

enum class FailureKind { BadFile, ReadError, Address, Port, Mask, TooManyEntries };

struct Failure
{
    FailureKind kind;
    std::int32_t line = 0; // for Address, Port, Mask and TooManyEntries
    int errorNumber = 0; // errno, for ReadError
};

// Either the octets of entries written (ten per entry line) or why reading stopped.
class Result
{
public:
    Result(std::size_t octets) : value_(octets) { }
    Result(Failure failure) : value_(failure) { }

    bool ok() const { return std::holds_alternative<std::size_t>(value_); }
    // 0 after a failure.
    std::size_t octets() const { return ok() ? std::get<std::size_t>(value_) : 0; }
    // Null when the reading succeeded.
    const Failure *failure() const { return std::get_if<Failure>(&value_); }

private:
    std::variant<std::size_t, Failure> value_;
};

// A line state machine: feed it the file's octets in chunks of any size, then
// call finish(). Entries go to out from its octet 0; nothing is written past
// out's size, and at most 151 entries are written.
class Reader
{
public:
    explicit Reader(std::span<std::uint8_t> out);

    // Returns false once the reading is over: end of file (0x1A) or a bad line.
    // Later chunks are ignored.
    bool feed(std::span<const std::uint8_t> chunk);

    // Ends the last line (it needs no LF) and gives the outcome.
    Result finish();

private:
    void endLine();
    std::optional<Failure> parseLine();

    std::span<std::uint8_t> out_;
    std::size_t capacity_; // whole entries that fit in out_, at most 151
    std::size_t entries_ = 0;
    std::int32_t lineNumber_ = 0;
    std::array<char, kLineLookedAt> line_ {};
    std::size_t lineLength_ = 0;
    bool lineStarted_ = false; // an octet of the current line has been read
    bool skipping_ = false; // the rest of the current line is not looked at
    bool over_ = false;
    std::optional<Failure> failure_;
};

// The whole text at once.
Result parse(std::span<const std::uint8_t> text, std::span<std::uint8_t> out);

// Opens path, reads it in chunks through a Reader and closes it on every path.
// Only a regular file is read: a device, a FIFO or a folder is a bad file, and the
// open never waits for a writer.
Result readFile(const std::string &path, std::span<std::uint8_t> out);

// The text of the error box for a failure of the file at path.
std::string failureMessage(std::string_view path, const Failure &failure);

} // namespace bdt
