#pragma once

// Small text rules shared by the readers of numbers typed by people.

namespace bvll {

// Value of c as a digit of base (up to 16), or -1.
constexpr int digitValue(char c, unsigned base)
{
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

} // namespace bvll
