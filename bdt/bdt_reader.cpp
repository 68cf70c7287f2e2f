#include "bdt/bdt_reader.h"

#include "bvll/bvll.h"
#include "bvll/entry.h"
#include "bvll/text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace bdt {
namespace {

constexpr std::uint8_t kEndOfFile = 0x1A; // Ctrl-Z
constexpr std::size_t kMaxWords = 3;
constexpr std::size_t kReadChunk = 4096;

// Numbers are judged by their whole value: digits beyond this keep it here, far
// outside every field's range, so no number of digits can wrap back into range.
constexpr std::uint32_t kSaturated = 1U << 20;

bool isBlank(char c)
{
    return c == ' ' || c == '	' || c == '' || c == '';
}

struct Number
{
    std::uint32_t magnitude = 0; // saturated
    bool negative = false;

    bool inRange(std::uint32_t max) const
    {
        return magnitude == 0 || (!negative && magnitude <= max);
    }
};

// Digits of base from the start of text; consumes them and tells whether there was one.
bool readDigits(std::string_view &text, unsigned base, std::uint32_t &magnitude)
{
    std::size_t count = 0;
    while (count < text.size()) {
        const int digit = bvll::digitValue(text[count], base);
        if (digit < 0)
            break;
        magnitude = std::min(magnitude * base + static_cast<std::uint32_t>(digit), kSaturated);
        ++count;
    }
    text.remove_prefix(count);
    return count > 0;
}

bool readSign(std::string_view &text)
{
    if (text.empty() || (text.front() != '+' && text.front() != '-'))
        return false;
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    return negative;
}

// Optional sign, then decimal digits (as %d). Consumes what it reads.
std::optional<Number> readDecimal(std::string_view &text)
{
    Number number;
    number.negative = readSign(text);
    if (!readDigits(text, 10, number.magnitude))
        return std::nullopt;
    return number;
}

// Optional sign, then 0x hex, 0 octal or decimal (as %i). Consumes what it reads.
std::optional<Number> readInteger(std::string_view &text)
{
    Number number;
    number.negative = readSign(text);
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')
        && bvll::digitValue(text[2], 16) >= 0) {
        text.remove_prefix(2);
        readDigits(text, 16, number.magnitude);
        return number;
    }
    if (!text.empty() && text.front() == '0') {
        text.remove_prefix(1);
        readDigits(text, 8, number.magnitude);
        return number;
    }
    if (!readDigits(text, 10, number.magnitude))
        return std::nullopt;
    return number;
}

enum class Tail { Empty, Comment, Colon, Other };

Tail tailOf(std::string_view tail)
{
    if (tail.empty())
        return Tail::Empty;
    if (tail.front() == '#')
        return Tail::Comment;
    if (tail.front() == ':')
        return Tail::Colon;
    return Tail::Other;
}

struct Dotted
{
    bvll::Ipv4 octets {};
    bool inRange = true;
    std::string_view tail; // what follows the fourth number in its word
};

// Four octet numbers joined by "." from the start of word (as "%d.%d.%d.%d").
std::optional<Dotted> readDotted(std::string_view word)
{
    Dotted dotted;
    for (std::size_t i = 0; i < dotted.octets.size(); ++i) {
        if (i > 0) {
            if (word.empty() || word.front() != '.')
                return std::nullopt;
            word.remove_prefix(1);
        }
        const auto number = readDecimal(word);
        if (!number)
            return std::nullopt;
        dotted.inRange = dotted.inRange && number->inRange(0xFF);
        dotted.octets[i] = static_cast<std::uint8_t>(number->magnitude);
    }
    dotted.tail = word;
    return dotted;
}

// Closes the descriptor on every path; close is never retried.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd_(fd) { }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

Result failed(Failure failure)
{
    return Result(failure);
}

} // namespace

Reader::Reader(std::span<std::uint8_t> out)
    : out_(out), capacity_(std::min(out.size() / bvll::kEntrySize, bvll::kMaxBdtEntries))
{ }

bool Reader::feed(std::span<const std::uint8_t> chunk)
{
    for (const std::uint8_t octet : chunk) {
        if (over_)
            return false;
        switch (octet) {
        case kEndOfFile:
            if (lineStarted_)
                endLine();
            over_ = true;
            break;
        case '\n':
            endLine();
            break;
        case '\r':
            lineStarted_ = true;
            break;
        case '\0':
            // Nothing behind a NUL is looked at; the line still ends at its LF.
            lineStarted_ = true;
            skipping_ = true;
            break;
        default:
            lineStarted_ = true;
            if (!skipping_) {
                line_[lineLength_++] = static_cast<char>(octet);
                skipping_ = lineLength_ == line_.size();
            }
            break;
        }
    }
    return !over_;
}

Result Reader::finish()
{
    if (!over_ && lineStarted_)
        endLine();
    over_ = true;
    if (failure_)
        return failed(*failure_);
    return Result(entries_ * bvll::kEntrySize);
}

void Reader::endLine()
{
    // A file of billions of lines must not overflow the counter.
    if (lineNumber_ < std::numeric_limits<std::int32_t>::max())
        ++lineNumber_;
    failure_ = parseLine();
    if (failure_)
        over_ = true;
    lineLength_ = 0;
    lineStarted_ = false;
    skipping_ = false;
}

std::optional<Failure> Reader::parseLine()
{
    const std::string_view text(line_.data(), lineLength_);

    // The first three words; n counts those in front of the first comment word.
    std::array<std::string_view, kMaxWords> words;
    std::size_t n = 0;
    std::size_t pos = 0;
    while (n < kMaxWords) {
        while (pos < text.size() && isBlank(text[pos]))
            ++pos;
        if (pos == text.size() || text[pos] == '#')
            break;
        const std::size_t start = pos;
        while (pos < text.size() && !isBlank(text[pos]))
            ++pos;
        words[n++] = text.substr(start, pos - start);
    }
    if (n == 0)
        return std::nullopt;

    const auto bad = [this](FailureKind kind) { return Failure {kind, lineNumber_}; };
    if (entries_ == capacity_)
        return bad(FailureKind::TooManyEntries);

    const auto address = readDotted(words[0]);
    const Tail addressTail = address ? tailOf(address->tail) : Tail::Other;
    if (!address || addressTail == Tail::Other || !address->inRange)
        return bad(FailureKind::Address);

    std::string_view portField = words[1];
    std::string_view maskField = words[2];
    if (addressTail == Tail::Comment) {
        n = 0;
    } else if (addressTail == Tail::Colon) {
        portField = address->tail.substr(1);
        maskField = words[1];
        n = std::min(n + 1, kMaxWords);
    }

    std::uint16_t port = bvll::kDefaultPort;
    if (n >= 2) {
        const auto number = readInteger(portField);
        const Tail tail = tailOf(portField);
        if (!number || (tail != Tail::Empty && tail != Tail::Comment) || !number->inRange(0xFFFF))
            return bad(FailureKind::Port);
        port = static_cast<std::uint16_t>(number->magnitude);
        if (tail == Tail::Comment)
            n = 0;
    }

    bvll::Ipv4 mask = bvll::kAllOnesMask;
    if (n >= 3) {
        const auto dotted = readDotted(maskField);
        const Tail tail = dotted ? tailOf(dotted->tail) : Tail::Other;
        if (!dotted || (tail != Tail::Empty && tail != Tail::Comment) || !dotted->inRange)
            return bad(FailureKind::Mask);
        mask = dotted->octets;
    }

    bvll::encodeBdtEntry({{address->octets, port}, mask},
                         out_.subspan(entries_ * bvll::kEntrySize).first<bvll::kEntrySize>());
    ++entries_;
    return std::nullopt;
}

Result parse(std::span<const std::uint8_t> text, std::span<std::uint8_t> out)
{
    Reader reader(out);
    reader.feed(text);
    return reader.finish();
}

Result readFile(const std::string &path, std::span<std::uint8_t> out)
{
    // A NUL would cut the name short and open some other file.
    if (path.empty() || path.find('\0') != std::string::npos)
        return failed(Failure {FailureKind::BadFile});
    // Non-blocking, so that a FIFO without a writer cannot hold the caller in open.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
        return failed(Failure {FailureKind::BadFile});
    // A device never ends (a NUL ends no line) and a FIFO gives whatever its writer sends.
    struct stat status
    { };
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return failed(Failure {FailureKind::BadFile});

    Reader reader(out);
    std::array<std::uint8_t, kReadChunk> chunk;
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return failed(Failure {FailureKind::ReadError, 0, errno});
        }
        if (got == 0
            || !reader.feed(
                    std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got))))
            break;
    }
    return reader.finish();
}

std::string failureMessage(std::string_view path, const Failure &failure)
{
    const std::string file(path);
    const auto parsing = [&](const std::string &what) {
        return "Error parsing " + file + " line " + std::to_string(failure.line) + " (" + what
                + ")";
    };
    switch (failure.kind) {
    case FailureKind::BadFile:
        break;
    case FailureKind::ReadError:
        return "Error reading " + file + ": "
                + std::generic_category().message(failure.errorNumber);
    case FailureKind::Address:
        return parsing("IP Address");
    case FailureKind::Port:
        return parsing("UDP Port");
    case FailureKind::Mask:
        return parsing("Subnet Mask");
    case FailureKind::TooManyEntries:
        return parsing("a BDT holds at most " + std::to_string(bvll::kMaxBdtEntries) + " entries");
    }
    return "Bad file: " + file;
}

} // namespace bdt
