#include "server/responses.h"

#include <fstream>
#include <functional>

#include "pc/program.h"
#include "tests/server/routing_fixture.h"

namespace routing_tests {
namespace {

class ResponsesTest : public ServerFixture {
  protected:
    // A file of this many bytes whose content shows where each byte came from.
    std::string make_file(std::string_view name, size_t size) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            content[i] = static_cast<char>('A' + (i * 7 + i / 2048) % 26);
        }
        write_file(site() / name, content);
        return content;
    }
};

struct SlicingCase {
    size_t file_size;
    int16_t isdn_setting;
    std::vector<size_t> slices;
    uint64_t pause_us;  // after each slice
};

TEST_F(ResponsesTest, FileGoesOutInBlocksOfPacedSlices) {
    const std::vector<size_t> fourteen(14, SEND_SLICE_SIZE);
    std::vector<size_t> fourteen_and_one = fourteen;
    fourteen_and_one.push_back(1);
    std::vector<size_t> two_blocks_and_some = fourteen;
    two_blocks_and_some.insert(two_blocks_and_some.end(), fourteen.begin(), fourteen.end());
    two_blocks_and_some.push_back(2048);
    two_blocks_and_some.push_back(5);
    const SlicingCase cases[] = {
        {28672, 0, fourteen, 2500},          {28673, 0, fourteen_and_one, 2500},
        {28673, 1, fourteen_and_one, 10000}, {2 * 28672 + 2053, 0, two_blocks_and_some, 2500},
        {3000, 1, {2048, 952}, 10000},
    };
    for (const SlicingCase& c : cases) {
        SCOPED_TRACE(c.file_size);
        settings.isdn = c.isdn_setting;
        const std::string content = make_file("BIG.BIN", c.file_size);
        const uint64_t waited_before = pc::manual_clock::waited_us();
        const Exchange answer = request("GET /BIG.BIN HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.status_line, STATUS_OK);
        EXPECT_NE(answer.header.find("Content-Length: " + std::to_string(c.file_size) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(answer.send_sizes, c.slices);
        EXPECT_EQ(answer.body, content);
        EXPECT_EQ(pc::manual_clock::waited_us() - waited_before, c.slices.size() * c.pause_us);
    }
}

TEST_F(ResponsesTest, HeaderBlockIsOneSend) {
    write_file(site() / "P.HTM", "hello");
    const uint16_t handle = netclient::session_slots[TEST_CONNECTION].handle;
    const Exchange answer = request("GET /P.HTM HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.header,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.send_sizes, std::vector<size_t>{5});
    // Everything went to the polled connection, which was then closed.
    for (const auto& call : driver().calls_of(TCP_SEND)) {
        EXPECT_EQ(call.in.bx, handle);
    }
    ASSERT_EQ(driver().calls_of(TCP_CLOSE).size(), 1u);
    EXPECT_EQ(driver().calls_of(TCP_CLOSE)[0].in.bx, handle);
}

TEST_F(ResponsesTest, HeadGetsTheRealLengthAndNoBodyAndCloses) {
    make_file("P.TXT", 3000);
    const Exchange answer = request("HEAD /P.TXT HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(answer.header,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3000\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.send_sizes.empty());
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(::request.keep_alive_requested, 0);
}

TEST_F(ResponsesTest, KeepAliveLeavesTheListenerAsItWas) {
    write_file(site() / "P.HTM", "hello");
    connections.listener_states[TEST_CONNECTION] = {123.5f, 1};
    const Exchange kept = request("GET /P.HTM HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_FALSE(kept.closed);
    EXPECT_TRUE(driver().calls_of(TCP_CLOSE).empty());
    EXPECT_EQ(connections.listener_states[TEST_CONNECTION].idle_since, 123.5f);
    EXPECT_EQ(connections.listener_states[TEST_CONNECTION].seen_established, 1);
    EXPECT_EQ(::request.keep_alive_requested, 0);

    const Exchange closed = request("GET /P.HTM HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(closed.closed);
    EXPECT_EQ(connections.listener_states[TEST_CONNECTION].idle_since, TIMESTAMP_UNSET);
    EXPECT_EQ(connections.listener_states[TEST_CONNECTION].seen_established, 0);
    // Listened on again on port 80 with wait limit 20.
    const auto listens = driver().calls_of(TCP_LISTEN);
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(listens[0].in.bx, HTTP_PORT);
    EXPECT_EQ(listens[0].in.dx, LISTEN_WAIT_LIMIT_S);
}

TEST_F(ResponsesTest, RefusedListenAfterClosingEndsTheProgram) {
    write_file(site() / "P.HTM", "hello");
    driver().script(TCP_LISTEN, {.dl = driverapi::dl_code(driverapi::ErrorCode::NoHandles)});
    ::request.request_text = "GET /P.HTM HTTP/1.1\r\n\r\n";
    EXPECT_THROW(handle_request(), pc::ProgramExit);
    EXPECT_EQ(connections.last_tcp_error, 3);
    EXPECT_NE(screen_text().find("TCP_ERROR: TCP_NoHandles"), std::string::npos);
}

TEST_F(ResponsesTest, VanishedFileSendsNoBody) {
    write_file(site() / "P.HTM", "hello");
    ::request.request_path = "P.HTM";
    ::request.response_size = 5;
    fs::remove(site() / "P.HTM");
    driver().clear_calls();
    send_response(STATUS_OK, {});
    const Exchange answer = exchange();
    EXPECT_EQ(answer.status_line, STATUS_OK);
    EXPECT_TRUE(answer.send_sizes.empty());
    EXPECT_TRUE(answer.closed);
}

TEST_F(ResponsesTest, BodyIsReadFromTheFileRoutingChecked) {
    write_file(site() / "P.HTM", "hello");
    write_file(drive_folder() / "outside" / "SECRET.HTM", "outside secret");
    pc::dos::File checked("P.HTM", pc::dos::OpenMode::Read);
    ASSERT_TRUE(checked);
    ::request.request_path = "P.HTM";
    ::request.response_size = 5;
    // The name now leads out of the web root; what was checked is what goes out.
    fs::remove(site() / "P.HTM");
    fs::create_symlink(drive_folder() / "outside" / "SECRET.HTM", site() / "P.HTM");
    driver().clear_calls();
    send_response(STATUS_OK, std::move(checked));
    EXPECT_EQ(exchange().body, "hello");
}

TEST_F(ResponsesTest, ClientThatHasGoneEndsTheBodyAndTheConnection) {
    using driverapi::ErrorCode;
    const std::string content = make_file("BIG.BIN", 10 * SEND_SLICE_SIZE);
    for (const ErrorCode gone : {ErrorCode::BadSession, ErrorCode::Timeout, ErrorCode::BadHandle}) {
        for (const int failing_send : {1, 4}) {  // the header block, or a slice of the body
            SCOPED_TRACE(testing::Message() << driverapi::dl_code(gone) << " at " << failing_send);
            int sends = 0;
            driver().on_call(TCP_SEND, [&](driverapi::Registers& regs) {
                driver().default_answer(regs);
                if (++sends >= failing_send) {
                    regs.set_dl(driverapi::dl_code(gone));
                }
            });
            const uint64_t waited_before = pc::manual_clock::waited_us();
            const Exchange answer =
                request("GET /BIG.BIN HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
            // Nothing more is offered after the send that failed, and the listener is free.
            EXPECT_EQ(driver().calls_of(TCP_SEND).size(), static_cast<size_t>(failing_send));
            // A pause follows each slice the driver took.
            const uint64_t slices_taken = failing_send > 1 ? failing_send - 2 : 0;
            EXPECT_EQ(pc::manual_clock::waited_us() - waited_before, slices_taken * 2500);
            EXPECT_TRUE(answer.closed);
            EXPECT_EQ(::request.keep_alive_requested, 0);
        }
    }
    // A client that takes every slice gets every byte.
    driver().on_call(TCP_SEND, [&](driverapi::Registers& regs) { driver().default_answer(regs); });
    EXPECT_EQ(request("GET /BIG.BIN HTTP/1.1\r\n\r\n").body, content);
}

TEST_F(ResponsesTest, BodyNeverRunsPastItsContentLength) {
    const std::string content = make_file("GROWS.BIN", FILE_BLOCK_SIZE + 100);
    const std::string shrinking = make_file("SHRINKS.BIN", FILE_BLOCK_SIZE + 100);
    // The file changes once the header block has gone out.
    int sends = 0;
    std::function<void()> change;
    driver().on_call(TCP_SEND, [&](driverapi::Registers& regs) {
        driver().default_answer(regs);
        if (++sends == 1) {
            change();
        }
    });
    change = [&] {
        std::ofstream(site() / "GROWS.BIN", std::ios::binary | std::ios::app)
            << std::string(3 * FILE_BLOCK_SIZE, 'x');
    };
    const Exchange grown = request("GET /GROWS.BIN HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_NE(grown.header.find("Content-Length: 28772\r\n"), std::string::npos);
    EXPECT_EQ(grown.body, content);
    EXPECT_FALSE(grown.closed);  // framed as announced: the connection can carry the next answer

    // A file that ends short of its announced length cannot: the connection is closed.
    sends = 0;
    change = [&] { fs::resize_file(site() / "SHRINKS.BIN", FILE_BLOCK_SIZE + 10); };
    const Exchange shrunk = request("GET /SHRINKS.BIN HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(shrunk.body, shrinking.substr(0, FILE_BLOCK_SIZE + 10));
    EXPECT_TRUE(shrunk.closed);
}

TEST(ContentType, FirstMarkFoundInTheUpperCasedPathDecides) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"photo.jpg", "image/jpeg"},
        {"C:\\WEB\\MY.JPEGS\\INDEX.HTM", "image/jpeg"},
        {"A.GIF", "image/gif"},
        {"A.PNG", "image/png"},
        {"A.ZIP", "application/zip"},
        {"A.PDF", "application/pdf"},
        {"A.DOC", "application/msword"},
        {"A.XLS", "application/msexcel"},
        {"A.XML", "application/xml"},
        {"index.php", "application/x-httpd-php"},
        {"A.CSS", "text/css"},
        {"A.TXT", "text/plain"},
        {"A.RTF", "text/rtf"},
        {"A.AU", "audio/basic"},
        {"A.SND", "audio/basic"},
        {"A.WAV", "audio/x-wav"},
        {"A.HTM", "text/html"},
        {"README", "text/html"},
        {"photo.gif\\LISTDIR.HTM", "image/gif"},
        {"A.GIF.JPG", "image/jpeg"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(content_type_for(path), type) << path;
    }
}

}  // namespace
}  // namespace routing_tests
