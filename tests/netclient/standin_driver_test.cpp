// The stand-in driver itself, where tests lean on it: the read watch on its critical flag.

#include "tests/support/standin_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tests/netclient/netclient_fixture.h"

namespace {

using driverapi::FarPtr;

using testing_support::StandinDriver;

using StandinDriverTest = DriverClientTest;

TEST_F(StandinDriverTest, AStandinThatGoesLeavesTheWatchOfTheOneMadeAfterIt) {
    std::optional<StandinDriver> older(std::in_place, 0x62);
    StandinDriver newer(0x65);
    newer.hold_critical_flag(2);
    const int before = newer.critical_flag_reads();
    older.reset();

    // The newer stand-in still counts the reads of its flag, and lets it go after two.
    EXPECT_EQ(pc::read8(newer.critical_flag()), 1);
    EXPECT_EQ(pc::read8(newer.critical_flag()), 1);
    EXPECT_EQ(pc::read8(newer.critical_flag()), 0);
    EXPECT_EQ(newer.critical_flag_reads(), before + 3);
}

TEST_F(StandinDriverTest, AStandinThatGoesTakesItsOwnWatchAlong) {
    auto only = std::make_unique<StandinDriver>(0x62);
    const FarPtr flag = only->critical_flag();
    only.reset();
    // A watch left behind would run into the stand-in that went, and set the byte to 0.
    pc::write8(flag, 1);
    EXPECT_EQ(pc::read8(flag), 1);
}

}  // namespace
