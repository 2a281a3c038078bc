#pragma once
// What both programs require of the resident TCP/IP driver: how it is found, its function codes,
// its error codes and TCP states, and the layout of the records it hands out.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace driverapi {

// The driver is a handler at one of these vectors carrying SIGNATURE at handler offset 3.
constexpr uint8_t FIRST_DRIVER_VECTOR = 0x60;
constexpr uint8_t LAST_DRIVER_VECTOR = 0x7F;
constexpr uint8_t DEFAULT_DRIVER_VECTOR = 0x61;
constexpr std::string_view SIGNATURE = "TCP_DRVR";
constexpr uint16_t SIGNATURE_OFFSET = 3;

// AX of a call: AH = function, AL = subfunction.
namespace function {
constexpr uint16_t INFORMATION = 0x00FF;    // -> AL 0, ES:DI DriverInfo
constexpr uint16_t POLL = 0x0200;           // lets the driver do pending work
constexpr uint16_t CRITICAL_FLAG = 0x0300;  // -> ES:DI flag byte
constexpr uint16_t TCP_OPEN = 0x1000;       // BX local port, CX remote port, DI:SI address, DX wait
constexpr uint16_t TCP_LISTEN = 0x1001;     // BX local port, DX wait -> BX handle
constexpr uint16_t TCP_CLOSE = 0x1101;      // BX handle, DX wait
constexpr uint16_t TCP_RECEIVE = 0x1201;    // BX, CX room, DX wait, ES:DI buffer -> AX stored
constexpr uint16_t TCP_RECEIVE_ALL = 0x1202;
constexpr uint16_t TCP_SEND = 0x1304;  // BX, CX count, DX wait, ES:DI data
constexpr uint16_t TCP_SEND_PUSH = 0x1306;
constexpr uint16_t TCP_STATUS = 0x1400;   // BX -> DH state, AX waiting, CX, ES:DI session record
constexpr uint16_t UDP_OPEN = 0x2000;     // BX local port, CX remote port, DI:SI -> BX handle
constexpr uint16_t UDP_CLOSE = 0x2100;    // BX
constexpr uint16_t UDP_RECEIVE = 0x2200;  // BX, CX size, DX wait ticks, ES:DI -> AX received
constexpr uint16_t UDP_SEND = 0x2300;     // BX, CX count, ES:DI, BP, SI
constexpr uint16_t UDP_STATUS = 0x2400;   // BX -> AX waiting, CX, ES:DI 10-byte block
constexpr uint16_t IP_OPEN = 0x3000;      // BX protocol, DI:SI address -> BX handle
constexpr uint16_t IP_CLOSE = 0x3100;
constexpr uint16_t IP_RECEIVE = 0x3200;
constexpr uint16_t IP_SEND = 0x3300;
constexpr uint16_t IP_STATUS = 0x3400;

// The function number a call's AX carries in AH; AL is the subfunction.
constexpr uint8_t number_of(uint16_t ax) {
    return static_cast<uint8_t>(ax >> 8);
}
constexpr uint8_t subfunction_of(uint16_t ax) {
    return static_cast<uint8_t>(ax & 0xFF);
}
}  // namespace function

// Codes returned in DL, and by the server's access layer, which adds 10 to 12 of its own.
enum class ErrorCode : uint16_t {
    NoError = 0,
    BadCall = 1,
    Critical = 2,
    NoHandles = 3,
    BadHandle = 4,
    Timeout = 5,
    BadSession = 6,
    NotAttached = 7,
    AlreadyAttached = 8,
    BufferOverflow = 9,
    BufferSizeError = 10,      // an empty or too long buffer
    DriverNotLoaded = 11,      // no signature at any driver vector
    BadConnectionNumber = 12,  // a connection number outside 0..7
};

// The name messages print; a value outside the set is "TCP_UnknownError".
constexpr std::string_view to_string(ErrorCode code) {
    switch (code) {
        case ErrorCode::NoError:
            return "TCP_NoError";
        case ErrorCode::BadCall:
            return "TCP_BadCall";
        case ErrorCode::Critical:
            return "TCP_Critical";
        case ErrorCode::NoHandles:
            return "TCP_NoHandles";
        case ErrorCode::BadHandle:
            return "TCP_BadHandle";
        case ErrorCode::Timeout:
            return "TCP_Timeout";
        case ErrorCode::BadSession:
            return "TCP_BadSession";
        case ErrorCode::NotAttached:
            return "TCP_NotAttached";
        case ErrorCode::AlreadyAttached:
            return "TCP_AlreadyAttached";
        case ErrorCode::BufferOverflow:
            return "TCP_BufferOverflow";
        case ErrorCode::BufferSizeError:
            return "TCP_BufferSizeError";
        case ErrorCode::DriverNotLoaded:
            return "TCP_DriverNotLoaded";
        case ErrorCode::BadConnectionNumber:
            return "TCP_BadConnectionNumber";
    }
    return "TCP_UnknownError";
}

// The code as the access layer's operations return it.
constexpr uint16_t error_value(ErrorCode code) {
    return static_cast<uint16_t>(code);
}
// The code as the driver returns it in DL.
constexpr uint8_t dl_code(ErrorCode code) {
    return static_cast<uint8_t>(code);
}

// TCP state in DH of a status call.
enum class TcpState : uint8_t {
    Listening = 1,    // passive open waiting for a client
    Opening = 2,      // active open in progress
    Established = 4,  // connected; bytes may wait
    Closing = 5,      // our side closed, not yet released
    Ended = 7,        // the peer has closed and no byte is left to read
};

constexpr uint8_t IP_PROTOCOL_ICMP = 1;

// The information block: the fields both programs read, at these offsets.
namespace driver_info {
constexpr size_t LOCAL_ADDRESS = 0;
constexpr size_t NETMASK = 4;
constexpr size_t GATEWAY = 8;
constexpr size_t NAME_SERVER = 12;
constexpr size_t TIME_SERVER = 16;
// Three 16-bit words the block keeps for the driver: the programs neither read nor change them.
constexpr size_t RESERVED_WORDS = 20;
constexpr size_t RESERVED_WORD_COUNT = 3;
constexpr size_t reserved_word(size_t n) {
    return RESERVED_WORDS + 2 * n;
}
constexpr size_t MSS = 26;
constexpr size_t RWIN = 28;
constexpr size_t FLAGS = 30;
constexpr size_t DOMAIN_LIST = 32;  // length byte, then up to 255 characters
constexpr size_t DOMAIN_LIST_MAX = 255;
constexpr size_t SIZE = 288;
static_assert(reserved_word(RESERVED_WORD_COUNT) == MSS);
static_assert(DOMAIN_LIST + 1 + DOMAIN_LIST_MAX == SIZE);
}  // namespace driver_info

// A TCP session record returned by the status call.
namespace session_record {
constexpr size_t PEER_ADDRESS = 6;  // 32-bit, first octet lowest
constexpr size_t PEER_PORT = 10;    // 16-bit, high byte first
constexpr size_t SIZE = 16;
static_assert(PEER_PORT + 2 <= SIZE);
}  // namespace session_record

// The block of a UDP or raw IP status call.
constexpr size_t DATAGRAM_STATUS_SIZE = 10;
// The most one send or receive call moves.
constexpr size_t MAX_TRANSFER = 4096;

}  // namespace driverapi
