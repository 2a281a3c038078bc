// Two servers writing one folder's page at once, their steps interleaved: this program is linked
// with the host's open of a file relative to a folder wrapped, so that the other server's step
// runs at the very point of the first server's open of the page.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos_test_fixture.h"
#include "pc/dos_files.h"

extern "C" int __real_openat(int folder, const char* name, int flags, ...);

namespace {

// The other server's step, run once: before or after the next open of the page for writing.
enum class Moment { BeforeTheOpen, AfterTheOpen };
Moment moment = Moment::AfterTheOpen;
std::function<void()> other_server;

}  // namespace

extern "C" int __wrap_openat(int folder, const char* name, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    const bool page_opened =
        other_server && (flags & O_CREAT) == 0 && std::string_view(name) == "LISTDIR.HTM";
    std::function<void()> step;
    if (page_opened) {
        step = std::exchange(other_server, nullptr);
    }
    if (step && moment == Moment::BeforeTheOpen) {
        step();
    }
    const int fd = __real_openat(folder, name, flags, mode);
    const int error = errno;
    if (step && moment == Moment::AfterTheOpen) {
        step();
    }
    errno = error;
    return fd;
}

namespace pc::dos::testing {
namespace {

class PageRaceTest : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        write_host_file("WEB/IN/A.HTM", "a");
        write_host_file("WEB/IN/LISTDIR.HTM", "old page");
    }
    void TearDown() override {
        other_server = nullptr;
        DosTest::TearDown();
    }

    static std::vector<std::string> names_in(const fs::path& path) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(path)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

// The first server looks at the page and opens it; the other one replaces the page or, having
// failed to write it whole, removes it, in between. The first writes its page all the same.
TEST_F(PageRaceTest, APageReplacedOrRemovedByAnotherServerMeanwhileIsLookedAtAgain) {
    struct Case {
        const char* what;
        Moment when;
        bool removes;
    };
    for (const Case& c : {Case{"replaced after the open", Moment::AfterTheOpen, false},
                          Case{"replaced before the open", Moment::BeforeTheOpen, false},
                          Case{"removed before the open", Moment::BeforeTheOpen, true}}) {
        SCOPED_TRACE(c.what);
        write_host_file("WEB/IN/LISTDIR.HTM", "old page");
        HeldDirectory first = HeldDirectory::open_within("WEB\\IN\\", "WEB");
        HeldDirectory second = HeldDirectory::open_within("WEB\\IN\\", "WEB");
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        bool other_wrote = false;
        moment = c.when;
        other_server = [&] {
            if (c.removes) {
                fs::remove("WEB/IN/LISTDIR.HTM");
                other_wrote = true;
                return;
            }
            other_wrote = static_cast<bool>(second.write_whole_file("LISTDIR.HTM", "other", {}));
        };
        File written = first.write_whole_file("LISTDIR.HTM", "first server's page", {});
        EXPECT_TRUE(other_wrote);
        EXPECT_TRUE(written);
        if (!written) {
            continue;
        }
        std::string text(64, '\0');
        text.resize(written.read(std::as_writable_bytes(std::span(text))));
        EXPECT_EQ(text, "first server's page");
        EXPECT_EQ(read_host_file("WEB/IN/LISTDIR.HTM"), "first server's page");
        EXPECT_EQ(names_in("WEB/IN"), (std::vector<std::string>{"A.HTM", "LISTDIR.HTM"}));
    }
}

}  // namespace
}  // namespace pc::dos::testing
