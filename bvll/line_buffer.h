#pragma once

// One line of text built on the stack, for the renderings that run for every
// arriving datagram: nothing is allocated. A line that would not fit ends in "...".
// Self is the derived type (CRTP), so that a layer adds its own pieces to the chain.

#include "bvll/entry.h"
#include "bvll/text_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bvll {

template<class Self, std::size_t Capacity = 240> class BasicLineBuffer
{
public:
    static constexpr std::size_t kCapacity = Capacity;
    static_assert(Capacity >= kIpv4TextMax);

    Self &text(std::string_view s)
    {
        const std::size_t n = std::min(s.size(), Capacity - size_);
        std::copy_n(s.data(), n, buffer_.data() + size_);
        size_ += n;
        full_ = full_ || n < s.size();
        return self();
    }
    Self &put(char c)
    {
        if (size_ < Capacity)
            buffer_[size_++] = c;
        else
            full_ = true;
        return self();
    }
    Self &decimal(std::uint32_t value)
    {
        std::array<char, 10> digits {};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        return text({digits.data(), static_cast<std::size_t>(end - digits.data())});
    }
    Self &hex2(std::uint8_t value) { return put(kDigits[value >> 4]).put(kDigits[value & 0xF]); }
    Self &hex4(std::uint16_t value)
    {
        return hex2(static_cast<std::uint8_t>(value >> 8))
                .hex2(static_cast<std::uint8_t>(value & 0xFF));
    }
    // The octets in hex, joined by separator: "0A:0B".
    Self &hexJoined(std::span<const std::uint8_t> octets, char separator)
    {
        for (std::size_t i = 0; i < octets.size(); ++i) {
            if (i > 0)
                put(separator);
            hex2(octets[i]);
        }
        return self();
    }
    Self &ipv4(const Ipv4 &address)
    {
        std::array<char, kIpv4TextMax> dotted {};
        return text({dotted.data(), writeIpv4(address, dotted.data())});
    }
    Self &bip(const BipAddress &a) { return ipv4(a.address).put(':').decimal(a.port); }
    // The name, or "<noun> <number>" when there is none.
    Self &name(std::string_view name, std::string_view noun, std::uint32_t number)
    {
        if (!name.empty())
            return text(name);
        return text(noun).put(' ').decimal(number);
    }
    std::string_view view()
    {
        if (full_)
            std::fill(buffer_.end() - 3, buffer_.end(), '.');
        return {buffer_.data(), size_};
    }

private:
    static constexpr char kDigits[] = "0123456789ABCDEF";
    Self &self() { return static_cast<Self &>(*this); }

    std::array<char, Capacity> buffer_ {};
    std::size_t size_ = 0;
    bool full_ = false;
};

class LineBuffer : public BasicLineBuffer<LineBuffer>
{ };

} // namespace bvll
