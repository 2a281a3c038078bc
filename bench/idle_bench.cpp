// The idle wait's two figures: the host CPU a program uses while it only spins on the keyboard
// check, and how soon a key or a descriptor's event ends the wait.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "pc/idle.h"
#include "pc/keyboard.h"
#include "pc/machine.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t WAKE_SAMPLES = 100;

// A pipe in place of standard input while it lives.
class KeyboardPipe {
  public:
    KeyboardPipe() {
        int ends[2];
        if (pipe(ends) != 0) {
            throw std::runtime_error("pipe");
        }
        saved_input_ = dup(STDIN_FILENO);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
        writer_ = ends[1];
    }
    ~KeyboardPipe() {
        close(writer_);
        dup2(saved_input_, STDIN_FILENO);
        close(saved_input_);
    }
    int writer() const { return writer_; }

  private:
    int saved_input_ = -1;
    int writer_ = -1;
};

pc::BootOptions real_machine() {
    pc::BootOptions options = pc::BootOptions::for_tests();
    options.clock = pc::ClockMode::Real;
    options.keyboard_from_stdin = true;
    return options;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A thread that makes `descriptor` readable at random moments, remembering when; the main flow
// notes when it noticed.
struct WakeRecorder {
    std::atomic<int64_t> sent_ns{0};
    std::vector<double> latencies_us;

    static int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   SteadyClock::now().time_since_epoch())
            .count();
    }

    std::thread start(int descriptor) {
        return std::thread([this, descriptor] {
            std::mt19937 random(7);
            std::uniform_int_distribution<int> pause_us(15000, 45000);
            for (size_t i = 0; i < WAKE_SAMPLES; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
                // Wait until the main flow took the last one.
                while (sent_ns.load() != 0) {
                    std::this_thread::sleep_for(100us);
                }
                sent_ns.store(now_ns());
                [[maybe_unused]] auto written = write(descriptor, "k", 1);
            }
        });
    }

    void noticed() {
        latencies_us.push_back(double(now_ns() - sent_ns.load()) / 1000.0);
        sent_ns.store(0);
    }

    void report(benchmark::State& state) const {
        double total = 0;
        for (double latency : latencies_us) {
            total += latency;
        }
        state.counters["wake_samples"] = double(latencies_us.size());
        state.counters["mean_wake_us"] = total / double(latencies_us.size());
        std::vector<double> sorted = latencies_us;
        std::sort(sorted.begin(), sorted.end());
        state.counters["median_wake_us"] = sorted[sorted.size() / 2];
        state.counters["max_wake_us"] = sorted.back();
        state.counters["over_1ms"] = double(
            std::count_if(sorted.begin(), sorted.end(), [](double us) { return us > 1000; }));
    }
};

// 10 s of a program that does nothing but spin on the keyboard check, with the timer thread
// running; CPU seconds of the whole process over wall seconds.
void BM_IdleSpinCpu(benchmark::State& state) {
    KeyboardPipe keyboard;
    pc::Machine machine(real_machine());
    for (auto _ : state) {
        double cpu_before = cpu_seconds();
        auto start = SteadyClock::now();
        int64_t checks = 0;
        while (SteadyClock::now() - start < 10s) {
            benchmark::DoNotOptimize(pc::key_pressed());
            ++checks;
        }
        std::chrono::duration<double> wall = SteadyClock::now() - start;
        state.SetIterationTime(wall.count());
        state.counters["cpu_percent"] = 100.0 * (cpu_seconds() - cpu_before) / wall.count();
        state.counters["checks_per_s"] = double(checks) / wall.count();
    }
}
BENCHMARK(BM_IdleSpinCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A key typed while the program spins on the keyboard check.
void BM_KeyWakeLatency(benchmark::State& state) {
    KeyboardPipe keyboard;
    pc::Machine machine(real_machine());
    for (auto _ : state) {
        WakeRecorder recorder;
        auto start = SteadyClock::now();
        std::thread typist = recorder.start(keyboard.writer());
        while (recorder.latencies_us.size() < WAKE_SAMPLES) {
            if (pc::key_pressed()) {
                recorder.noticed();
                pc::read_key();
            }
        }
        typist.join();
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
        recorder.report(state);
    }
}
BENCHMARK(BM_KeyWakeLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A registered source's descriptor (as the driver's sockets are) becoming readable while the
// program waits in the idle wait.
void BM_DescriptorWakeLatency(benchmark::State& state) {
    pc::Machine machine(real_machine());
    int ends[2];
    if (pipe(ends) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    pc::IdleSource source([&](std::vector<pollfd>& fds) { fds.push_back({ends[0], POLLIN, 0}); });
    auto readable = [&] {
        pollfd fd{ends[0], POLLIN, 0};
        return poll(&fd, 1, 0) == 1;
    };
    for (auto _ : state) {
        WakeRecorder recorder;
        auto start = SteadyClock::now();
        std::thread sender = recorder.start(ends[1]);
        while (recorder.latencies_us.size() < WAKE_SAMPLES) {
            if (readable()) {
                recorder.noticed();
                char byte;
                [[maybe_unused]] auto got = read(ends[0], &byte, 1);
            } else {
                pc::idle_wait();
            }
        }
        sender.join();
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
        recorder.report(state);
    }
    close(ends[0]);
    close(ends[1]);
}
BENCHMARK(BM_DescriptorWakeLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
