#pragma once
// A disk that fills up, for one test: while it lives, no file of this process grows beyond the
// limit, so a write that would cross it is cut short there (and the next one fails), as on a
// full disk. The signal the host sends at the limit is ignored meanwhile.

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace testing_support {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(uint64_t limit_bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit previous_{};
    struct sigaction previous_action_ {};
};

}  // namespace testing_support
