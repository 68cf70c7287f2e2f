#pragma once

// The audit's progress bar: one line on standard error, redrawn in place, and
// nothing at all when standard error is not a terminal.

#include <chrono>
#include <cstddef>
#include <ostream>

namespace ctl {

class Progress
{
public:
    Progress(std::ostream &err, bool on) : err_(err), on_(on) { }
    ~Progress() { clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Redrawn at most ten times a second unless forced.
    void update(std::size_t answered, std::size_t silent, std::size_t left, bool force = false);
    // Takes the line away (before the report, or anything else on standard error).
    void clear();

private:
    std::ostream &err_;
    bool on_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_ {};
};

} // namespace ctl
