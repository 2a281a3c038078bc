/*
 * Closes the held descriptor before owning another.
 */
#include "pc/owned_descriptor.h"

#include <unistd.h>

namespace pc {

void OwnedDescriptor::reset(int fd) {
    // Descriptor 0 is valid, so it closes too.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace pc
