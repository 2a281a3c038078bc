// The DOS environment block. Names are compared exactly, in case too: the block holds what
// the host gave it, and the host's names are case-sensitive.

#include "pc/dos_environment.h"

#include <algorithm>

#include "pc/dos_internal.h"

namespace pc::dos {

namespace {

constexpr size_t DEFAULT_ENVIRONMENT_SIZE = 32768;

struct EnvironmentBlock {
    size_t capacity = DEFAULT_ENVIRONMENT_SIZE;
    std::vector<std::string> strings;  // NAME=value, in block order
};

EnvironmentBlock block;

std::vector<std::string>::iterator find_variable(std::string_view name) {
    return std::find_if(block.strings.begin(), block.strings.end(), [name](const std::string& s) {
        return s.size() > name.size() && s[name.size()] == '=' && s.starts_with(name);
    });
}

}  // namespace

void detail::reset_environment(size_t capacity) {
    block = EnvironmentBlock{capacity, {}};
}

std::optional<std::string> get_environment(std::string_view name) {
    const auto variable = find_variable(name);
    if (variable == block.strings.end()) {
        return std::nullopt;
    }
    return variable->substr(name.size() + 1);
}

bool set_environment(std::string_view name, std::string_view value, EmptyValue empty) {
    // A NUL ends a string of the block, and "=" ends its name.
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
        return false;
    }
    const auto old = find_variable(name);
    if (old != block.strings.end()) {
        block.strings.erase(old);
    }
    if (value.empty() && empty == EmptyValue::Removes) {
        return true;
    }
    const size_t needed = name.size() + 1 + value.size() + 1;
    if (environment_used() + needed > block.capacity) {
        return false;
    }
    std::string variable;
    variable.reserve(needed);
    variable.append(name).append("=").append(value);
    block.strings.push_back(std::move(variable));
    return true;
}

std::vector<std::string> environment_strings() {
    return block.strings;
}

size_t environment_used() {
    size_t used = 1;  // the final NUL
    for (const std::string& s : block.strings) {
        used += s.size() + 1;
    }
    return used;
}

}  // namespace pc::dos
