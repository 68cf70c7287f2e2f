/*
 * Redraws one bar line from the three counts, throttled by the time of the last draw; clear()
 * wipes it with a carriage return and erase-to-end-of-line.
 */
#include "ctl/progress.h"

#include <string>

namespace ctl {

void Progress::update(std::size_t answered, std::size_t silent, std::size_t left, bool force)
{
    if (!on_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && shown_ && now - last_ < std::chrono::milliseconds(100))
        return;
    last_ = now;
    constexpr std::size_t width = 30;
    const std::size_t total = answered + silent + left;
    // 3 answered, 1 silent and 4 left give 4*30/8 = 15 marks of 30; no counts at all draw a full
    // bar rather than dividing by zero.
    const std::size_t done = total == 0 ? width : (answered + silent) * width / total;
    std::string bar = "\r[" + std::string(done, '#') + std::string(width - done, '.') + "] "
            + std::to_string(answered) + " answered, " + std::to_string(silent) + " silent, "
            + std::to_string(left) + " left\033[K";
    err_ << bar << std::flush;
    shown_ = true;
}

void Progress::clear()
{
    if (!shown_)
        return;
    err_ << "\r\033[K" << std::flush;
    shown_ = false;
}

} // namespace ctl
