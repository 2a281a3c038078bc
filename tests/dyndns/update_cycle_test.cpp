#include "dyndns/update_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pc/time_units.h"
#include "server/configuration.h"
#include "server/status_screen.h"
#include "server/timing.h"
#include "tests/dyndns/dyndns_fixture.h"

namespace {

using namespace dyndns;

constexpr float BEFORE_MIDNIGHT = 86400;  // a reading this many seconds past 0 is midnight

TEST(UpdateClockTest, IntervalsCountAcrossMidnight) {
    struct Case {
        const char* what;
        bool (*due)(float, float);
        float last, now;
        bool expected;
    } cases[] = {
        {"keep-alive after 59 s", keepalive_due, 1000, 1059, false},
        {"keep-alive after 60 s", keepalive_due, 1000, 1060, true},
        {"keep-alive from 10 s before midnight to 40 s after", keepalive_due, BEFORE_MIDNIGHT - 10,
         40, false},
        {"keep-alive from 10 s before midnight to 50 s after", keepalive_due, BEFORE_MIDNIGHT - 10,
         50, true},
        {"update after 599 s", external_update_due, 3000, 3599, false},
        {"update after 600 s", external_update_due, 3000, 3600, true},
        {"update from 400 s before midnight to 199 s after", external_update_due,
         BEFORE_MIDNIGHT - 400, 199, false},
        {"update from 400 s before midnight to 200 s after", external_update_due,
         BEFORE_MIDNIGHT - 400, 200, true},
        {"the same reading", external_update_due, 5000, 5000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.due(c.last, c.now), c.expected) << c.what;
    }
    EXPECT_FLOAT_EQ(pc::seconds_between(BEFORE_MIDNIGHT - 1, 10), 11);
}

}  // namespace

namespace dyndns_tests {
namespace {

constexpr std::string_view CHECK_PAGE = "<body>Current IP Address: 5.6.7.8</body>";
constexpr std::string_view SETTINGS =
    "rootdir=WWW\r\ndyndns=YES\r\nmydomain=home.example\r\nuserpw=me:secret\r\n";

class UpdateCycleTest : public DynDnsTest {
  protected:
    UpdateCycleTest() {
        check_server() = {Peer::Answers, std::string(CHECK_PAGE)};
        update_server() = {Peer::Answers, "good 5.6.7.8"};
    }

    uint64_t waited_us_during(void (*routine)()) {
        const uint64_t before = pc::manual_clock::waited_us();
        routine();
        return pc::manual_clock::waited_us() - before;
    }

    std::vector<uint16_t> listens() const { return handles_closed(function::TCP_LISTEN); }
};

TEST_F(UpdateCycleTest, TheFirstCallRegistersStoresAndListensAgainThenOnlyPauses) {
    write("zarvo.cfg", std::string(SETTINGS) + "dynip=1.2.3.4\r\n");
    dyndns::start_update_clocks();
    const float started = server_clock();

    dyndns::update_cycle();

    EXPECT_EQ(read("zarvo.cfg"), std::string(SETTINGS) + "dynip=5.6.7.8\r\n");
    EXPECT_EQ(settings.dynip, "5.6.7.8");
    EXPECT_EQ(settings.mydomain, "home.example");
    EXPECT_EQ(update_server().requests.size(), 1u);
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Dynamic IP retrieved:5.6.7.8"),
              lines_.end());
    EXPECT_EQ(dyndns::last_update, started) << "the reading taken before the update";
    EXPECT_EQ(calls_of(function::TCP_LISTEN), 4u);
    EXPECT_EQ(screen.status_row, 4);

    driver_->clear_calls();
    EXPECT_EQ(waited_us_during(dyndns::update_cycle), 500'000u);
    EXPECT_EQ(driver_->calls().size(), 0u) << "nothing runs again";
    EXPECT_EQ(update_server().requests.size(), 1u);
}

TEST_F(UpdateCycleTest, TheExternalUpdaterRunsTenMinutesLaterAcrossMidnight) {
    write("zarvo.cfg", std::string(SETTINGS) + "dynip=5.6.7.8\r\n");
    write("dyndns.exe", "#!/bin/sh\necho ran >> ran.txt\n");
    fs::permissions(fs::current_path() / "dyndns.exe", fs::perms::owner_all);
    pc::manual_clock::set_time(23, 53, 20);  // 400 s before midnight
    dyndns::start_update_clocks();
    dyndns::update_cycle();
    EXPECT_FALSE(fs::exists("ran.txt")) << "not on the first call";

    pc::manual_clock::set_time(0, 3, 19);
    dyndns::update_cycle();
    EXPECT_FALSE(fs::exists("ran.txt"));

    driver_->clear_calls();
    pc::manual_clock::set_time(0, 3, 21);
    dyndns::update_cycle();
    EXPECT_EQ(read("ran.txt"), "ran\n");
    EXPECT_EQ(calls_of(function::TCP_LISTEN), 4u);
    EXPECT_EQ(calls_of(function::TCP_OPEN), 0u) << "the built-in update does not run again";
    EXPECT_NEAR(dyndns::last_update, 201, 1);

    pc::manual_clock::set_time(0, 13, 20);
    dyndns::update_cycle();
    EXPECT_EQ(read("ran.txt"), "ran\n") << "600 s from the end of the last run";
}

TEST_F(UpdateCycleTest, WithoutASettingsFileNothingIsContactedOrWritten) {
    dyndns::start_update_clocks();

    const uint64_t waited_us = waited_us_during(dyndns::update_cycle);

    EXPECT_EQ(lines_, (std::vector<std::string>{"", "No zarvo.cfg file found", ""}));
    EXPECT_GE(waited_us, 1'500'000u + 500'000u);
    EXPECT_EQ(calls_of(function::UDP_OPEN), 0u);
    EXPECT_EQ(calls_of(function::TCP_OPEN), 0u);
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
    EXPECT_EQ(calls_of(function::TCP_LISTEN), 4u) << "the listeners come back all the same";
}

TEST_F(UpdateCycleTest, AnEmptyDynipIsComparedWithTheDefaultAddress) {
    write("zarvo.cfg", std::string(SETTINGS) + "dynip=\r\n");
    dyndns::default_dynip = "5.6.7.8";

    dyndns::update_dynamic_address();

    EXPECT_TRUE(update_server().opens.empty());
    EXPECT_EQ(read("zarvo.cfg"), std::string(SETTINGS) + "dynip=5.6.7.8\r\n");
}

TEST_F(UpdateCycleTest, AFailedRewriteSaysSoAndLeavesTheSettings) {
    const std::string settings = std::string(SETTINGS) + "dynip=1.2.3.4\r\n";
    write("zarvo.cfg", settings);
    fs::create_directory(fs::current_path() / "zarvo2.cfg");

    dyndns::update_dynamic_address();

    EXPECT_EQ(lines_.back(), "Could not rewrite zarvo.cfg");
    EXPECT_EQ(read("zarvo.cfg"), settings);
}

TEST_F(UpdateCycleTest, TheKeepAliveLooksTheCheckHostUpOnceAMinute) {
    pc::manual_clock::set_time(23, 59, 50);
    dyndns::start_update_clocks();

    pc::manual_clock::set_time(0, 0, 40);
    dyndns::keepalive_check();
    EXPECT_TRUE(queried_names_.empty());
    EXPECT_TRUE(lines_.empty());

    pc::manual_clock::set_time(0, 0, 50);
    dyndns::keepalive_check();
    EXPECT_EQ(queried_names_, std::vector<std::string>{"checkip.test"});
    EXPECT_EQ(lines_, std::vector<std::string>{"\xB3     keepalive send"});
    EXPECT_EQ(dyndns::last_keepalive, server_clock()) << "read after the lookup";
    EXPECT_GT(dyndns::last_keepalive, 50);
}

}  // namespace
}  // namespace dyndns_tests
