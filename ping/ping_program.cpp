/*
 * Sends numbered ICMP echo requests to one host and prints what comes back until ESC. ping_main
 * applies the settings, locates the driver, resolves the host, opens the session and enters
 * echo_loop, and each step needs the one before it. Each request carries the low 16 bits of the
 * clock in its identifier field, so the round trip is worked out from the reply alone, with no
 * table of requests sent. The functions share the global state record, which also lets the exit
 * procedure close the session.
 */
#include "ping/ping_program.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "driverapi/driver_interface.h"
#include "pc/bios.h"
#include "pc/keyboard.h"
#include "pc/memory.h"
#include "pc/program.h"
#include "pc/time_units.h"
#include "ping/checksum.h"
#include "ping/network_configuration.h"
#include "ping/output.h"
#include "ping/text_helpers.h"
#include "ping/timing.h"

namespace ping {

PingState state;

namespace {

constexpr size_t CHECKSUM_OFFSET = 2;
constexpr size_t IDENTIFIER_OFFSET = 4;
constexpr size_t SEQUENCE_OFFSET = 6;

// Eight presses of "+" double the period.
double period_ratio() {
    // The eighth root of 2, about 1.0905: one "+" takes 1000 ms to 1090.5, shown as 1091.
    return std::sqrt(std::sqrt(std::sqrt(2.0)));
}

uint16_t rounded_period(double milliseconds) {
    return static_cast<uint16_t>(std::lround(milliseconds));
}

// Neither this nor high_byte_first checks its range; the message must reach at least to at + 1.
uint16_t low_byte_first(std::span<const uint8_t> message, size_t at) {
    return static_cast<uint16_t>(message[at] | (message[at + 1] << 8));
}

uint16_t high_byte_first(std::span<const uint8_t> message, size_t at) {
    return static_cast<uint16_t>((message[at] << 8) | message[at + 1]);
}

void write_reply_line(uint16_t sequence, uint16_t stamp) {
    // Reply lines end in a bare carriage return, so the next one overwrites them. After a gap or a
    // duplicate the newline keeps the earlier line on the screen.
    if (sequence != state.expected_sequence) {
        write_text(NEWLINE);
    }
    // The cast makes the difference right across a wrap of the 16-bit count: stamp 0xFFFE and
    // clock 0x0003 give 5 ticks. A round trip of 65536 ticks or more would show too short.
    const uint16_t rtt_ticks = static_cast<uint16_t>((clock_ticks() & 0xFFFF) - stamp);
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "id=%5u rtt = %10.3f period = %5u\r", unsigned{sequence},
                  rtt_ticks / pc::ROUNDED_TICKS_PER_SECOND, unsigned{state.shown_period});
    write_text(address_to_padded_text(state.destination) + numbers);
    // Wraps from 65535 to 0, as next_sequence does.
    state.expected_sequence = static_cast<uint16_t>(sequence + 1);
}

void write_icmp_line(std::span<const uint8_t> message, IpAddress destination_address,
                     IpAddress local_address) {
    std::string line = "ICMP " + address_to_padded_text(destination_address) +
                       address_to_padded_text(local_address);
    line += ' ' + std::to_string(message[0]);
    line += ' ' + std::to_string(message[1]);
    line += ' ' + hex_word_text(low_byte_first(message, CHECKSUM_OFFSET));
    line += ' ' + std::to_string(high_byte_first(message, IDENTIFIER_OFFSET));
    line += ' ' + std::to_string(high_byte_first(message, SEQUENCE_OFFSET));
    line += ' ';
    write_line(line);
}

// Shows what waits on the session, with a short beep.
void receive_icmp_message() {
    pc::sound(BEEP_HZ);
    // Bytes past a short message read as 0, never as an earlier message's.
    state.reply_buffer.fill(0);
    uint16_t count = 0, extra1 = 0, extra2 = 0;
    // A receive that fails shows nothing: the buffer holds no message then.
    if (ipreceive(state.reply_buffer, REPLY_WAIT_S, count, extra1, extra2, state.icmp_session)) {
        // The whole buffer is passed, not count bytes, so the header fields can be read at their
        // fixed offsets even when the message is shorter than a header.
        show_icmp_message(state.reply_buffer, state.destination,
                          info_address(driverapi::driver_info::LOCAL_ADDRESS));
    }
    pc::delay_ms(BEEP_MS);
    pc::no_sound();
}

// One key as the loop reads it; an extended key (0 and its scan code) is one key.
std::optional<uint8_t> next_key() {
    // The second poll discards the scan code, which could otherwise equal a character's code and
    // count as that key. The 0 itself is returned, and change_period ignores it.
    auto key = pc::poll_key();
    if (key == 0) {
        pc::poll_key();
    }
    return key;
}

void echo_loop() {
    do {
        state.send_time = clock_ticks();
        send_echo_request(state.next_sequence, static_cast<uint16_t>(state.send_time),
                          state.data_size);
        state.deadline = deadline_after(state.shown_period);
        // The test comes last, so the driver is polled at least once per request. A key ends the
        // wait early, and the next request then goes out at once.
        do {
            poll_driver();
            if (ip_pending(state.icmp_session) > 0) {
                receive_icmp_message();
            }
        } while (!deadline_passed(state.deadline) && !pc::key_pressed());
        ++state.next_sequence;
        // Takes every waiting key, because one left over would cut the next wait short. The loop
        // ends when ESC is the last key taken.
        while (const auto key = next_key()) {
            state.last_key = *key;
            change_period(state.last_key);
        }
    } while (state.last_key != pc::KEY_ESC);
}

void end_echo_loop() {
    // Runs both after echo_loop and as the exit procedure; the flag, cleared first, keeps the
    // session from being closed twice.
    if (state.echo_loop_running) {
        state.echo_loop_running = false;
        write_line();
        ipclose(state.icmp_session);
    }
}

}  // namespace

void send_echo_request(uint16_t sequence, uint16_t stamp, uint16_t size) {
    if (size > ECHO_DATA_MAX) {
        size = ECHO_DATA_MAX;
    }
    const size_t length = ICMP_HEADER_SIZE + size;
    std::fill(state.echo_message.begin() + ICMP_HEADER_SIZE, state.echo_message.begin() + length,
              ECHO_FILL_BYTE);
    // The checksum covers whole 16-bit words, but the padding byte is not sent: size 21 sums 30
    // bytes and sends 29.
    if (size % 2 != 0) {
        state.echo_message[length] = 0;
    }
    state.echo_message[0] = ICMP_ECHO_REQUEST;
    state.echo_message[1] = 0;
    // The checksum field must be zero while the sum is taken.
    state.echo_message[CHECKSUM_OFFSET] = 0;
    state.echo_message[CHECKSUM_OFFSET + 1] = 0;
    // Low byte first, the order in which show_icmp_message reads the stamp back from the reply.
    state.echo_message[IDENTIFIER_OFFSET] = static_cast<uint8_t>(stamp & 0xFF);
    state.echo_message[IDENTIFIER_OFFSET + 1] = static_cast<uint8_t>(stamp >> 8);
    state.echo_message[SEQUENCE_OFFSET] = static_cast<uint8_t>(sequence >> 8);
    state.echo_message[SEQUENCE_OFFSET + 1] = static_cast<uint8_t>(sequence & 0xFF);
    const uint16_t checksum =
        internet_checksum(0, std::span<const uint8_t>(state.echo_message).first(length + size % 2));
    state.echo_message[CHECKSUM_OFFSET] = static_cast<uint8_t>(checksum & 0xFF);
    state.echo_message[CHECKSUM_OFFSET + 1] = static_cast<uint8_t>(checksum >> 8);
    if (!ipsend(std::span<const uint8_t>(state.echo_message).first(length), 0, sequence,
                state.icmp_session)) {
        write_line(TRANSMIT_ERROR);
    }
}

void show_icmp_message(std::span<const uint8_t> message, IpAddress destination_address,
                       IpAddress local_address) {
    // The message must hold at least the 8 header bytes, since nothing here checks its length.
    if (message[0] == ICMP_ECHO_REPLY) {
        write_reply_line(high_byte_first(message, SEQUENCE_OFFSET),
                         low_byte_first(message, IDENTIFIER_OFFSET));
    } else {
        write_icmp_line(message, destination_address, local_address);
    }
}

void change_period(uint8_t key) {
    // The limit is tested before the step, so the period can pass it once: 4757 goes to 5187,
    // where "+" stops. The unrounded period is kept, so rounding does not build up over many
    // presses; the echo loop waits by the rounded one.
    if (key == KEY_LONGER && state.period < PERIOD_LONGEST_MS) {
        state.period *= period_ratio();
        state.shown_period = rounded_period(state.period);
    } else if (key == KEY_SHORTER && state.period > PERIOD_SHORTEST_MS) {
        state.period /= period_ratio();
        state.shown_period = rounded_period(state.period);
    }
}

void ping_main(std::span<const std::string> parameters) {
    write_line(BANNER);
    if (parameters.empty()) {
        write_line(USAGE);
        return;
    }
    set_command_line(parameters);
    state.host_text = plain_parameter(1).substr(0, 255);
    // The built-in information block takes the settings first; once the driver is located they
    // go into its block too, so that they count for this run.
    pc::MemoryBlock builtin_driver_info(driverapi::driver_info::SIZE);
    install_builtin_driver_info(builtin_driver_info.address());
    apply_settings();
    if (!locate_driver()) {
        return;
    }
    apply_settings();

    // The run starts from the record's initial values, the host and the settings aside.
    const PingState initial;
    // Reset one by one, since assigning a whole fresh record would also lose the command line and
    // what locate_driver has set up.
    state.next_sequence = initial.next_sequence;
    state.data_size = initial.data_size;
    state.period = initial.period;
    state.shown_period = initial.shown_period;
    state.last_key = initial.last_key;
    // Cleared before the look-up, which leaves the address untouched when the name is not found.
    state.destination = initial.destination;
    resolve_host_port(state.host_text, state.destination, state.port);
    write_line(std::string(TRYING) + address_to_text(state.destination));
    state.expected_sequence = initial.expected_sequence;
    if (!ipopen(state.destination, driverapi::IP_PROTOCOL_ICMP, state.icmp_session)) {
        write_line(ICMP_SESSION_REFUSED);
        return;
    }
    // Set only once the session is open, because end_echo_loop closes the session whenever this is
    // true.
    state.echo_loop_running = true;
    pc::set_exit_procedure(end_echo_loop);
    echo_loop();
    end_echo_loop();
}

void reset_ping_state() {
    state = PingState{};
}

}  // namespace ping
