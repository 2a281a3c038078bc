// A main for a fuzz target built without libFuzzer: it hands the target every file of the folders
// given, one input each, as libFuzzer does with a corpus before it starts mutating. A broken
// property traps as it would under the fuzzer, so the corpus, crash inputs kept as regression
// cases included, is checked by every ordinary test run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        // The target may change the current directory: every folder is made absolute first.
        const std::filesystem::path folder = std::filesystem::absolute(argv[i]);
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                inputs.push_back(entry.path());
            }
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs in the folders given\n");
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::string input(std::istreambuf_iterator<char>(in), {});
        std::fprintf(stderr, "%s\n", path.filename().c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    std::fprintf(stderr, "%zu inputs\n", inputs.size());
    return 0;
}
