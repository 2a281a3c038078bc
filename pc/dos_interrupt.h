#pragma once
// INT 21h: the numbers of the DOS functions the machine answers itself, given in AH. DOS's file
// and environment services are plain calls in pc::dos.

#include <cstdint>

#include "driverapi/far_pointer.h"

namespace pc {

constexpr uint8_t DOS_SET_VECTOR = 0x25;  // AL vector, DS:DX handler
constexpr uint8_t DOS_GET_TIME = 0x2C;    // -> CH hours, CL minutes, DH seconds, DL hundredths
constexpr uint8_t DOS_GET_VECTOR = 0x35;  // AL vector -> ES:BX handler
constexpr uint8_t DOS_TERMINATE = 0x4C;   // AL exit code

// AX of DOS's "invalid function" error, with the carry flag set.
constexpr uint16_t DOS_INVALID_FUNCTION = 1;

// A program's own calls of the vector functions: INT 21h through int86, as a program on DOS
// makes them, so that whoever watches the interrupt sees them.
driverapi::FarPtr dos_get_vector(uint8_t vector);
void dos_set_vector(uint8_t vector, driverapi::FarPtr handler);

}  // namespace pc
