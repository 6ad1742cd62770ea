// The hot path: display setters and the send of the whole report.
//
// The board writes to /dev/null through the Linux platform layer, so a send
// costs one write(2). Every allocation the process makes is counted; the
// benchmarks report how many happened per operation (there should be none).
#include <benchmark/benchmark.h>

#include "engine/CSliF1Board.h"
#include "fake/Allocations.h"  // the tests' counting operator new

namespace {

// A board whose connection writes to /dev/null, as discovery would leave it.
struct NullBoard {
    CSliF1Board board;
    NullBoard() {
        CHidDevice& device = board.m_device;
        device.m_queryHandle = CreateFileW(u"/dev/null", 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr);
        device.m_writeHandle = CreateFileW(u"/dev/null", GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
        device.m_connected = 1;
    }
};

template <typename Operation>
void Measure(benchmark::State& state, Operation operation) {
    NullBoard null;
    const size_t before = fake::Allocations();
    int64_t i = 0;
    for (auto _ : state) {
        operation(null.board, i++);
        benchmark::ClobberMemory();
    }
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(fake::Allocations() - before) / static_cast<double>(state.iterations()));
}

void SetLed(benchmark::State& state) {
    Measure(state, [](CSliF1Board& board, int64_t i) {
        board.SetLed(static_cast<int32_t>(i % 15), static_cast<int32_t>(i & 1), true);
    });
}

void SetGear(benchmark::State& state) {
    Measure(state, [](CSliF1Board& board, int64_t i) {
        board.SetGear(static_cast<int32_t>('0' + i % 10), static_cast<int32_t>(i & 1));
    });
}

void SetPanelText(benchmark::State& state) {
    static const char* const texts[] = {"12.34", "r 1", "1:23.4", "-.---"};
    Measure(state, [](CSliF1Board& board, int64_t i) { board.SetLeftText(texts[i % 4]); });
}

void SendReport(benchmark::State& state) {
    Measure(state, [](CSliF1Board& board, int64_t) { board.SendReport(); });
}

// One dashboard frame: every LED, the gear, both panels, then the send.
void Frame(benchmark::State& state) {
    Measure(state, [](CSliF1Board& board, int64_t i) {
        for (int32_t led = 0; led < 15; ++led) board.SetLed(led, led < i % 16, true);
        for (int32_t led = 0; led < 6; ++led) board.SetLed(led, (i >> led) & 1, false);
        board.SetGear(static_cast<int32_t>('1' + i % 6), 0);
        board.SetLeftText("123");
        board.SetRightText("1:23.4");
        board.SendReport();
    });
}

}  // namespace

BENCHMARK(SetLed);
BENCHMARK(SetGear);
BENCHMARK(SetPanelText);
BENCHMARK(SendReport);
BENCHMARK(Frame);
BENCHMARK_MAIN();
