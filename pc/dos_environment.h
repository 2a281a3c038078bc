#pragma once
// The DOS environment block: NAME=value strings filled from the host environment at boot, of
// at most PC_ENVIRONMENT_SIZE bytes. Child programs get this environment. Names are compared
// exactly, case included; a new or changed variable goes to the end of the block.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc::dos {

// What an empty value does: removes the variable, as the command interpreter's SET does, or
// keeps it defined with nothing after its "=".
enum class EmptyValue { Removes, StaysDefined };

std::optional<std::string> get_environment(std::string_view name);
// Sets a variable; an empty value removes it unless asked to keep it. A value that does not fit
// leaves the variable undefined and returns false, as does a name that is empty or holds "=", or
// a NUL anywhere.
bool set_environment(std::string_view name, std::string_view value,
                     EmptyValue empty = EmptyValue::Removes);
// NAME=value, in block order.
std::vector<std::string> environment_strings();
// Bytes the block uses (each string and its NUL, and the final NUL).
size_t environment_used();

}  // namespace pc::dos
