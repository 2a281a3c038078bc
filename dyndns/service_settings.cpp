#include "dyndns/service_settings.h"

#include "pc/dos_environment.h"

namespace dyndns {

std::string CHECK_HOST{BUILT_IN_CHECK_HOST};
std::string UPDATE_HOST{BUILT_IN_UPDATE_HOST};
std::string SERVICE_DOMAIN{BUILT_IN_SERVICE_DOMAIN};
std::string DEFAULT_DYNIP{BUILT_IN_DEFAULT_DYNIP};

namespace {

void take(std::string& setting, std::string_view built_in, std::string_view variable) {
    setting = pc::dos::get_environment(variable).value_or(std::string(built_in));
}

}  // namespace

void read_service_settings() {
    take(CHECK_HOST, BUILT_IN_CHECK_HOST, CHECK_HOST_VARIABLE);
    take(UPDATE_HOST, BUILT_IN_UPDATE_HOST, UPDATE_HOST_VARIABLE);
    take(SERVICE_DOMAIN, BUILT_IN_SERVICE_DOMAIN, SERVICE_DOMAIN_VARIABLE);
    take(DEFAULT_DYNIP, BUILT_IN_DEFAULT_DYNIP, DEFAULT_DYNIP_VARIABLE);
}

void reset_service_settings() {
    CHECK_HOST = BUILT_IN_CHECK_HOST;
    UPDATE_HOST = BUILT_IN_UPDATE_HOST;
    SERVICE_DOMAIN = BUILT_IN_SERVICE_DOMAIN;
    DEFAULT_DYNIP = BUILT_IN_DEFAULT_DYNIP;
}

}  // namespace dyndns
