// The text screen's costs on the server's path: a request line printed at row 25 (a scroll), a
// full row repainted, the refresh check the idle wait makes when nothing changed, and drawing a
// scrolled screen.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pc/console.h"
#include "pc/screen.h"
#include "pc/terminal_renderer.h"

namespace {

const std::string REQUEST_LINE =
    "\xb3  42 12:34:56  1 127.0.0.1 localhost          1234 /index.htm";

pc::BootOptions boot(pc::ScreenMode mode) {
    pc::BootOptions options;
    options.screen = mode;
    return options;
}

void BM_RequestLineAtRow25(benchmark::State& state) {
    pc::screen_start(boot(pc::ScreenMode::None));
    for (auto _ : state) {
        pc::console::goto_xy(1, pc::console::ROWS);
        pc::console::write_line(REQUEST_LINE);
    }
    pc::screen_finish();
}
BENCHMARK(BM_RequestLineAtRow25);

// A full row written over a row of the screen, as the status screen repaints its fixed rows.
void BM_RowRepaint(benchmark::State& state) {
    pc::screen_start(boot(pc::ScreenMode::None));
    const std::string row =
        REQUEST_LINE + std::string(pc::console::COLUMNS - REQUEST_LINE.size(), ' ');
    for (auto _ : state) {
        pc::console::goto_xy(1, 1);
        pc::console::write(row);
    }
    pc::screen_finish();
}
BENCHMARK(BM_RowRepaint);

void BM_RefreshWhenNothingChanged(benchmark::State& state) {
    std::FILE* terminal = std::tmpfile();
    pc::set_screen_output(terminal, "xterm-256color");
    pc::screen_start(boot(pc::ScreenMode::Tty));
    pc::console::write("drawn");
    pc::screen_refresh();
    for (auto _ : state) {
        pc::screen_refresh();
    }
    pc::screen_finish();
    pc::set_screen_output(nullptr);
    std::fclose(terminal);
}
BENCHMARK(BM_RefreshWhenNothingChanged);

void BM_DrawAfterScroll(benchmark::State& state) {
    setenv("LINES", "25", 1);
    setenv("COLUMNS", "80", 1);
    std::FILE* terminal = std::tmpfile();
    pc::screen_start(boot(pc::ScreenMode::None));
    for (int row = 1; row < pc::console::ROWS; ++row) {
        pc::console::write_line(REQUEST_LINE + std::to_string(row));
    }
    {
        pc::TerminalRenderer renderer("xterm-256color", terminal);
        renderer.draw();
        int n = 0;
        for (auto _ : state) {
            pc::console::write_line(REQUEST_LINE + std::to_string(++n));
            renderer.draw();
            std::rewind(terminal);  // keep the file small
        }
    }
    pc::screen_finish();
    std::fclose(terminal);
}
BENCHMARK(BM_DrawAfterScroll);

}  // namespace

BENCHMARK_MAIN();
