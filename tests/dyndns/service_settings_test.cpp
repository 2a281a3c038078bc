#include "dyndns/service_settings.h"

#include <gtest/gtest.h>

#include "pc/machine.h"

namespace {

using namespace dyndns;

TEST(ServiceSettingsTest, EnvironmentVariablesReplaceTheBuiltInValues) {
    pc::BootOptions options = pc::BootOptions::for_tests();
    options.environment = {"ZARVO_CHECK_HOST=check.example.net", "ZARVO_DEFAULT_DYNIP=10.9.8.7",
                           "ZARVO_UPDATE_HOST_X=other"};
    pc::Machine machine(options);
    CHECK_HOST = "left from before";

    read_service_settings();

    EXPECT_EQ(CHECK_HOST, "check.example.net");
    EXPECT_EQ(DEFAULT_DYNIP, "10.9.8.7");
    EXPECT_EQ(UPDATE_HOST, BUILT_IN_UPDATE_HOST);
    EXPECT_EQ(SERVICE_DOMAIN, BUILT_IN_SERVICE_DOMAIN);
    reset_service_settings();
}

}  // namespace
