#include "dyndns/service_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "pc/machine.h"

namespace {

using namespace dyndns;

TEST(ServiceSettingsTest, EnvironmentVariablesReplaceTheBuiltInValues) {
    pc::BootOptions options = pc::BootOptions::for_tests();
    options.environment = {"ZARVO_CHECK_HOST=check.example.net", "ZARVO_DEFAULT_DYNIP=10.9.8.7",
                           "ZARVO_UPDATE_HOST_X=other"};
    pc::Machine machine(options);
    check_host = "left from before";

    read_service_settings();

    EXPECT_EQ(check_host, "check.example.net");
    EXPECT_EQ(default_dynip, "10.9.8.7");
    EXPECT_EQ(update_host, BUILT_IN_UPDATE_HOST);
    EXPECT_EQ(service_domain, BUILT_IN_SERVICE_DOMAIN);
    reset_service_settings();
}

TEST(ServiceSettingsTest, CheckNamesTheFirstVariableItCannotTake) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"ZARVO_CHECK_HOST", "check.example.net"},
          {"ZARVO_UPDATE_HOST", "update-1.example.net."},
          {"ZARVO_SERVICE_DOMAIN", "example_net"},
          {"ZARVO_DEFAULT_DYNIP", "0.0.0.0"}},
         std::nullopt},
        {{{"ZARVO_CHECK_HOST", ""}}, "ZARVO_CHECK_HOST must be a host name, not \"\""},
        {{{"ZARVO_CHECK_HOST", "http://check.example.net/"}},
         "ZARVO_CHECK_HOST must be a host name, not \"http://check.example.net/\""},
        {{{"ZARVO_UPDATE_HOST", "a..b"}}, "ZARVO_UPDATE_HOST must be a host name, not \"a..b\""},
        {{{"ZARVO_UPDATE_HOST", std::string(64, 'a') + ".net"}},
         "ZARVO_UPDATE_HOST must be a host name, not \"" + std::string(64, 'a') + ".net\""},
        {{{"ZARVO_SERVICE_DOMAIN", "dyn\r\nX: 1"}},
         "ZARVO_SERVICE_DOMAIN must be a domain name, not \"dyn\\x0D\\x0AX: 1\""},
        {{{"ZARVO_DEFAULT_DYNIP", "10.1"}},
         "ZARVO_DEFAULT_DYNIP must be a dotted-quad address, not \"10.1\""},
        {{{"ZARVO_DEFAULT_DYNIP", "10.1.2.256"}},
         "ZARVO_DEFAULT_DYNIP must be a dotted-quad address, not \"10.1.2.256\""},
        {{{"ZARVO_UPDATE_HOST", "a b"}, {"ZARVO_DEFAULT_DYNIP", "x"}},
         "ZARVO_UPDATE_HOST must be a host name, not \"a b\""},
    };
    for (const Case& c : cases) {
        auto message = check_service_settings([&](std::string_view name) {
            auto found = c.environment.find(std::string(name));
            return found == c.environment.end() ? std::nullopt
                                                : std::optional<std::string>(found->second);
        });
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
