#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/responses.h"
#include "tests/server/routing_fixture.h"

namespace routing_tests {
namespace {

constexpr std::string_view DROPPED = "";
constexpr char NUL_REQUEST[] = "GET /A.HTM\0 HTTP/1.1\r\n\r\n";
constexpr char NUL_PATH[] = "A.HTM\0";

class RoutingTest : public ServerFixture {
  protected:
    RoutingTest() {
        write_file(site() / "INDEX.HTM", "root index");
        write_file(site() / "A.HTM", "page a");
        write_file(site() / "HEADER.HTM", "header page");
        write_file(site() / "EMPTY.HTM", "");
        write_file(site() / "PHOTO.JPG", "jpeg bytes");
        write_file(site() / "SUB" / "INDEX.HTM", "sub index");
        write_file(site() / "SUB" / "PAGE.HTM", "sub page");
        write_file(site() / "NOIDX" / "X.HTM", "x");
        write_file(site() / "ALPHA" / "INDEX.HTM", "alpha index");
        write_file(site() / "BETA" / "INDEX.HTM", "beta index");
        write_file(site() / "zarvo.cfg", "mydomain=secret.example\r\n");
        write_file(site() / "zarvo.log", "logged requests");
        write_file(drive_folder() / "outside" / "SECRET.HTM", "outside secret");
        fs::create_symlink(drive_folder() / "outside" / "SECRET.HTM", site() / "LINK.HTM");
        fs::create_directory_symlink(drive_folder() / "outside", site() / "OUTDIR");
        fs::create_symlink(site() / "zarvo.cfg", site() / "CFGLINK.HTM");
    }
};

struct RoutingCase {
    std::string_view name{};
    std::string_view request{};
    std::string_view status{};  // DROPPED: closed without an answer
    std::string_view path{};    // request_path at the end
    std::string_view content_type{};
    std::string_view body{};
    bool kept_open = false;
};

const RoutingCase ROUTING_CASES[] = {
    {"root serves its index", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", STATUS_OK, "INDEX.HTM",
     "text/html", "root index"},
    {"plain file", "GET /A.HTM HTTP/1.1\r\n\r\n", STATUS_OK, "A.HTM", "text/html", "page a"},
    {"name matched without regard to case", "GET /sub/page.htm HTTP/1.1\r\n\r\n", STATUS_OK,
     "sub\\page.htm", "text/html", "sub page"},
    {"lower-case jpg", "GET /photo.jpg HTTP/1.1\r\n\r\n", STATUS_OK, "photo.jpg", "image/jpeg",
     "jpeg bytes"},
    {"sub-directory is listed even with an index", "GET /sub HTTP/1.1\r\n\r\n", STATUS_OK,
     "sub\\LISTDIR.HTM", "text/html", ""},
    {"trailing slash names the directory", "GET /sub/ HTTP/1.1\r\n\r\n", STATUS_OK,
     "sub\\LISTDIR.HTM", "text/html", ""},
    {"missing index gets a listing", "GET /noidx/index.htm HTTP/1.1\r\n\r\n", STATUS_OK,
     "noidx\\LISTDIR.HTM", "text/html", ""},
    {"missing photo.gif is 404 after a failed listing", "GET /photo.gif HTTP/1.1\r\n\r\n",
     STATUS_NOT_FOUND, "photo.gif\\LISTDIR.HTM", "image/gif", ""},
    {"missing page is 404 without a listing", "GET /a2.htm HTTP/1.1\r\n\r\n", STATUS_NOT_FOUND,
     "a2.htm", "text/html", ""},
    {"empty file is 404", "GET /EMPTY.HTM HTTP/1.1\r\n\r\n", STATUS_NOT_FOUND, "EMPTY.HTM",
     "text/html", ""},
    {"HEAD anywhere: HEADER.HTM", "GET /HEADER.HTM HTTP/1.1\r\n\r\n", STATUS_OK, "HEADER.HTM",
     "text/html", ""},
    {"HEAD method", "HEAD /A.HTM HTTP/1.1\r\n\r\n", STATUS_OK, "A.HTM", "text/html", ""},
    {"PUT refused, file sent", "PUT /A.HTM HTTP/1.1\r\n\r\n", STATUS_NOT_IMPLEMENTED, "A.HTM",
     "text/html", "page a"},
    {"DELETE refused", "DELETE /A.HTM HTTP/1.1\r\n\r\n", STATUS_NOT_IMPLEMENTED, "A.HTM",
     "text/html", "page a"},
    {"OPTIONS refused", "OPTIONS /A.HTM HTTP/1.1\r\n\r\n", STATUS_NOT_IMPLEMENTED, "A.HTM",
     "text/html", "page a"},
    {"TRACE refused", "TRACE /A.HTM HTTP/1.1\r\n\r\n", STATUS_NOT_IMPLEMENTED, "A.HTM", "text/html",
     "page a"},
    {"PUT of a missing file is 404", "PUT /none.htm HTTP/1.1\r\n\r\n", STATUS_NOT_FOUND, "none.htm",
     "text/html", ""},
    {"CGI request answers from the output page", "GET /cgi_bin/f.exe?a=1&b=2 HTTP/1.1\r\n\r\n",
     STATUS_NOT_FOUND, "CGI_BIN\\CGI_OUT.HTM", "text/html", ""},
    {"query of the page before, in a Referer, is no CGI request",
     "GET /A.HTM HTTP/1.1\r\nsec-ch-ua-mobile: ?0\r\nReferer: "
     "http://x/cgi_bin/f.exe?a=1&b=2\r\n\r\n",
     STATUS_OK, "A.HTM", "text/html", "page a"},
    {"single query parameter is a plain request", "GET /A.HTM?x=C: HTTP/1.1\r\n\r\n",
     STATUS_NOT_FOUND, "A.HTM?x=C:", "text/html", ""},
    {"HTTPDOCS cuts the path short", "GET /HTTPDOCS/x.htm HTTP/1.1\r\n\r\n", STATUS_OK, "INDEX.HTM",
     "text/html", "root index"},
    {"first virtual host", "GET / HTTP/1.1\r\nHost: alpha.zarvo.test\r\n\r\n", STATUS_OK,
     "ALPHA\\INDEX.HTM", "text/html", "alpha index"},
    {"host holding the second name", "GET / HTTP/1.1\r\nHost: www.beta.zarvo.test:80\r\n\r\n",
     STATUS_OK, "BETA\\INDEX.HTM", "text/html", "beta index"},
    {"numeric host selects none", "GET / HTTP/1.1\r\nHost: 1alpha.zarvo.test\r\n\r\n", STATUS_OK,
     "INDEX.HTM", "text/html", "root index"},
    {"no blank after Host: loses a character", "GET / HTTP/1.1\r\nHost:alpha.zarvo.test\r\n\r\n",
     STATUS_OK, "INDEX.HTM", "text/html", "root index"},
    {"Keep-Alive keeps a 200 open", "GET /A.HTM HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
     STATUS_OK, "A.HTM", "text/html", "page a", true},
    {"Keep-Alive keeps a 404 open", "GET /a2.htm HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
     STATUS_NOT_FOUND, "a2.htm", "text/html", "", true},
    {"lower-case keep-alive closes", "GET /A.HTM HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
     STATUS_OK, "A.HTM", "text/html", "page a"},
    {"HEAD closes even with Keep-Alive", "HEAD /A.HTM HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
     STATUS_OK, "A.HTM", "text/html", ""},
    {"server's configuration is not served", "GET /zarvo.cfg HTTP/1.1\r\n\r\n", STATUS_NOT_FOUND,
     "zarvo.cfg\\LISTDIR.HTM", "text/html", ""},
    {"server's log is not served, in any case", "GET /ZARVO.LOG HTTP/1.1\r\n\r\n", STATUS_NOT_FOUND,
     "ZARVO.LOG\\LISTDIR.HTM", "text/html", ""},
    {"link to the configuration is not served", "GET /CFGLINK.HTM HTTP/1.1\r\n\r\n",
     STATUS_NOT_FOUND, "CFGLINK.HTM", "text/html", ""},
    {"file link out of the root is not served", "GET /LINK.HTM HTTP/1.1\r\n\r\n", STATUS_NOT_FOUND,
     "LINK.HTM", "text/html", ""},
    {"directory link out of the root is not listed", "GET /OUTDIR/ HTTP/1.1\r\n\r\n",
     STATUS_NOT_FOUND, "OUTDIR\\LISTDIR.HTM", "text/html", ""},
    {"file through a directory link out of the root", "GET /OUTDIR/SECRET.HTM HTTP/1.1\r\n\r\n",
     STATUS_NOT_FOUND, "OUTDIR\\SECRET.HTM", "text/html", ""},
    {"control byte names no file", "GET /A.HTM\x01 HTTP/1.1\r\n\r\n", STATUS_NOT_FOUND, "A.HTM\x01",
     "text/html", ""},
    {"NUL names no file", std::string_view(NUL_REQUEST, sizeof NUL_REQUEST - 1), STATUS_NOT_FOUND,
     std::string_view(NUL_PATH, sizeof NUL_PATH - 1), "text/html", ""},
    {"no HTTP: dropped", "GET /A.HTM\r\n\r\n", DROPPED},
    {"parent in the path: dropped", "GET /sub/../A.HTM HTTP/1.1\r\n\r\n", DROPPED},
    {"parent in a header: dropped", "GET /A.HTM HTTP/1.1\r\nReferer: ../x\r\n\r\n", DROPPED},
    {"absolute path: dropped", "GET //etc/passwd HTTP/1.1\r\n\r\n", DROPPED},
    {"backslash path: dropped", "GET /\\A.HTM HTTP/1.1\r\n\r\n", DROPPED},
    {"drive in the path: dropped", "GET /C:/outside/SECRET.HTM HTTP/1.1\r\n\r\n", DROPPED},
    {"blank before an absolute path: dropped", "GET / /A.HTM HTTP/1.1\r\n\r\n", DROPPED},
    {"blanks before a backslash path: dropped", "GET /  \\A.HTM HTTP/1.1\r\n\r\n", DROPPED},
    {"blanks before a relative path are trimmed", "GET /  A.HTM HTTP/1.1\r\n\r\n", STATUS_OK,
     "A.HTM", "text/html", "page a"},
    {"empty request: dropped", "", DROPPED},
};

void PrintTo(const RoutingCase& c, std::ostream* out) {
    *out << c.name;
}

class RoutingTable : public RoutingTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(RoutingTable, AnswersAsRouted) {
    const RoutingCase& c = GetParam();
    const Exchange answer = request(c.request);
    EXPECT_EQ(::request.keep_alive_requested, 0);
    if (c.status == DROPPED) {
        EXPECT_FALSE(answer.answered);
        EXPECT_TRUE(answer.closed);
        return;
    }
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.status_line, c.status);
    EXPECT_EQ(::request.request_path, c.path);
    EXPECT_NE(answer.header.find("Content-Type: " + std::string(c.content_type) + "\r\n"),
              std::string::npos)
        << answer.header;
    EXPECT_NE(
        answer.header.find("Content-Length: " + std::to_string(::request.response_size) + "\r\n"),
        std::string::npos);
    if (c.status == STATUS_NOT_FOUND) {
        EXPECT_EQ(::request.response_size, 0u);
    }
    if (!c.body.empty()) {
        EXPECT_EQ(answer.body, c.body);
    } else if (c.path.ends_with("LISTDIR.HTM") && c.status == STATUS_OK) {
        EXPECT_TRUE(answer.body.starts_with("<html><title>Directory listing"));
    } else {
        EXPECT_EQ(answer.body, "");
    }
    EXPECT_EQ(answer.closed, !c.kept_open);
}

INSTANTIATE_TEST_SUITE_P(Requests, RoutingTable, ::testing::ValuesIn(ROUTING_CASES),
                         [](const auto& info) {
                             std::string name;
                             for (const char c : info.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST_F(RoutingTest, NothingIsWrittenOutsideTheRoot) {
    const fs::path outside = drive_folder() / "outside";
    request("GET /OUTDIR/ HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(fs::exists(outside / "LISTDIR.HTM"));
    // A listing page name that links out of the root is not written through.
    write_file(outside / "TARGET.TXT", "keep me");
    fs::create_symlink(outside / "TARGET.TXT", site() / "NOIDX" / "LISTDIR.HTM");
    EXPECT_EQ(request("GET /noidx/ HTTP/1.1\r\n\r\n").status_line, STATUS_NOT_FOUND);
    EXPECT_EQ(read_file(outside / "TARGET.TXT"), "keep me");
    // Nor is one whose target is missing, which writing would create.
    fs::remove(site() / "NOIDX" / "LISTDIR.HTM");
    fs::create_symlink(outside / "CREATED.HTM", site() / "NOIDX" / "LISTDIR.HTM");
    EXPECT_EQ(request("GET /noidx/ HTTP/1.1\r\n\r\n").status_line, STATUS_NOT_FOUND);
    EXPECT_FALSE(fs::exists(outside / "CREATED.HTM"));
    // The same for the root's own listing, made for its missing index page.
    fs::remove(site() / "INDEX.HTM");
    fs::create_symlink(outside / "ROOT.HTM", site() / "LISTDIR.HTM");
    EXPECT_EQ(request("GET / HTTP/1.1\r\n\r\n").status_line, STATUS_NOT_FOUND);
    EXPECT_FALSE(fs::exists(outside / "ROOT.HTM"));
    // A page name that is a pipe gets no page written into it (its other end is held open here,
    // so that a write that took it would not wait).
    ASSERT_EQ(::mkfifo((site() / "SUB" / "LISTDIR.HTM").c_str(), 0644), 0);
    const int both_ends = ::open((site() / "SUB" / "LISTDIR.HTM").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(both_ends, 0);
    EXPECT_EQ(request("GET /sub/ HTTP/1.1\r\n\r\n").status_line, STATUS_NOT_FOUND);
    std::array<char, 16> unread{};
    EXPECT_LT(::read(both_ends, unread.data(), unread.size()), 0);
    ::close(both_ends);
}

// Tells whether a file was opened: the host reports every open of a watched file, or of a file
// in a watched folder (a look-up that only locates a file, as a real-path look-up does, is not
// an open).
class OpenWatch {
  public:
    OpenWatch() : events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { ::close(events_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool watch(const fs::path& path) {
        return ::inotify_add_watch(events_, path.c_str(), IN_OPEN) >= 0;
    }
    bool saw_an_open() {
        std::array<char, 4096> buffer{};
        return ::read(events_, buffer.data(), buffer.size()) > 0;
    }

  private:
    int events_;
};

TEST_F(RoutingTest, NoFileOutsideTheRootAndNoServerFileIsEverOpened) {
    const fs::path outside = drive_folder() / "outside";
    OpenWatch watch;
    ASSERT_TRUE(watch.watch(outside));
    ASSERT_TRUE(watch.watch(site() / "zarvo.cfg"));
    ASSERT_TRUE(watch.watch(site() / "zarvo.log"));
    for (const std::string_view path : {"/LINK.HTM", "/OUTDIR/SECRET.HTM", "/OUTDIR/", "/zarvo.cfg",
                                        "/CFGLINK.HTM", "/zarvo.log"}) {
        SCOPED_TRACE(path);
        const Exchange answer = request("GET " + std::string(path) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.status_line, STATUS_NOT_FOUND);
        EXPECT_FALSE(watch.saw_an_open());
    }
    // With an empty rootdir the mapping trims leading blanks, which made these absolute paths.
    const std::string absolute = (outside / "SECRET.HTM").string();
    for (const std::string_view blanks : {" ", "   "}) {
        const Exchange answer =
            request("GET /" + std::string(blanks) + absolute + " HTTP/1.1\r\n\r\n");
        EXPECT_FALSE(answer.answered);
        EXPECT_TRUE(answer.closed);
        EXPECT_FALSE(watch.saw_an_open());
    }
}

TEST_F(RoutingTest, APipeAnswersNotFoundWithoutWaiting) {
    const fs::path pipe = site() / "PIPE.HTM";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    // Should the request wait for the pipe's other end, that end is opened after a while, so the
    // test fails instead of hanging.
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    bool rescued = false;
    std::thread rescuer([&] {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(5), [&] { return answered; })) {
            rescued = true;
            const int other_end = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            done.wait(lock, [&] { return answered; });
            ::close(other_end);
        }
    });
    const Exchange answer = request("GET /PIPE.HTM HTTP/1.1\r\n\r\n");
    {
        std::lock_guard lock(mutex);
        answered = true;
    }
    done.notify_all();
    rescuer.join();
    EXPECT_FALSE(rescued) << "the request waited for the pipe's other end";
    EXPECT_EQ(answer.status_line, STATUS_NOT_FOUND);
    EXPECT_EQ(request("GET /A.HTM HTTP/1.1\r\n\r\n").body, "page a");
}

TEST_F(RoutingTest, HostAndPathAreCutByPosition) {
    request("GET /A.HTM HTTP/1.1\r\nHost: alpha\r\n\r\n");
    EXPECT_EQ(::request.request_host, "alpha");
    // Without a Host line: from the sixth character to the first carriage return.
    request("GET /A.HTM HTTP/1.1\r\n\r\n");
    EXPECT_EQ(::request.request_host, "A.HTM HTTP/1.1");
    // No carriage return after Host: (cut off by the receive).
    request("GET /A.HTM HTTP/1.1\r\nHost: alpha.zarvo.t");
    EXPECT_EQ(::request.request_host, "");
    // HTTP before the first blank: empty path, the default document.
    request("HTTP/1.1 /A.HTM\r\n\r\n");
    EXPECT_EQ(::request.request_path, "INDEX.HTM");
}

TEST_F(RoutingTest, WebRootAndVirtualHostPrefixThePath) {
    write_file(drive_folder() / "WWW" / "BETA" / "P.HTM", "beta page");
    settings.rootdir = "C:\\WWW\\";
    const Exchange answer = request("GET /p.htm HTTP/1.1\r\nHost: beta.zarvo.test\r\n\r\n");
    EXPECT_EQ(::request.request_path, "C:\\WWW\\BETA\\p.htm");
    EXPECT_EQ(answer.body, "beta page");
    // With a web root of its own, the current directory's configuration is out of reach.
    EXPECT_EQ(request("GET /zarvo.cfg HTTP/1.1\r\n\r\n").status_line, STATUS_NOT_FOUND);
}

TEST_F(RoutingTest, RequestIsLoggedWhenLoggingIsOn) {
    settings.logfile = 1;
    request_log.log_file = pc::dos::open_file(LOG_FILE_NAME, pc::dos::OpenMode::Append);
    ASSERT_TRUE(request_log.log_file);
    request("GET /A.HTM HTTP/1.1\r\n\r\n");
    request("GET /../x HTTP/1.1\r\n\r\n");  // dropped, still logged
    // A cookie cut off by the receive: on a kept connection the rest comes as the next text and
    // is not logged; once the connection has been closed, the next text is a new client's.
    request("GET /A.HTM HTTP/1.1\r\nConnection: Keep-Alive\r\nCookie: sid=SECRET-ONE");
    request("-SECRET-TWO\r\nAccept: */*\r\n\r\n");
    request("GET /A.HTM HTTP/1.1\r\nCookie: sid=SECRET-THREE");
    request("GET /SUB/PAGE.HTM HTTP/1.1\r\n\r\n");
    pc::dos::close_file(*request_log.log_file);
    request_log.log_file.reset();
    const std::string log = read_file(site() / "zarvo.log");
    EXPECT_NE(log.find("GET /A.HTM HTTP/1.1"), std::string::npos);
    EXPECT_NE(log.find("GET /../x HTTP/1.1"), std::string::npos);
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    EXPECT_NE(log.find("Cookie: [redacted]\r\n"
                       "Log message on screen of Zarvo web server:\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("browser:\r\n[redacted]\r\nAccept: */*\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("browser:\r\nGET /SUB/PAGE.HTM HTTP/1.1\r\n"), std::string::npos) << log;
}

struct NumberCase {
    std::string_view text;
    double value;
};

TEST(ReadNumber, ReadsTheLeadingNumber) {
    const NumberCase cases[] = {
        {"", 0},
        {"alpha.zarvo.test", 0},
        {"192.168.0.1", 192.168},
        {"  12abc", 12},
        {"-3", -3},
        {"+4.5x", 4.5},
        {"5.", 5},
        {".5", 0},
        {"1e3", 1000},
        {"2E-1", 0.2},
        {"7e", 7},
        {"0.0.0.0", 0},
        {"- 1", 0},
        {"1e999", INFINITY},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(read_number(c.text), c.value) << c.text;
    }
}

}  // namespace
}  // namespace routing_tests
