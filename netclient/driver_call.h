#pragma once
// Driver calls that hand the driver a buffer at ES:DI. The bytes live in a conventional-memory
// block for the length of the call, as DOS memory would hold them.

#include <span>
#include <string_view>

#include "driverapi/registers.h"

// The driver reads the data (sends).
void call_driver_with_data(driverapi::Registers& regs, std::string_view data);
// The driver fills the buffer (receives); the buffer's bytes go in and come back.
void call_driver_with_buffer(driverapi::Registers& regs, std::span<char> buffer);
