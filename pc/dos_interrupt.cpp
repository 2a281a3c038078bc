// INT 21h: the DOS functions that belong to the machine itself (vectors, time, exit). DOS's
// file and environment services are plain calls in pc::dos.

#include "pc/dos_interrupt.h"

#include "pc/bios.h"
#include "pc/machine_parts.h"
#include "pc/program.h"

namespace pc {

namespace {

void dos_handler(Registers& regs) {
    switch (regs.ah()) {
        // AH=25h set vector: AL vector, DS:DX handler
        case DOS_SET_VECTOR:
            set_vector(regs.al(), FarPtr{regs.ds, regs.dx});
            break;
        // AH=2Ch get time: -> CH hours, CL minutes, DH seconds, DL hundredths
        case DOS_GET_TIME: {
            TimeOfDay now = time_of_day();
            regs.set_ch(static_cast<uint8_t>(now.hours));
            regs.set_cl(static_cast<uint8_t>(now.minutes));
            regs.set_dh(static_cast<uint8_t>(now.seconds));
            regs.set_dl(static_cast<uint8_t>(now.hundredths));
            regs.set_al(0);
            break;
        }
        // AH=35h get vector: AL vector -> ES:BX handler
        case DOS_GET_VECTOR: {
            FarPtr handler = get_vector(regs.al());
            regs.es = handler.segment;
            regs.bx = handler.offset;
            break;
        }
        // AH=4Ch terminate: AL exit code; the program ends through its exit path
        case DOS_TERMINATE:
            exit_program(regs.al());
        // anything else: CF set, AX = invalid function
        default:
            regs.ax = DOS_INVALID_FUNCTION;
            regs.set_carry(true);
            return;
    }
    regs.set_carry(false);
}

}  // namespace

namespace boot {

DosHandler::DosHandler() : dos_(DOS_VECTOR, "DOS", dos_handler) {}

}  // namespace boot

FarPtr dos_get_vector(uint8_t vector) {
    Registers regs;
    regs.set_ah(DOS_GET_VECTOR);
    regs.set_al(vector);
    int86(DOS_VECTOR, regs);
    return {regs.es, regs.bx};
}

void dos_set_vector(uint8_t vector, FarPtr handler) {
    Registers regs;
    regs.set_ah(DOS_SET_VECTOR);
    regs.set_al(vector);
    regs.ds = handler.segment;
    regs.dx = handler.offset;
    int86(DOS_VECTOR, regs);
}

}  // namespace pc
