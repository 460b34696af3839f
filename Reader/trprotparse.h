#pragma once

// The protocol parser core: knows the dosimeter's dump formats and nothing of the platform's
// objects. It reports every result through a table of callbacks and answers either nullptr
// (success) or an error text that stays valid until the next call into the core.
//
// The core works in fixed buffers that exist once per process: the line table, the protocol
// buffer and the error buffer. Callers serialise their use (TRProtocolParser holds one lock for
// each entry point).

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kParserMaxLines = 2485;
inline constexpr std::size_t kParserLineSize = 123;  // 122 characters and a terminating zero
inline constexpr std::size_t kParserMaxLineLength = kParserLineSize - 1;
inline constexpr std::size_t kParserProtocolSize = 65536;
inline constexpr std::size_t kParserErrorSize = 256;

// Kinds of implausible values. Bad data is logged, never an error.
enum BD_E : int {
    BD_SERIAL = 1,         // serial number outside 6240..150000
    BD_TIME = 2,           // time stamp with an impossible time; replaced by 01:23:44
    BD_DATE = 3,           // time stamp with an impossible date; replaced by 1986-04-26
    BD_TUBE = 4,           // unknown tube letter in the version line
    BD_POWER = 5,          // unknown power-supply letter in the version line
    BD_FEATURES = 6,       // features text of one character
    BD_FEATURE_BYTE1 = 7,  // old firmware: byte 0x26 neither on nor off
    BD_FEATURE_BYTE2 = 8,  // old firmware: byte 0x27 neither on nor off
};

// The 23 operations through which the core reports, in their fixed order. `context` is handed
// to each of them. A null entry is skipped.
struct parser_callbacks {
    void* context = nullptr;
    void (*cb_sw_version)(void* context, const char* banner) = nullptr;
    void (*cb_bad_data)(void* context, BD_E kind, std::uint8_t sanitized) = nullptr;
    void (*cb_version_line)(void* context, const char* line) = nullptr;
    void (*cb_fw_version)(void* context, const char* text) = nullptr;
    void (*cb_fw_tube)(void* context, const char* text) = nullptr;
    void (*cb_type)(void* context, const char* text) = nullptr;
    void (*cb_features)(void* context, const char* text) = nullptr;
    void (*cb_serial_number)(void* context, const char* text) = nullptr;
    void (*cb_date)(void* context, const char* text) = nullptr;
    void (*cb_time)(void* context, const char* text) = nullptr;
    void (*cb_hw_info)(void* context, const char* text) = nullptr;
    void (*cb_statc)(void* context, const char* text) = nullptr;
    void (*cb_cal_tube)(void* context, const char* tube) = nullptr;
    void (*cb_valid_bytes)(void* context, std::uint16_t bytes) = nullptr;
    void (*cb_overflow)(void* context) = nullptr;
    void (*cb_dose_alarm)(void* context) = nullptr;
    void (*cb_dose_rate_alarm)(void* context) = nullptr;
    void (*cb_truncated_interval)(void* context, std::uint32_t seconds) = nullptr;
    void (*cb_new_interval)(void* context, std::uint32_t seconds) = nullptr;
    void (*cb_new_time)(void* context, std::int64_t unixSeconds) = nullptr;
    void (*cb_new_cds)(void* context, std::uint8_t set) = nullptr;
    void (*cb_pulses)(void* context, std::uint64_t pulses, std::uint32_t seconds) = nullptr;
    // Dose rate in µSv/h, or -1 when none can be computed; always right after cb_pulses.
    void (*cb_dose_rate)(void* context, float microSievertPerHour) = nullptr;
};

// One line naming the module, its revision and date.
extern const char* const parser_revision_banner;

// Reads a version line, cutting `line` into words in place. `fw_version` receives the firmware
// version (single precision widened to double) as soon as it is read; `protocol_length` only a
// valid length. Either may be null.
const char* parse_v(const parser_callbacks* cb, char* line, double* fw_version,
                    std::uint16_t* protocol_length);

// Walks the dump held in the first `line_count` slots of the line table.
const char* parse_dump(const parser_callbacks* cb, std::uint16_t line_count);

// Stores the serial number after a plausibility check (bad data 1 outside 6240..150000).
void check_serial(const parser_callbacks* cb, const char* serial);

// Reads `count` (5 or 6) BCD time bytes at *position, advances it and reports the instant.
// The caller guarantees that `count` bytes are readable.
void decode_bcd_time(const parser_callbacks* cb, unsigned count, const std::uint8_t** position);

// Little-endian hexadecimal field: pairs of digits, least significant byte first. n = 0 takes
// the whole text; an odd or zero count gives 0. Reads at most n characters and never past the
// terminating zero; missing characters count as absent.
std::uint32_t hex_field(const char* text, unsigned n);

// Formats into the error buffer (cut to 255 characters) and answers it.
const char* parser_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Line table access. Stores at most 122 characters of `text`; false when `index` is outside the
// table. The slot is zero-terminated.
bool parser_store_line(std::uint16_t index, const char* text, std::size_t length);
// The same for a text that holds no zero byte, as the line splitter has already checked.
bool parser_store_text(std::uint16_t index, const char* text, std::size_t length);
// The stored line, or an empty text when `index` is outside the table.
const char* parser_line(std::uint16_t index);
