#include "pc/dos_boot.h"

#include "pc/dos_environment.h"
#include "pc/dos_files.h"
#include "pc/dos_internal.h"

namespace pc {

void dos_start(const BootOptions& options) {
    dos::close_all_files();
    dos::detail::set_drives(options.drives);
    dos::detail::reset_environment(options.environment_size);
    // In the order given; a string that no longer fits is left out, as a SET would leave it.
    for (const std::string& variable : options.environment) {
        const auto equals = variable.find('=');
        if (equals != std::string::npos && equals > 0) {
            dos::set_environment(std::string_view(variable).substr(0, equals),
                                 std::string_view(variable).substr(equals + 1));
        }
    }
}

void dos_finish() {
    dos::close_all_files();
    dos::detail::clear_drives();
    dos::detail::reset_environment(BootOptions{}.environment_size);
}

}  // namespace pc
