/*
 * Lowers the process's soft RLIMIT_FSIZE and ignores SIGXFSZ for an object's lifetime, then puts
 * both back.
 */
#include "tests/support/file_size_limit.h"

#include <stdexcept>

namespace testing_support {

FileSizeLimit::FileSizeLimit(uint64_t limit_bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) {
        throw std::runtime_error("the file size limit cannot be read");
    }
    // Ignored before the limit drops, because by default the signal ends the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous_action_);
    rlimit limit = previous_;
    // Only the soft limit moves; the hard one stays, so the destructor may raise it again.
    limit.rlim_cur = limit_bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        ::sigaction(SIGXFSZ, &previous_action_, nullptr);
        throw std::runtime_error("the file size limit cannot be set");
    }
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::sigaction(SIGXFSZ, &previous_action_, nullptr);
}

}  // namespace testing_support
