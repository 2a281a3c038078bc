// A tiny program for the kill-point test: in its current directory it rewrites "zarvo.cfg" over
// and over, the address switching between the two on its command line, until it is killed (or,
// with a count as third argument, that many times). Says "ready" on standard error first.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dyndns/configuration_rewrite.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: dyndns_rewrite_helper ADDRESS ADDRESS [COUNT]\n", stderr);
        return 2;
    }
    const long count = argc > 3 ? std::strtol(argv[3], nullptr, 10) : -1;
    std::fputs("ready\n", stderr);
    std::fflush(stderr);
    for (long done = 0; count < 0 || done < count; ++done) {
        if (!dyndns::rewrite_configuration_file(argv[1 + done % 2])) {
            std::fputs((std::string(dyndns::REWRITE_FAILED_MESSAGE) + "\n").c_str(), stderr);
            return 1;
        }
    }
    return 0;
}
