#pragma once
// A booted test machine with the driver client's state reset around each test.

#include <gtest/gtest.h>

#include <optional>

#include "netclient/driver_discovery.h"
#include "netclient/tcp_sessions.h"
#include "pc/machine.h"
#include "tests/support/standin_driver.h"

class DriverClientTest : public ::testing::Test {
  protected:
    DriverClientTest() { reset_state(); }
    // Runs before the members go, so the tick handler's stub is freed while the machine is up.
    void TearDown() override { reset_state(); }

    static void reset_state() {
        reset_driver_discovery();
        reset_session_slots();
    }

    // A stand-in at the default vector, found and hooked up.
    testing_support::StandinDriver& found_driver(
        uint8_t vector = driverapi::DEFAULT_DRIVER_VECTOR) {
        driver.emplace(vector);
        EXPECT_EQ(find_driver(), 0);
        driver->clear_calls();
        return *driver;
    }

    pc::Machine machine{pc::BootOptions::for_tests()};
    std::optional<testing_support::StandinDriver> driver;
};
