// Messages per second through the display, with every switch on, into a view
// that only counts what it is given.
#include "bvll/display.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// Colour and reveal calls do nothing; the counts grow across every iteration of a run, never
// reset.
class CountingView : public bvll::LogView
{
public:
    void SetLineColor(bvll::TColor) override { }
    void AppendLine(std::string_view text) override
    {
        ++lines;
        chars += text.size();
    }
    void RevealEnd() override { }
    std::size_t lines = 0;
    std::size_t chars = 0;
};

// Both switches set: ShowPacket decodes and prints the summary, and ShowDump starts at octet 0.
constexpr bvll::DisplayOptions kAll {true, true};

void showMessages(benchmark::State &state, const std::uint8_t *message, std::int32_t count)
{
    CountingView view;
    for (auto _ : state) {
        bvll::ShowReceived(view, kAll, {message, static_cast<std::size_t>(count)}, "192.0.2.10");
        benchmark::DoNotOptimize(view.chars);
    }
    state.SetItemsProcessed(state.iterations());
    // Total lines over iterations: 1000 iterations yielding 9000 lines give 9; the guard avoids
    // dividing by zero.
    state.counters["lines/msg"] = static_cast<double>(view.lines)
            / static_cast<double>(state.iterations() ? state.iterations() : 1);
}

void BM_ReadBdtAck24(benchmark::State &state)
{
    static constexpr std::uint8_t kAck[] = {0x81, 0x03, 0x00, 0x18, 0xC0, 0xA8, 0x01, 0x0A,
                                            0xBA, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0xA8,
                                            0x02, 0x14, 0xBA, 0xC1, 0xFF, 0xFF, 0xFF, 0x00};
    showMessages(state, kAck, sizeof kAck);
}
BENCHMARK(BM_ReadBdtAck24);

void BM_OriginalBroadcast600(benchmark::State &state)
{
    std::array<std::uint8_t, 600> message {};
    message[0] = 0x81;
    message[1] = 0x0B;
    // The big-endian length field: 600 >> 8 is 2 and 600 & 0xFF is 88, matching the array size.
    message[2] = 600 >> 8;
    message[3] = 600 & 0xFF;
    // Filler keeps the low eight bits: i = 40 gives 280, stored as 24.
    for (std::size_t i = 4; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i * 7);
    showMessages(state, message.data(), static_cast<std::int32_t>(message.size()));
}
BENCHMARK(BM_OriginalBroadcast600);

} // namespace

BENCHMARK_MAIN();
