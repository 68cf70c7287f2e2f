#pragma once

// Waiting on a condition with a bound, never on a fixed time.

#include <chrono>
#include <thread>

namespace testsupport {

// Calls pump (which may run an event loop for a moment) until done holds or the
// deadline passes; gives done's last answer.
template<typename Done, typename Pump>
bool waitFor(Done &&done, std::chrono::milliseconds timeout, Pump &&pump)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        pump();
    }
    return true;
}

template<typename Done> bool waitFor(Done &&done, std::chrono::milliseconds timeout)
{
    return waitFor(done, timeout,
                   [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

} // namespace testsupport
