// What the driver client itself costs per call: argument checks, the critical-flag wait, the
// conventional-memory copy of ES:DI buffers and the result stores. The driver behind the vector
// is a minimal native handler that answers at once, so the figures are the client's own.

#include <benchmark/benchmark.h>

#include <string>

#include "driverapi/driver_interface.h"
#include "netclient/address_text.h"
#include "netclient/datagram_operations.h"
#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "pc/interrupts.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace {

namespace function = driverapi::function;
using driverapi::IpAddress;

// A driver that stores AX = CX for transfers and hands out its flag and record.
class InstantDriver {
  public:
    // The signature bytes go into the hook's own stub at the offset the interface lays down, so
    // that the find_driver call in Booted has a signature to meet behind vector 0x61.
    InstantDriver() {
        auto stub = hook_.stub_bytes();
        for (size_t i = 0; i < driverapi::SIGNATURE.size(); ++i) {
            stub[driverapi::SIGNATURE_OFFSET + i] = static_cast<std::byte>(driverapi::SIGNATURE[i]);
        }
    }

  private:
    void answer(driverapi::Registers& regs) {
        const uint16_t ax = regs.ax;
        // DL is cleared before the switch, so the status cases need to set only DH: they leave DX
        // as 0x0400.
        regs.set_dl(0);
        switch (ax) {
            case function::INFORMATION:
                regs.es = info_.address().segment;
                regs.di = info_.address().offset;
                break;
            case function::CRITICAL_FLAG:
                regs.es = flag_.address().segment;
                regs.di = flag_.address().offset;
                break;
            case function::TCP_STATUS:
            case function::UDP_STATUS:
                regs.set_dh(4);
                regs.es = record_.address().segment;
                regs.di = record_.address().offset;
                break;
            default:
                // A transfer moves no bytes here. A send with CX = 2048 comes back with AX = 2048,
                // and a receive leaves the buffer as it was.
                regs.ax = regs.cx;
                break;
        }
    }

    // The blocks stand before the hook because members are destroyed in reverse order: the vector
    // is let go first, so the handler can't hand out the address of a freed block.
    pc::MemoryBlock info_{driverapi::driver_info::SIZE};
    pc::MemoryBlock flag_{1};
    pc::MemoryBlock record_{16};
    pc::HookedVector hook_{0x61, "instant driver",
                           [this](driverapi::Registers& regs) { answer(regs); }};
};

struct Booted {
    pc::Machine machine{pc::BootOptions::for_tests()};
    InstantDriver driver;
    // The constructor body runs after both members exist, so discovery finds the driver already
    // hooked. The destructor body likewise runs before they go, so discovery is reset while the
    // driver is still there.
    Booted() { find_driver(); }
    ~Booted() { reset_driver_discovery(); }
};

void BM_TcpSend2048(benchmark::State& state) {
    Booted pc;
    const std::string data(2048, 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(tcpsend(0, data));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_TcpSend2048);

void BM_TcpReceive1460(benchmark::State& state) {
    Booted pc;
    std::string buffer;
    for (auto _ : state) {
        // The buffer is refilled to 1460 characters before each call, so every pass starts from
        // the same string. This refill is part of the measured time.
        buffer.assign(1460, ' ');
        benchmark::DoNotOptimize(tcpreceive(0, 1460, buffer));
    }
}
BENCHMARK(BM_TcpReceive1460);

void BM_TcpStatus(benchmark::State& state) {
    Booted pc;
    uint8_t tcp_state = 0;
    uint16_t waiting = 0, cx = 0, port = 0;
    IpAddress peer;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tcpstatus(0, tcp_state, waiting, cx, peer, port));
    }
}
BENCHMARK(BM_TcpStatus);

void BM_UdpReceive(benchmark::State& state) {
    Booted pc;
    std::string buffer;
    uint16_t count = 0, bp = 0, si = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(udpreceive(1, buffer, count, bp, si));
    }
}
BENCHMARK(BM_UdpReceive);

void BM_AddressText(benchmark::State& state) {
    // Needs no booted machine: the address is only turned into text and back.
    const IpAddress address = IpAddress::from_octets(192, 168, 100, 254);
    for (auto _ : state) {
        benchmark::DoNotOptimize(text_to_ip(ip_to_text(address)));
    }
}
BENCHMARK(BM_AddressText);

}  // namespace

BENCHMARK_MAIN();
