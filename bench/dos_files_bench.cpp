// DOS path mapping and directory search on a folder of many files: what every request of the
// web server pays before it opens a file.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pc/dos_files.h"
#include "pc/machine.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A folder of files named Page0000.htm ... as the current directory, on a booted PC.
class SiteFolder {
  public:
    explicit SiteFolder(int files) : previous_(fs::current_path()) {
        fs::create_directory(folder_ / "Site");
        for (int i = 0; i < files; ++i) {
            std::ofstream(folder_ / "Site" / ("Page" + std::to_string(10000 + i) + ".htm")) << i;
        }
        fs::current_path(folder_.path());
        machine_.emplace(pc::BootOptions::for_tests());
    }
    ~SiteFolder() {
        machine_.reset();
        fs::current_path(previous_);
    }

  private:
    fs::path previous_;
    testing_support::TempFolder folder_{"dos-bench"};
    std::optional<pc::Machine> machine_;
};

void BM_HostPathExactCase(benchmark::State& state) {
    SiteFolder site(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(pc::dos::host_path("Site\\Page10007.htm"));
    }
}
BENCHMARK(BM_HostPathExactCase)->Arg(10)->Arg(1000);

void BM_HostPathOtherCase(benchmark::State& state) {
    SiteFolder site(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(pc::dos::host_path("SITE\\PAGE10007.HTM"));
    }
}
BENCHMARK(BM_HostPathOtherCase)->Arg(10)->Arg(1000);

// A page opened the way the server opens what answers a request: inside its web root, none of
// the excluded files.
void BM_OpenWithinExactCase(benchmark::State& state) {
    SiteFolder site(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pc::dos::File page = pc::dos::File::open_within("Site\\Page10007.htm", "Site\\", {});
        benchmark::DoNotOptimize(page.size());
    }
}
BENCHMARK(BM_OpenWithinExactCase)->Arg(10)->Arg(1000);

// The same on a look at the current folder, as the server opens it: from the third open on, the
// file kept open while the host reports no change on its way.
void BM_OpenWithinOnALook(benchmark::State& state) {
    SiteFolder site(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pc::dos::File page = pc::dos::File::open_within("Site\\Page10007.htm", "Site\\", {},
                                                        pc::dos::look_at_current_folder());
        benchmark::DoNotOptimize(page.size());
    }
}
BENCHMARK(BM_OpenWithinOnALook)->Arg(10)->Arg(1000);

void BM_OpenWithinOtherCase(benchmark::State& state) {
    SiteFolder site(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pc::dos::File page = pc::dos::File::open_within("SITE\\PAGE10007.HTM", "SITE\\", {});
        benchmark::DoNotOptimize(page.size());
    }
}
BENCHMARK(BM_OpenWithinOtherCase)->Arg(10)->Arg(1000);

void BM_FindAllPages(benchmark::State& state) {
    SiteFolder site(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pc::dos::DirectorySearch search;
        size_t found = 0;
        for (bool more = search.find_first("SITE\\*.HTM"); more; more = search.find_next()) {
            ++found;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindAllPages)->Arg(10)->Arg(1000);

void BM_WildcardMatch(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(pc::dos::wildcard_match("*.htm", "SomeLongPageName.HTM"));
    }
}
BENCHMARK(BM_WildcardMatch);

}  // namespace
BENCHMARK_MAIN();
