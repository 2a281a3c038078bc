#pragma once
// A booted test machine for ping's routines: the manual clock, standard output caught in a file,
// ping's state reset around each test, and the built-in information block installed.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "driverapi/driver_interface.h"
#include "pc/machine.h"
#include "pc/memory.h"
#include "pc/screen.h"
#include "ping/network_configuration.h"
#include "ping/ping_program.h"
#include "tests/support/standin_driver.h"

class PingTest : public ::testing::Test {
  protected:
    PingTest() : output_(std::tmpfile()) {
        pc::set_screen_output(output_);
        machine_.emplace(pc::BootOptions::for_tests());
        ping::reset_ping_state();
        builtin_info_ = pc::MemoryBlock(driverapi::driver_info::SIZE);
        ping::install_builtin_driver_info(builtin_info_.address());
    }
    ~PingTest() override {
        ping::reset_ping_state();
        driver.reset();
        builtin_info_ = pc::MemoryBlock();
        machine_.reset();
        pc::set_screen_output(nullptr);
        std::fclose(output_);
    }

    // What ping wrote to standard output since the last call.
    std::string printed() {
        std::fflush(output_);
        std::fseek(output_, static_cast<long>(read_up_to_), SEEK_SET);
        std::string text;
        for (int c = std::fgetc(output_); c != EOF; c = std::fgetc(output_)) {
            text += static_cast<char>(c);
        }
        read_up_to_ += text.size();
        return text;
    }

    // A stand-in at the default vector, located as ping's current driver.
    testing_support::StandinDriver& located_driver() {
        driver.emplace();
        EXPECT_TRUE(ping::locate_driver());
        driver->clear_calls();
        return *driver;
    }

    std::optional<testing_support::StandinDriver> driver;

  private:
    std::FILE* output_;
    size_t read_up_to_ = 0;
    std::optional<pc::Machine> machine_;
    pc::MemoryBlock builtin_info_;
};
