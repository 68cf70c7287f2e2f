#pragma once

// A log view that remembers what was written to it, for tests.

#include "bvll/display.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace bvll {

// Found by argument-dependent lookup wherever a test prints a colour.
inline std::ostream &operator<<(std::ostream &out, TColor c)
{
    if (c == clGreen)
        return out << "clGreen";
    if (c == clPurple)
        return out << "clPurple";
    if (c == clBlue)
        return out << "clBlue";
    if (c == clBlack)
        return out << "clBlack";
    return out << "rgb(" << int(c.red) << ',' << int(c.green) << ',' << int(c.blue) << ')';
}

} // namespace bvll

namespace testsupport {

using bvll::TColor;

struct LoggedLine
{
    TColor colour;
    std::string text;
    friend bool operator==(const LoggedLine &, const LoggedLine &) = default;
};

inline std::ostream &operator<<(std::ostream &out, const LoggedLine &line)
{
    return out << line.colour << " \"" << line.text << '"';
}

class RecordingLogView : public bvll::LogView
{
public:
    void SetLineColor(TColor colour) override { current = colour; }
    void AppendLine(std::string_view text) override
    {
        lines.push_back({current, std::string(text)});
    }
    void RevealEnd() override { ++revealCalls; }

    TColor current = bvll::clBlue; // the view's own default colour
    std::vector<LoggedLine> lines;
    int revealCalls = 0;
};

} // namespace testsupport
