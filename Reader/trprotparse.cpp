/*
 * Turns a text dump of the device, stored line by line into fixed global slots, into callback
 * calls. The caller fills the slots with parser_store_line or parser_store_text, then runs
 * parse_dump, which walks the version line, the optional hardware and status lines, the
 * calibration block and the protocol block, in that order. Protocol lines are decoded into
 * g_protocol, which decode_protocol then reads as events. A Walk carries the line count, cursor,
 * firmware version and calibration from block to block, and the version selects each block's
 * format. Formatted errors share g_error and stay valid only until the next parser_error call.
 */
#include "trprotparse.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

// Handed to cb_sw_version at the start of each parse_dump.
const char* const parser_revision_banner = "trprotparse.cpp revision 1.27 of 2021/01/10 12:30:45";

namespace {

// --- Working buffers ---------------------------------------------------------------------------

char g_lines[kParserMaxLines][kParserLineSize];
// Each slot's length as stored, so that no reader measures it again.
std::uint8_t g_line_lengths[kParserMaxLines];
// Protocol bytes decoded from the dump's hexadecimal lines, indexed by their offset within the
// protocol; every write and read is checked against kParserProtocolSize.
std::uint8_t g_protocol[kParserProtocolSize];
// Target of parser_error; each formatted error overwrites the one before.
char g_error[kParserErrorSize];

// A stored line; slots beyond the table read as empty.
std::string_view line_at(std::uint16_t index) {
    // An index past the table yields an empty view instead of reading outside g_lines.
    if (index >= kParserMaxLines) return {};
    return {g_lines[index], g_line_lengths[index]};
}

// --- Callback helpers --------------------------------------------------------------------------

template <typename Fn, typename... Args>
void call(const parser_callbacks* cb, Fn parser_callbacks::*member, Args... args) {
    // Skips the call when there is no callback table or the member is null, so every callback is
    // optional and the parser runs the same with none at all.
    if (cb && cb->*member) (cb->*member)(cb->context, args...);
}

// Reports a doubtful field; parsing goes on after it, unlike the error returns.
void bad_data(const parser_callbacks* cb, BD_E kind, std::uint8_t sanitized) {
    call(cb, &parser_callbacks::cb_bad_data, kind, sanitized);
}

// --- Number reading ----------------------------------------------------------------------------

// Digit values by character; 0xFF for a character that is no hexadecimal digit.
struct HexDigits {
    // Indexed by the character's byte value, so every char, including high ones cast to uint8_t,
    // has an entry.
    std::uint8_t value[256];
    constexpr HexDigits() : value() {
        // Every entry starts at 0xFF, so only the 22 digit characters get values: 'b' and 'B' read
        // 11, 'g' reads 0xFF. An OR of entries stays below 16 exactly when every character was a
        // digit, which read_dumpline6 relies on.
        for (int c = 0; c < 256; ++c) value[c] = 0xFF;
        for (int c = 0; c < 10; ++c) value['0' + c] = std::uint8_t(c);
        for (int c = 0; c < 6; ++c) value['a' + c] = value['A' + c] = std::uint8_t(10 + c);
    }
};
// A constexpr object, so the table is filled at compile time rather than at start-up.
constexpr HexDigits kHexDigits;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only meaningful for a character that passed is_hex_digit; every caller checks that first.
unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    return unsigned(c - 'A' + 10);
}

// The six characters the C library's isspace accepts in the "C" locale, with no dependence on the
// process locale.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A hexadecimal number read the ordinary way (most significant digit first), with the C
// library's conventions for white space, sign, "0x" prefix and saturation, but bounded by the
// text's length.
std::uint64_t read_hex(std::string_view text) {
    // Example: "  -0x1F" skips two blanks, takes the minus, skips "0x", reads 0x1F = 31 and
    // returns 2^64 - 31. Reading stops at the first non-digit, so "3C0 rest" gives 0x3C0.
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The prefix is skipped only when a digit follows it, so "0x" alone reads its '0' and yields
    // 0, and "0xg" yields 0 too.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        is_hex_digit(text[i + 2]))
        i += 2;
    std::uint64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && is_hex_digit(text[i]); ++i) {
        // Checked before the shift: a value above max >> 4 would lose its top digit, so a
        // seventeenth significant digit marks saturation and the result becomes the maximum,
        // whatever the sign.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) saturated = true;
        value = (value << 4) | hex_value(text[i]);
    }
    if (saturated) return std::numeric_limits<std::uint64_t>::max();
    // A minus sign negates modulo 2^64, as strtoull does: "-1" gives the largest value.
    return negative ? std::uint64_t(0) - value : value;
}

// Little-endian pairs of hexadecimal digits; see hex_field.
std::uint32_t hex_field_of(std::string_view text, unsigned n) {
    // An n of zero means the whole text, capped to 32 bits of length.
    if (n == 0) n = unsigned(text.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : text.size());
    // An odd or zero digit count yields 0; so does an empty text with n of zero.
    if (n == 0 || n % 2 != 0) return 0;
    std::uint32_t result = 0;
    // At most four pairs fit in the 32-bit result; later pairs are dropped. Example: "3412" with n
    // 4 gives 0x34 | 0x12 << 8 = 0x1234.
    for (unsigned pair = 0; pair < n / 2 && pair < 4; ++pair) {
        std::size_t at = std::size_t(pair) * 2;
        unsigned value = 0;
        // A pair that is not two digits gives its leading digits; a missing character ends it.
        for (std::size_t k = at; k < at + 2 && k < text.size() && is_hex_digit(text[k]); ++k)
            value = value * 16 + hex_value(text[k]);
        // Pair k lands in byte k, so the first pair is the least significant byte; a pair past the
        // text's end adds 0.
        result |= std::uint32_t(value) << (8 * pair);
    }
    return result;
}

// The part of `line` from `offset` on (empty past its end).
std::string_view tail(std::string_view line, std::size_t offset) {
    // substr would throw for an offset past the end; this returns empty instead, so a short CDI
    // line decodes its missing fields as 0.
    return offset < line.size() ? line.substr(offset) : std::string_view{};
}

// The longest start of `word` that reads as a decimal floating-point number, converted in single
// precision the way the device's own tools did, independent of the process locale.
struct FloatPrefix {
    float value = 0;
    // Characters taken; 0 means the word does not start with a number, and the value is then 0.
    std::size_t length = 0;
};

FloatPrefix read_float_prefix(std::string_view word) {
    std::size_t i = 0;
    // At most one sign; it counts toward the length.
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    std::size_t intDigits = 0, fracDigits = 0;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i, ++intDigits;
    if (i < word.size() && word[i] == '.') {
        std::size_t j = i + 1;
        while (j < word.size() && word[j] >= '0' && word[j] <= '9') ++j, ++fracDigits;
        // A point joins the number only when a digit stands on either side, so "5." takes the
        // point and "." alone is no number.
        if (intDigits + fracDigits > 0) i = j;
    }
    // A bare sign or an empty word: length 0.
    if (intDigits + fracDigits == 0) return {};
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < word.size() && (word[j] == '+' || word[j] == '-')) ++j;
        std::size_t expDigits = 0;
        while (j < word.size() && word[j] >= '0' && word[j] <= '9') ++j, ++expDigits;
        // An exponent without digits, as in "2e" or "2e+", is left out of the number.
        if (expDigits > 0) i = j;
    }
    std::string_view number = word.substr(0, i);
    bool negative = number[0] == '-';
    // The sign is removed here and applied at the end because std::from_chars accepts no leading
    // '+'.
    std::string_view digits = (number[0] == '+' || number[0] == '-') ? number.substr(1) : number;
    FloatPrefix result;
    result.length = i;
    // from_chars uses the "C" conventions whatever the locale, so a comma locale cannot change the
    // result.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result.value);
    (void)end;
    // On an out-of-range result from_chars leaves the float unwritten, so the direction is found
    // from a double parse of the same digits.
    if (ec == std::errc::result_out_of_range) {
        // Too large saturates to infinity, too small goes to zero, as the C library does.
        double wide = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), wide);
        // Example: "1e50" gives infinity and "1e-50" gives 0.
        result.value = wide > 1 ? std::numeric_limits<float>::infinity() : 0.0f;
    }
    if (negative) result.value = -result.value;
    return result;
}

// --- Words -------------------------------------------------------------------------------------

template <std::size_t N>
struct Words {
    // Views into the split line; they live only as long as the text they came from.
    std::array<std::string_view, N> word{};
    std::size_t count = 0;
    bool has(std::size_t i) const { return i < count; }
    // An index past count reads as an empty word, so comparisons such as words[2] != "x" need no
    // bounds check first.
    std::string_view operator[](std::size_t i) const { return i < count ? word[i] : ""; }
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Cuts at blanks and tabs, skipping empty words; the rest of the line after N words is not read.
template <std::size_t N>
Words<N> split_words(std::string_view line) {
    Words<N> words;
    std::size_t i = 0;
    // Stops after N words, so a caller that must detect an extra word asks for one more than it
    // accepts, as parse_cdh's Words<6> does for at most five values.
    while (words.count < N) {
        while (i < line.size() && is_blank(line[i])) ++i;
        // Only blanks and tabs separate; any other character, even a carriage return, belongs to a
        // word.
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        words.word[words.count++] = line.substr(start, i - start);
    }
    return words;
}

// --- Texts -------------------------------------------------------------------------------------

constexpr const char* kNA = "N/A";
// Name given when a code or letter matches none of the known ones.
constexpr const char* kUnknown = "unknown";
// Returned whenever a needed line lies beyond the stored lines.
constexpr const char* kEndOfDump = "end of dump reached";

// A zero-terminated copy of a bounded text for a callback.
struct CText {
    // Room for the limit's characters plus the terminator: the default limit is one less than the
    // array size.
    char text[kParserLineSize + 16];
    explicit CText(std::string_view s, std::size_t limit = kParserLineSize + 15) {
        // Longer input is cut at the limit rather than refused.
        std::size_t n = s.size() < limit ? s.size() : limit;
        std::memcpy(text, s.data(), n);
        text[n] = '\0';
    }
    operator const char*() const { return text; }
};

// --- Calibration -------------------------------------------------------------------------------

struct Segment {
    std::uint32_t rate_bound;  // 0: last segment, no bound
    // Within a segment the dose rate is (base + (rate - previous bound) * slope) * rate / 655360;
    // see segment_dose_rate.
    float slope;
    std::uint16_t base;
};

// Built-in curves for firmware without a calibration block; each ends with a zero-bound segment,
// and a one-segment table with slope 0 is a constant factor.
constexpr Segment kS1[] = {{0, 0.0f, 5696}};
constexpr Segment kS2[] = {{0, 0.0f, 5360}};
constexpr Segment kS3[] = {{0, 0.0f, 6403}};
constexpr Segment kS4[] = {{20, 46.0f, 3377},
                           {200, 6.0f, 4298},
                           {2000, 0.8f, 5345},
                           {20000, 1.0f / 7.0f, 6830},
                           {0, 1.0f / 21.0f, 9457}};
constexpr Segment kS5[] = {
    {396, 4.0f, 4311}, {1385, 1.0f, 5797}, {4910, 0.25f, 6771}, {0, 1.0f / 22.0f, 7645}};
constexpr Segment kS6[] = {{118, 0.0f, 4442},
                           {415, 3.0f, 4442},
                           {1418, 1.0f, 5340},
                           {4815, 1.0f / 3.0f, 6363},
                           {0, 0.1f, 7541}};

// Applies to firmware up to version_bound; parse_calibration takes the first row whose bound
// reaches the firmware version.
struct BuiltinRow {
    float version_bound;
    const char* tube;
    const Segment* segments;
    std::size_t segment_count;
};

// Takes the segment count from the array's size, so a row's table and count cannot disagree.
template <std::size_t N>
constexpr BuiltinRow row(float bound, const char* tube, const Segment (&segments)[N]) {
    return {bound, tube, segments, N};
}

constexpr BuiltinRow kBuiltin[] = {
    row(2.235f, "LND 712", kS1), row(4.095f, "LND 712", kS2), row(5.295f, "LND 712", kS3),
    row(5.335f, "LND 712", kS4), row(5.375f, "ZP 1401", kS5), row(6.999f, "LND 712", kS6),
};

// One piece of a stored calibration curve, used for rates up to rate_bound; the other fields feed
// the fixed-point formula in cdi_dose_rate.
struct Cdi {
    std::uint32_t rate_bound = 0;
    std::uint16_t numerator_factor = 0;
    std::uint16_t denominator_base = 0;
    std::uint16_t denominator_slope = 0;
    // Chooses a right shift of 16 instead of 8 for the slope product.
    bool shift = false;
};

struct CdiTable {
    // The first count entries are in use, never more than eight.
    std::array<Cdi, 8> cdi{};
    std::uint8_t count = 0;
};

// When builtin is set, row's segment curve applies; otherwise table[0], or table[1] after a switch
// event, with scale and adjust entering the rate and dose.
struct Calibration {
    bool builtin = true;
    const BuiltinRow* row = &kBuiltin[0];
    CdiTable table[2];
    // Factor applied to pulses before dividing by the interval length: 64 for older firmware, 512
    // from version 6.9 on.
    unsigned scale = 64;
    std::int8_t adjust = 0;
};

// Maps the tube code of a calibration header to a name; any other code gives kUnknown.
const char* tube_of_code(std::uint64_t code) {
    if (code == 0xB0) return "LND 712";
    if (code == 0xB8) return "ZP 1401";
    if (code == 0x62) return "N205";
    return kUnknown;
}

// --- Dump walk state ---------------------------------------------------------------------------

struct Walk {
    const parser_callbacks* cb = nullptr;
    std::uint16_t count = 0;  // stored lines
    // Index of the next line to read; each block parser moves it past what it consumed.
    std::uint16_t cursor = 0;
    // Firmware version from parse_v; every block parser compares it against its own thresholds.
    double fw = 0;
    // Protocol bytes to decode, set by parse_v and, for dumps read by read_dumpline5, replaced
    // there.
    std::uint16_t protocol_length = 0;
    Calibration cal;

    // Lines at count or beyond read as empty; find returns count for "not found", so
    // exists(find(...) + 1) fails for a missing marker.
    bool exists(std::uint32_t index) const { return index < count; }
    std::string_view line(std::uint32_t index) const {
        return exists(index) ? line_at(std::uint16_t(index)) : std::string_view{};
    }
    // First line from `from` that equals `a` or `b`, or `count` when none does.
    std::uint32_t find(std::uint32_t from, std::string_view a,
                       std::string_view b = std::string_view{}) const {
        for (std::uint32_t i = from; i < count; ++i) {
            std::string_view l = line_at(std::uint16_t(i));
            // b is compared only when given, so the empty default never matches an empty line.
            if (l == a || (!b.empty() && l == b)) return i;
        }
        return count;
    }
};

// --- Calibration block -------------------------------------------------------------------------

const char* parse_cdm(const Walk& w, std::string_view line) {
    // Checks the optional signature line of the calibration block.
    Words<3> words = split_words<3>(line);
    if (words[0] != "TAVON-RELIK") return "parse_cdm: m0 corrupt";
    if (words[1] != "SoftCal") return "parse_cdm: m1 corrupt";
    // Only from version 6.9 on must a validity word follow; "ungueltig" gets its own error, any
    // other or missing word the generic one.
    if (w.fw >= 6.9) {
        if (words.has(2) && words[2] == "ungueltig") return "parse_cdm: SoftCal data invalid";
        if (words[2] != "gueltig") return "parse_cdm: m2 corrupt";
    }
    return nullptr;
}

// Formats into g_error, so the text is valid until the next parser_error; the word is cut to fit a
// CText.
const char* additional_crap(const char* stage, int index, std::string_view word) {
    return parser_error("%s: output contains additional crap in V%d: \"%s\"", stage, index,
                        static_cast<const char*>(CText(word)));
}

// Reads the first calibration header into table 1's count, flags, scale and adjust value.
struct Header {
    // Count and flags as bytes, taken from the header's version-dependent fields.
    std::uint8_t count = 0;
    std::uint8_t flags = 0;
    // Filled only for versions from 6.0205 up to 6.0615; read_cdis puts it in place of an all-ones
    // end mark.
    std::uint32_t substitute_bound = 0;
    // Stays kUnknown for versions whose header carries no tube code.
    const char* tube = kUnknown;
};

// The firmware version selects one of five layouts; in each, a missing value and a value beyond
// the expected ones are both errors.
const char* parse_cdh(Walk& w, std::string_view line, Header& h) {
    Words<6> v = split_words<6>(line);
    const double fw = w.fw;
    if (v[0].size() != 2) return "parse_cdh: V0 corrupt";
    if (fw < 6.0205) {
        if (v[1].size() != 4) return "parse_cdh: V1/4 corrupt";
    } else if (v[1].size() != 2) {
        return "parse_cdh: V1/2 corrupt";
    }
    std::uint64_t count = 0, flags = 0;
    Calibration& cal = w.cal;
    // Reset first because only the two newest layouts set scale or adjust.
    cal.scale = 64;
    cal.adjust = 0;
    if (fw < 6.0205) {
        if (v.has(2)) return additional_crap("parse_cdh", 2, v[2]);
        count = 8;
        // Below 6.0205 the count is fixed at eight and the flags are the upper byte of V1: "A500"
        // gives 0xA5.
        flags = read_hex(v[1]) >> 8;
    } else if (fw < 6.0615) {
        if (!v.has(2)) return "parse_cdh: V2 corrupt";
        if (v.has(3)) return additional_crap("parse_cdh", 3, v[3]);
        count = read_hex(v[0]);
        flags = read_hex(v[1]);
        // Read as little-endian pairs, unlike the other values: "3412" gives 0x1234.
        h.substitute_bound = hex_field_of(v[2], 0);
    } else if (fw < 6.0805) {
        if (v.has(2)) return additional_crap("parse_cdh", 2, v[2]);
        count = read_hex(v[0]);
        flags = read_hex(v[1]);
    } else if (fw < 6.9) {
        if (!v.has(2)) return "parse_cdh: V2 corrupt";
        if (v.has(3)) return additional_crap("parse_cdh", 3, v[3]);
        if (v[2].size() != 4) return "parse_cdh: V2 corrupt";
        // From 6.0805 on, the first value is the tube code.
        h.tube = tube_of_code(read_hex(v[0]));
        count = read_hex(v[1]);
        flags = read_hex(v[2]);
    } else {
        if (!v.has(2)) return "parse_cdh: V2 corrupt";
        if (!v.has(3)) return "parse_cdh: V3 corrupt";
        if (fw < 7.0005) {
            if (v.has(4)) return additional_crap("parse_cdh", 4, v[4]);
        } else {
            if (!v.has(4)) return "parse_cdh: V4 corrupt";
            if (v.has(5)) return additional_crap("parse_cdh", 5, v[5]);
            // The adjust byte is sign and magnitude; 0x80 ("minus zero") marks a corrupt value.
            std::uint16_t adjust = std::uint16_t(read_hex(v[4]));
            if (adjust == 0x80 || adjust > 0xFF)
                return parser_error("parse_cdh: adjust value corrupt: \"%s\"",
                                    static_cast<const char*>(CText(v[4])));
            // Example: 0x05 gives +5 and 0x85 gives -5; cdi_dose_rate then scales each dose by 1 +
            // adjust / 64.
            cal.adjust = std::int8_t(adjust < 0x80 ? int(adjust) : -int(adjust & 0x7F));
        }
        h.tube = tube_of_code(read_hex(v[0]));
        count = read_hex(v[2]);
        flags = read_hex(v[3]);
        // From 6.9 on, pulses are scaled by 512 instead of 64 before the rate is computed.
        cal.scale = 512;
    }
    h.count = std::uint8_t(count);
    h.flags = std::uint8_t(flags);
    // A table holds eight CDIs at most.
    if (h.count >= 9) return parser_error("parse_cdh: can't deal with %d CDIs", int(h.count));
    return nullptr;
}

// Reads up to `count` CDI lines from the cursor into `table`.
const char* read_cdis(Walk& w, CdiTable& table, std::uint8_t count, std::uint8_t flags, bool wide,
                      bool end_marks, std::uint32_t substitute_bound) {
    // The count is clamped to the table's eight entries, and may shrink again when an end mark is
    // met.
    table.count = count < table.cdi.size() ? count : std::uint8_t(table.cdi.size());
    for (unsigned n = 0; n < table.count; ++n) {
        if (!w.exists(w.cursor)) return kEndOfDump;
        std::string_view line = w.line(w.cursor);
        Cdi& cdi = table.cdi[n];
        // Wide lines have an 8-digit rate bound and so 20 digits, narrow ones 16; every field is
        // little-endian digit pairs, so a narrow line starting "1400" has rate_bound 0x14 = 20.
        if (wide) {
            cdi.rate_bound = hex_field_of(line.substr(0, 8), 8);
            // tail keeps a short line from throwing; its missing fields read as 0.
            cdi.denominator_slope = std::uint16_t(hex_field_of(tail(line, 8).substr(0, 4), 4));
            cdi.denominator_base = std::uint16_t(hex_field_of(tail(line, 12).substr(0, 4), 4));
            cdi.numerator_factor = std::uint16_t(hex_field_of(tail(line, 16).substr(0, 4), 4));
        } else {
            cdi.rate_bound = hex_field_of(line.substr(0, 4), 4);
            cdi.denominator_slope = std::uint16_t(hex_field_of(tail(line, 4).substr(0, 4), 4));
            cdi.denominator_base = std::uint16_t(hex_field_of(tail(line, 8).substr(0, 4), 4));
            cdi.numerator_factor = std::uint16_t(hex_field_of(tail(line, 12).substr(0, 4), 4));
        }
        // Bit n of the flags byte belongs to the n-th CDI.
        cdi.shift = ((flags >> n) & 1) != 0;
        ++w.cursor;
        if (end_marks) {
            // Before 6.0205 a zero bound ends the table; it becomes all ones so the last CDI
            // covers every rate up to 2^32 - 1.
            if (w.fw < 6.0205 && cdi.rate_bound == 0) {
                cdi.rate_bound = 0xFFFFFFFFu;
                table.count = std::uint8_t(n + 1);
                break;
            }
            // From 6.0205 up to 6.0615 an all-ones bound ends the table and takes the header's
            // substitute bound.
            if (w.fw >= 6.0205 && w.fw < 6.0615 && cdi.rate_bound == 0xFFFFFFFFu) {
                cdi.rate_bound = substitute_bound;
                table.count = std::uint8_t(n + 1);
                break;
            }
        }
    }
    return nullptr;
}

// The second CDI table, read after version 7.08, which a protocol event can switch to; its lines
// are always wide and carry no end marks.
const char* parse_cdh1(Walk& w) {
    if (!w.exists(w.cursor)) return kEndOfDump;
    Words<6> v = split_words<6>(w.line(w.cursor));
    for (int i = 0; i < 5; ++i)
        if (v[std::size_t(i)].size() != 2) return parser_error("parse_cdh1: V%d corrupt", i);
    if (v.has(5)) return additional_crap("parse_cdh1", 5, v[5]);
    std::uint8_t count = std::uint8_t(read_hex(v[2]));
    if (count >= 9) return parser_error("parse_cdh1: can't deal with %d CDIs", int(count));
    std::uint8_t flags = std::uint8_t(read_hex(v[3]));
    ++w.cursor;
    return read_cdis(w, w.cal.table[1], count, flags, true, false, 0);
}

const char* parse_calibration(Walk& w) {
    // Up to 6.0115 no calibration block is read and the cursor stays put; the first row whose
    // bound reaches the version applies, the last if none does. Example: version 5.3 passes 2.235,
    // 4.095 and 5.295 and takes the row bounded by 5.335, with kS4.
    if (w.fw <= 6.0115) {
        const BuiltinRow* chosen = &kBuiltin[std::size(kBuiltin) - 1];
        for (const BuiltinRow& r : kBuiltin) {
            if (double(r.version_bound) >= w.fw) {
                chosen = &r;
                break;
            }
        }
        w.cal.builtin = true;
        w.cal.row = chosen;
        w.cal.scale = 64;
        w.cal.adjust = 0;
        call(w.cb, &parser_callbacks::cb_cal_tube, chosen->tube);
        return nullptr;
    }
    // The block starts at the next "c" line from the cursor; a missing one fails through exists
    // below.
    std::uint32_t marker = w.find(w.cursor, "c");
    if (!w.exists(marker + 1)) return kEndOfDump;
    std::uint32_t header = marker + 1;
    std::string_view first = w.line(header);
    // Any line starting with the signature is taken as the optional signature line, and the header
    // follows it.
    if (first.substr(0, 11) == "TAVON-RELIK") {
        if (const char* error = parse_cdm(w, first)) return error;
        header = marker + 2;
        if (!w.exists(header)) return kEndOfDump;
    }
    // The CDI lines follow the header directly.
    w.cursor = std::uint16_t(header + 1);
    Header h;
    if (const char* error = parse_cdh(w, w.line(header), h)) return error;
    w.cal.builtin = false;
    call(w.cb, &parser_callbacks::cb_cal_tube, h.tube);
    // From 6.0205 on, the CDI lines are wide.
    bool wide = w.fw >= 6.0205;
    if (const char* error =
            read_cdis(w, w.cal.table[0], h.count, h.flags, wide, true, h.substitute_bound))
        return error;
    if (w.fw > 7.08) return parse_cdh1(w);
    return nullptr;
}

// --- Protocol dump lines -----------------------------------------------------------------------

const char* read_dumpline6(Walk& w) {
    // Reads whole 32-byte lines until protocol_length is covered: 100 bytes take four lines and
    // store 128, the last 28 unread by decode_protocol.
    std::uint32_t read = 0;
    while (read < w.protocol_length) {
        if (!w.exists(w.cursor)) return kEndOfDump;
        std::string_view line = w.line(w.cursor);
        // Exactly 66 characters: 32 data bytes and a checksum byte, two digits each.
        if (line.size() != 66)
            return parser_error("parse_prot: dumpline6: improper len: %s", CText(line).text);
        // A line of 66 hexadecimal digits, the usual case, decodes through the table at once;
        // any other line takes the pairwise reading below, with its rules for bad digits.
        std::uint8_t bytes[33];
        unsigned bad = 0;
        for (std::size_t i = 0; i < 33; ++i) {
            const std::uint8_t high = kHexDigits.value[std::uint8_t(line[2 * i])];
            const std::uint8_t low = kHexDigits.value[std::uint8_t(line[2 * i + 1])];
            bad |= high | low;
            bytes[i] = std::uint8_t(high << 4 | low);
        }
        // Taken only when every digit was valid and all 32 bytes fit in the buffer.
        if (bad < 16 && read + 32 <= kParserProtocolSize) {
            // The checksum is the low byte of the sum of the 32 data bytes: a sum of 0x1234 must
            // end the line with "34".
            unsigned sum = 0;
            for (std::size_t i = 0; i < 32; ++i) sum += bytes[i];
            sum &= 0xFF;
            std::memcpy(g_protocol + read, bytes, 32);
            if (bytes[32] != sum)
                return parser_error("parse_prot: checksum error: %02x vs. %02x", sum,
                                    unsigned(bytes[32]));
            read += 32;
            ++w.cursor;
            continue;
        }
        // Here a pair with a bad digit gives the value of its leading digits ("3g" is 3, "g3" is
        // 0), and bytes beyond the buffer are summed but not stored.
        unsigned sum = 0;
        for (std::size_t i = 0; i < 32; ++i) {
            std::uint8_t byte = std::uint8_t(hex_field_of(line.substr(2 * i, 2), 2));
            if (read + i < kParserProtocolSize) g_protocol[read + i] = byte;
            sum = (sum + byte) & 0xFF;
        }
        unsigned checksum = hex_field_of(line.substr(64, 2), 2);
        if (checksum != sum)
            return parser_error("parse_prot: checksum error: %02x vs. %02x", sum, checksum);
        read += 32;
        ++w.cursor;
    }
    return nullptr;
}

// The format for firmware before 6.0055: a blank line, then 16-byte lines, each with its address,
// read from address 0 up to the protocol pointer found at address 0x20.
const char* read_dumpline5(Walk& w) {
    if (!w.exists(w.cursor)) return kEndOfDump;
    if (!w.line(w.cursor).empty()) return "parse_prot: missing blank line";
    ++w.cursor;
    std::uint32_t expected = 0;
    std::uint32_t end = 2048;
    while (expected < end) {
        if (!w.exists(w.cursor)) return kEndOfDump;
        std::string_view line = w.line(w.cursor);
        // 52 characters: the address, then 16 bytes of two digits each, three characters apart
        // from offset 5.
        if (line.size() != 52)
            return parser_error("parse_prot: dumpline5: improper len: %s", CText(line).text);
        // read_hex stops at the first non-digit after the address; lines must come in order, 16
        // addresses apart, from 0.
        if (read_hex(line) != expected)
            return parser_error("parse_prot: inconsistent address at 0x%x", unsigned(expected));
        auto byte = [&](unsigned k) {
            return std::uint8_t(hex_field_of(line.substr(5 + 3 * k, 2), 2));
        };
        if (expected == 0x00) {
            // Serial number: BCD bytes, least significant first, printed most significant first.
            char serial[7] = {line[11], line[12], line[8], line[9], line[5], line[6], '\0'};
            // check_serial checks its range and passes it on.
            check_serial(w.cb, serial);
        } else if (expected == 0x20) {
            // The little-endian protocol pointer, which also ends the loop: 0x0340 stops after the
            // line at 0x330 and gives protocol_length 0x240.
            end = byte(0) + 256u * byte(1);
            if (end < 0x100 || end > 0x7FF)
                return parser_error("parse_prot: invalid protocol pointer: 0x%x", unsigned(end));
            char features[2] = {'0', '\0'};
            std::uint8_t f1 = byte(6), f2 = byte(7);
            // Each of the two bytes that equals 0x5A adds 1 or 2 to the single feature digit; 0xFF
            // and 0xA5 leave it alone, and any other value is reported.
            if (f1 == 0x5A)
                features[0] += 1;
            else if (f1 != 0xFF && f1 != 0xA5)
                bad_data(w.cb, BD_FEATURE_BYTE1, 0);
            if (f2 == 0x5A)
                features[0] += 2;
            else if (f2 != 0xFF && f2 != 0xA5)
                bad_data(w.cb, BD_FEATURE_BYTE2, 0);
            call(w.cb, &parser_callbacks::cb_features, static_cast<const char*>(features));
        } else if (expected >= 0x100) {
            for (unsigned k = 0; k < 16; ++k) {
                std::uint32_t at = expected - 0x100 + k;
                if (at < kParserProtocolSize) g_protocol[at] = byte(k);
            }
        }
        expected += 16;
        ++w.cursor;
    }
    // end is at least 0x100 here, so the length never wraps.
    w.protocol_length = std::uint16_t(end - 256);
    return nullptr;
}

// --- Event decoding ----------------------------------------------------------------------------

constexpr std::uint32_t kIntervalTable[14] = {0,    604800, 259200, 86400, 43200, 7200, 3600,
                                              1800, 600,    300,    120,   60,    30,   10};
// Interval lengths for the one-byte codes 0xF0 to 0xF4 of firmware before 5.99.
constexpr std::uint32_t kOldIntervals[5] = {604800, 86400, 3600, 600, 60};

// Unsigned division by a 32-bit divisor; the usual dividends fit in 32 bits too, where the
// processor divides several times faster. The quotient is the same either way.
std::uint64_t divide(std::uint64_t dividend, std::uint32_t divisor) {
    // Both branches give the same quotient; the check only picks the narrower division.
    if ((dividend >> 32) == 0) return std::uint32_t(dividend) / divisor;
    return dividend / divisor;
}

// Picks the first segment whose bound is zero or above the rate, else the last. Example with kS4
// and rate 100: 20 <= 100 moves on, 200 stops, so excess is 80, 4298 + 80 * 6 = 4778, times 100 is
// 477800, over 655360 about 0.729.
float segment_dose_rate(const BuiltinRow& row, std::uint64_t rate) {
    std::size_t i = 0;
    while (i + 1 < row.segment_count && row.segments[i].rate_bound != 0 &&
           std::uint64_t(row.segments[i].rate_bound) <= rate)
        ++i;
    const Segment& s = row.segments[i];
    // Rate measured from the previous segment's bound, or from zero in the first segment.
    std::uint32_t excess = std::uint32_t(rate) - (i == 0 ? 0u : row.segments[i - 1].rate_bound);
    // Single precision, in the device tools' order of operations.
    float product = float(excess) * s.slope;
    float sum = float(s.base) + product;
    float scaled = sum * float(rate);
    return scaled / 655360.0f;
}

// Returns -1 when no CDI's bound reaches the rate or the denominator is zero.
float cdi_dose_rate(const CdiTable& table, std::uint64_t rate, std::int8_t adjust) {
    const Cdi* cdi = nullptr;
    for (unsigned i = 0; i < table.count && i < table.cdi.size(); ++i) {
        // The first CDI whose bound is at or above the rate applies, so bounds must rise through
        // the table for each to be reachable.
        if (std::uint64_t(table.cdi[i].rate_bound) >= rate) {
            cdi = &table.cdi[i];
            break;
        }
    }
    if (!cdi) return -1.0f;
    // Example: slope 0, base 4096, factor 1, rate 64: denominator 4096, numerator 64 * 65536 =
    // 4194304, quotient 1024, dose 1024 / 65536 = 0.015625.
    std::uint64_t slope = std::uint64_t(cdi->denominator_slope) * rate;
    slope >>= cdi->shift ? 16 : 8;
    // Past the curve's end the denominator wraps to a huge value: the device computes modulo 2^32.
    std::uint32_t denominator = std::uint32_t(cdi->denominator_base) - std::uint32_t(slope);
    std::uint64_t numerator = std::uint64_t(cdi->numerator_factor) * rate * 65536u;
    if (denominator == 0) return -1.0f;
    std::uint64_t quotient = divide(numerator, denominator);
    double dose = double(quotient) * (1.0 / 65536.0);
    // Each step of adjust scales by 1/64: +5 multiplies the dose by 1.078125.
    dose = dose * (1.0 + double(adjust) / 64.0);
    return float(dose);
}

// Cause of an end-of-protocol failure for a record starting at `start` of `size` bytes.
const char* eop_cause(double fw, std::uint32_t start, std::uint32_t size) {
    // The memory size depends on the firmware; on firmware before 6.9 a record that would end
    // beyond it gets "eodm", any other cut-short record "premature eop".
    std::uint32_t memory = fw < 6.0055 ? 1792 : 65280;
    if (fw < 6.9 && start + size > memory) return "parse_prot: eodm";
    return "parse_prot: premature eop";
}

// Walks the protocol one record at a time, turning each into callbacks; the first byte picks the
// record, and most records take a second byte. The current interval, a pending cut-short interval
// and carried pulses persist from record to record.
const char* decode_protocol(const Walk& w) {
    const parser_callbacks* cb = w.cb;
    const double fw = w.fw;
    const std::uint8_t* const base = g_protocol;
    std::uint32_t pos = 0;
    std::uint32_t left = w.protocol_length;  // never above 65535, inside the buffer
    std::uint32_t interval = 0;
    // Length of the next pulse record's interval after a cut-short record.
    bool has_pending = false;
    std::uint32_t pending = 0;
    // Pulses of cut-short intervals of length zero, added to the next pulse record.
    std::uint32_t carried = 0;
    // Starts on the first table; a 0xF5 switch event can select the second.
    const CdiTable* table = &w.cal.table[0];

    // `left` keeps every read inside the decoded length; the bound below guards the buffer too.
    auto take = [&]() -> std::uint8_t {
        --left;
        // Past the buffer it yields 0 yet still advances, so pos keeps counting the bytes
        // consumed.
        return pos < kParserProtocolSize ? base[pos++] : (++pos, 0);
    };
    auto take16 = [&]() {
        std::uint32_t lo = take();
        std::uint32_t hi = take();
        return lo | (hi << 8);
    };
    auto time_stamp = [&](unsigned count) {
        if (pos + count > kParserProtocolSize) return;  // unreachable: left >= count here
        const std::uint8_t* p = base + pos;
        // decode_bcd_time moves only this local copy of the pointer; pos and left are advanced
        // here.
        decode_bcd_time(cb, count, &p);
        pos += count;
        left -= count;
    };

    while (left > 0) {
        const std::uint32_t start = pos;
        const std::uint8_t b = take();
        // Before 5.99 every byte from 0xF0 up is a one-byte code; the ones not listed are errors.
        if (fw < 5.99 && b >= 0xF0) {
            if (b <= 0xF4) {
                interval = kOldIntervals[b - 0xF0];
                call(cb, &parser_callbacks::cb_new_interval, interval);
            } else if (b == 0xFC) {
                call(cb, &parser_callbacks::cb_overflow);
            } else if (b == 0xFE) {
                if (left < 5) return parser_error("%s (fti 5)", eop_cause(fw, start, 6));
                time_stamp(5);
            } else if (b == 0xFF) {
                if (left < 2) return parser_error("%s (oob 5)", eop_cause(fw, start, 3));
                // Here a cut-short interval is the 16-bit value times 60; the newer 0xF5 0xEE form
                // multiplies by 10.
                pending = take16() * 60u;
                has_pending = true;
                call(cb, &parser_callbacks::cb_truncated_interval, pending);
            } else {
                return parser_error("parse_prot: bad 0xF? code: %02X", unsigned(b));
            }
            continue;
        }
        // Before 7.0005, 0xFA means overflow only; later it is one of the flag bytes below.
        if (b == 0xFA && fw < 7.0005) {
            call(cb, &parser_callbacks::cb_overflow);
            continue;
        }
        // From 0xF9 up the low three bits are flags, each calling its own callback: 0xFB reports
        // overflow and dose alarm.
        if (b >= 0xF9) {
            if (b & 1) call(cb, &parser_callbacks::cb_overflow);
            if (b & 2) call(cb, &parser_callbacks::cb_dose_alarm);
            if (b & 4) call(cb, &parser_callbacks::cb_dose_rate_alarm);
            continue;
        }
        // Every record below takes a second byte.
        if (left == 0)
            return parser_error("%s (no vn, v = %02X)", eop_cause(fw, start, 2), unsigned(b));
        const std::uint8_t c = take();
        if (b <= 0xEF) {
            if (interval == 0) return "parse_prot: protocol interval undefined";
            // Eleven bits of count shifted left by the top five bits of b: b = 0x1A, c = 0x10
            // gives (2 * 256 + 16) << 3 = 4224.
            std::uint64_t count = std::uint64_t((b & 7u) * 256u + c) << (b >> 3);
            // A pending cut-short interval applies to this record only.
            std::uint32_t length = has_pending ? pending : interval;
            if (length == 0) {
                // A cut-short interval of no length: its pulses belong to the next interval.
                carried += std::uint32_t(count);
                has_pending = false;
                continue;
            }
            std::uint64_t pulses = count + carried;
            call(cb, &parser_callbacks::cb_pulses, pulses, length);
            // Scaled pulses over the length, rounded to nearest: 4224 pulses over 600 with scale
            // 64 give (270336 + 300) / 600 = 451.
            std::uint64_t rate = divide(pulses * w.cal.scale + length / 2, length);
            float dose = w.cal.builtin ? segment_dose_rate(*w.cal.row, rate)
                                       : cdi_dose_rate(*table, rate, w.cal.adjust);
            call(cb, &parser_callbacks::cb_dose_rate, dose);
            has_pending = false;
            carried = 0;
            continue;
        }
        if (b == 0xF8 && fw >= 6.9) {
            // Skips c - 1 more bytes; c = 0 wraps to 255 through the uint8_t cast.
            std::uint32_t skip = std::uint8_t(c - 1);
            if (left < skip) return parser_error("%s (diag)", eop_cause(fw, start, 2 + skip));
            pos += skip;
            left -= skip;
            continue;
        }
        if (b == 0xF5) {
            // Before 7.0005 code c takes entry c + 1, so code 0 gives 604800; later code c takes
            // entry c, and code 0 gives 0, which leaves the interval undefined for pulse records.
            if (fw < 7.0005 && c <= 12) {
                interval = kIntervalTable[c + 1];
                call(cb, &parser_callbacks::cb_new_interval, interval);
            } else if (fw >= 7.0005 && c <= 13) {
                interval = kIntervalTable[c];
                call(cb, &parser_callbacks::cb_new_interval, interval);
            } else if (c == 0xEE) {
                if (left < 2) return parser_error("%s (oob 6)", eop_cause(fw, start, 4));
                pending = take16() * 10u;
                has_pending = true;
                call(cb, &parser_callbacks::cb_truncated_interval, pending);
            } else if (c == 0xEF && fw < 7.0005) {
                if (left < 5) return parser_error("%s (fti6)", eop_cause(fw, start, 7));
                time_stamp(5);
            } else if (c == 0xED && fw >= 7.0005) {
                if (left < 6) return parser_error("%s (fti6)", eop_cause(fw, start, 8));
                time_stamp(6);
            } else if ((c & 0xEA) == 0xEA && fw > 7.08) {
                std::uint8_t set = std::uint8_t(c + 22);
                call(cb, &parser_callbacks::cb_new_cds, set);
                table = &w.cal.table[set != 0 ? 1 : 0];
            } else if (c >= 0xF0 && c <= 0xFE && fw < 6.9) {
                // Older firmware writes these codes for internal state; they carry no event.
            } else {
                return parser_error("parse_prot: unknown event code: %02x", unsigned(c));
            }
            continue;
        }
        // Codes from 0xF0 to 0xF8 other than 0xF5 and, from 6.9, 0xF8 end here.
        return parser_error("parse_prot: bad 0xF? code: %02X", unsigned(b));
    }
    return nullptr;
}

// The protocol block is the first "b" line after the cursor, with its header line right after it.
const char* parse_prot(Walk& w) {
    std::uint32_t marker = w.find(w.cursor, "b");
    if (!w.exists(marker + 1)) return kEndOfDump;
    if (w.line(marker + 1) != "TAVON-RELIK Protokoll") return "parse_prot: bad header";
    w.cursor = std::uint16_t(marker + 2);
    // From 6.0055 on, checksummed 32-byte lines sized by parse_v's length; before, addressed
    // 16-byte lines that yield the length themselves.
    const char* error = w.fw >= 6.0055 ? read_dumpline6(w) : read_dumpline5(w);
    if (error) return error;
    call(w.cb, &parser_callbacks::cb_valid_bytes, w.protocol_length);
    // An empty protocol is valid and has no events.
    if (w.protocol_length == 0) return nullptr;
    return decode_protocol(w);
}

// --- Time --------------------------------------------------------------------------------------

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March so that a leap day is the last day of its year; eras are 400-year
    // cycles of 146097 days. Example, 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080,
    // and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Rounds toward negative infinity for years before 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

// 0x59 gives 59; nibbles above 9 are not refused, so 0x5A gives 60, which the range checks in
// decode_bcd_time then catch for minutes.
unsigned bcd(std::uint8_t x) {
    return 10u * (x >> 4) + (x & 15u);
}

}  // namespace

// --- Public core -------------------------------------------------------------------------------

const char* parser_error(const char* format, ...) {
    // Output is cut to fit g_error; the returned pointer is always g_error.
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_error, sizeof g_error, format, args);
    va_end(args);
    return g_error;
}

std::uint32_t hex_field(const char* text, unsigned n) {
    if (!text) return 0;
    // With n given, at most n characters are read, so the text need not be zero-terminated within
    // them.
    std::size_t length = n == 0 ? std::strlen(text) : strnlen(text, n);
    return hex_field_of(std::string_view(text, length), n);
}

bool parser_store_text(std::uint16_t index, const char* text, std::size_t length) {
    // Lines past the table are refused; a null text stores an empty line.
    if (index >= kParserMaxLines) return false;
    if (!text) length = 0;
    // Longer text is cut, not refused.
    if (length > kParserMaxLineLength) length = kParserMaxLineLength;
    if (length > 0) std::memcpy(g_lines[index], text, length);
    g_lines[index][length] = '\0';
    // Kept beside the slot so that line_at never measures it again.
    g_line_lengths[index] = std::uint8_t(length);
    return true;
}

bool parser_store_line(std::uint16_t index, const char* text, std::size_t length) {
    // A zero byte inside ends the text, as it always has for readers of the slot.
    if (text && length > 0) length = strnlen(text, length);
    return parser_store_text(index, text, length);
}

const char* parser_line(std::uint16_t index) {
    // Slots never stored read as empty, since the static table starts zeroed.
    if (index >= kParserMaxLines) return "";
    return g_lines[index];
}

void check_serial(const parser_callbacks* cb, const char* serial) {
    // Only the leading decimal digits count: "12345x" is 12345, and a text without a leading digit
    // is 0 and reported.
    std::uint32_t number = 0;
    for (const char* p = serial ? serial : ""; *p >= '0' && *p <= '9'; ++p)
        number = number * 10u + std::uint32_t(*p - '0');
    // Outside 6240 to 150000 the serial is reported as doubtful but still passed on.
    if (number < 6240 || number > 150000) bad_data(cb, BD_SERIAL, 0);
    call(cb, &parser_callbacks::cb_serial_number, serial ? serial : "");
}

void decode_bcd_time(const parser_callbacks* cb, unsigned count, const std::uint8_t** position) {
    const std::uint8_t* p = *position;
    unsigned second = 0;
    // The 6-byte form starts with seconds; both forms then hold minute, hour, day, month and year.
    if (count == 6) second = bcd(*p++);
    unsigned minute = bcd(p[0]), hour = bcd(p[1]), day = bcd(p[2]), month = bcd(p[3]);
    std::uint8_t year_byte = p[4];
    *position = p + 5;
    // A year byte below 0x70 is in the 2000s: 0x24 gives 2024, 0x85 gives 1985.
    std::int64_t year = 1900 + bcd(year_byte) + (year_byte < 0x70 ? 100 : 0);
    // An impossible time or date is reported and replaced by fixed values, so the callback still
    // receives an instant.
    if (second >= 60 || minute > 59 || hour > 23) {
        bad_data(cb, BD_TIME, 1);
        hour = 1, minute = 23, second = 44;
    }
    if (day == 0 || day > 31 || month >= 13) {
        bad_data(cb, BD_DATE, 1);
        year = 1986, month = 4, day = 26;
    }
    // The fields name an instant as if they were UTC; overflowing fields carry over, and
    // month 0 is December of the year before.
    std::int64_t months = year * 12 + std::int64_t(month) - 1;
    // Example: month 0 of 2024 gives months = 2024 * 12 - 1, so y is 2023 and m is 12.
    std::int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
    unsigned m = unsigned(months - y * 12) + 1;
    // Day overflow carries into the next month: day 31 of month 2 in 2023 lands on 3 March.
    std::int64_t days = days_from_civil(y, m, 1) + std::int64_t(day) - 1;
    std::int64_t instant = days * 86400 + std::int64_t(hour) * 3600 + minute * 60 + second;
    call(cb, &parser_callbacks::cb_new_time, instant);
}

// Writes into line, since each word is cut off in place with a zero byte; fw_version and
// protocol_length are set along the way when given.
const char* parse_v(const parser_callbacks* cb, char* line, double* fw_version,
                    std::uint16_t* protocol_length) {
    char empty[1] = {'\0'};
    if (!line) line = empty;
    // Reported whole, before any cut.
    call(cb, &parser_callbacks::cb_version_line, static_cast<const char*>(line));

    std::string_view text(line);
    Words<8> words = split_words<8>(text);
    // Cut in place: each word ends with a zero byte and is handed on as it stands.
    for (std::size_t i = 0; i < words.count; ++i) {
        std::size_t end = std::size_t(words.word[i].data() - line) + words.word[i].size();
        // A word at the very end already ends at the line's terminator.
        if (end < text.size()) line[end] = '\0';
    }
    auto cword = [&](std::size_t i) { return words.word[i].data(); };

    if (words[0] != "Version") return "parse_v: magic missing";
    if (!words.has(1)) return "parse_v: version missing";
    const std::string_view fw_word = words[1];

    // Example: "6.03LA07" reads 6.03 in four characters, leaving "LA07" for the letters below.
    FloatPrefix number = read_float_prefix(fw_word);
    double version = double(number.value);
    const std::size_t length = number.length;
    // The number must be four or five characters long; the letter form allows three.
    std::size_t allowed[2] = {4, 5};
    char fw_text[kParserLineSize + 32];
    std::snprintf(fw_text, sizeof fw_text, "%s", cword(1));

    // Example: "2.0c" gives 2.03 and the text "2.0c (2.03)".
    if (length == 3 && version > 1.99 && version < 2.2 && fw_word.size() == 4 &&
        fw_word[3] >= 'a' && fw_word[3] <= 's') {
        // Early firmware counted releases with a letter: 2.0a is 2.01, 2.0s is 2.19.
        version = 2.0 + double(fw_word[3] - 'a' + 1) / 100.0;
        allowed[0] = 3;
        // Locale-independent "%.2f": the decimal point is always a full stop.
        char decimals[32];
        // On a failed conversion the decimals text is left empty.
        auto [end, ec] = std::to_chars(decimals, decimals + sizeof decimals - 1, version,
                                       std::chars_format::fixed, 2);
        *(ec == std::errc() ? end : decimals) = '\0';
        std::snprintf(fw_text, sizeof fw_text, "%s (%s)", cword(1), decimals);
    }
    // Set before the checks below, so the caller gets the version even when an error follows.
    if (fw_version) *fw_version = version;

    if (length != allowed[0] && length != allowed[1])
        return parser_error("parse_v: length of fw version is non-standard: %u", unsigned(length));
    if (version < 1.985) return parser_error("parse_v: dump too old: %s", cword(1));

    // The version text handed on is at most 11 characters.
    fw_text[11] = '\0';
    call(cb, &parser_callbacks::cb_fw_version, static_cast<const char*>(fw_text));

    // Before 6.0195 the line holds only the version: no serial or size is read and protocol_length
    // is left as it was.
    if (version < 6.0195) {
        call(cb, &parser_callbacks::cb_fw_tube, kNA);
        call(cb, &parser_callbacks::cb_type, kNA);
        call(cb, &parser_callbacks::cb_date, kNA);
        call(cb, &parser_callbacks::cb_time, kNA);
        call(cb, &parser_callbacks::cb_hw_info, kNA);
        return nullptr;
    }

    // Tube letter, power letter and features follow the number inside the same word.
    const char* letters = cword(1) + length;
    if (letters[0] == '\0') {
        call(cb, &parser_callbacks::cb_fw_tube, kNA);
        call(cb, &parser_callbacks::cb_type, kNA);
        call(cb, &parser_callbacks::cb_features, kNA);
    } else {
        const char* tube = kUnknown;
        switch (letters[0]) {
            case 'C':
            case 'c':
                tube = "ZP 1401";
                break;
            case 'L':
            case 'l':
                tube = "LND 712";
                break;
            case 'N':
            case 'n':
                tube = "N205";
                break;
            default:
                bad_data(cb, BD_TUBE, 0);
                break;
        }
        call(cb, &parser_callbacks::cb_fw_tube, tube);
        if (letters[1] == '\0') {
            call(cb, &parser_callbacks::cb_type, kNA);
            call(cb, &parser_callbacks::cb_features, kNA);
        } else {
            const char* type = kUnknown;
            switch (letters[1]) {
                case 'A':
                case 'a':
                    type = "Akku";
                    break;
                case 'B':
                case 'b':
                    type = "Batt";
                    break;
                default:
                    bad_data(cb, BD_POWER, 0);
                    break;
            }
            call(cb, &parser_callbacks::cb_type, type);
            // After the two letters the rest of the word is the feature number, which needs two
            // characters or more.
            const char* features = letters + 2;
            if (features[0] == '\0') {
                call(cb, &parser_callbacks::cb_features, kNA);
            } else if (features[1] == '\0') {
                bad_data(cb, BD_FEATURES, 0);
                call(cb, &parser_callbacks::cb_features, kUnknown);
            } else {
                // Only one leading zero goes: "07" is feature set 7, "007" stays "07".
                if (features[0] == '0') ++features;
                call(cb, &parser_callbacks::cb_features, features);
            }
        }
    }

    std::size_t next = 2;
    // Hardware info is a word of its own only from 6.9 up to 7.0215; later dumps carry it in an
    // "h" block read by parse_dump, so nothing is called here.
    if (version < 6.9) {
        call(cb, &parser_callbacks::cb_hw_info, kNA);
    } else if (version < 7.0215) {
        if (!words.has(next)) return "parse_v: HW info missing";
        call(cb, &parser_callbacks::cb_hw_info, cword(next++));
    }

    if (!words.has(next)) return "parse_v: S/N missing";
    check_serial(cb, cword(next++));

    if (!words.has(next)) return "parse_v: size missing";
    const std::size_t size_index = next++;
    // Hexadecimal, kept to 16 bits; 6 or less is refused. Example: "3C0" gives 960 valid bytes.
    std::uint16_t size = std::uint16_t(read_hex(words[size_index]));
    if (size <= 6)
        return parser_error("parse_v: amount of valid bytes seems wrong: %s", cword(size_index));
    if (protocol_length) *protocol_length = size;

    if (!words.has(next)) return "parse_v: date missing";
    call(cb, &parser_callbacks::cb_date, cword(next++));

    if (!words.has(next)) return "parse_v: time missing";
    call(cb, &parser_callbacks::cb_time, cword(next++));

    // Any word after the time is an error.
    if (words.has(next))
        return parser_error("parse_v: output contains additional crap: \"%s\"", cword(next));
    return nullptr;
}

// Each block is searched from the cursor the one before left, so the version, "h", "s", "c" and
// "b" blocks must come in that order. Returns nullptr on success, otherwise the first error.
const char* parse_dump(const parser_callbacks* cb, std::uint16_t line_count) {
    Walk w;
    w.cb = cb;
    // Counts above the table are clamped to it.
    w.count = std::uint16_t(line_count > kParserMaxLines ? kParserMaxLines : line_count);
    call(cb, &parser_callbacks::cb_sw_version, parser_revision_banner);

    // The version block; a "Standard" line after "v" is a leftover menu answer, not a version.
    char substitute[] = "Version 1.99";
    // Points either at a stored slot or at the substitute array, both writable, because parse_v
    // cuts the line in place.
    char* version_line = nullptr;
    std::uint32_t version_slot = kParserMaxLines;
    std::uint32_t from = 0;
    while (!version_line) {
        // A "b" before any "v" means the dump has no version block.
        std::uint32_t found = w.find(from, "v", "b");
        if (found >= w.count) return kEndOfDump;
        if (w.line(found) == "b") {
            // The oldest firmware sends no version block.
            version_line = substitute;
            // The cursor stays on the "b" line so that parse_prot finds it.
            w.cursor = std::uint16_t(found);
        } else {
            if (!w.exists(found + 1)) return kEndOfDump;
            if (w.line(found + 1) == "Standard") {
                // Searches again past the "Standard" line.
                from = found + 2;
                continue;
            }
            version_line = g_lines[found + 1];
            version_slot = found + 1;
            w.cursor = std::uint16_t(found + 2);
        }
    }
    // version_slot stays past the table when the substitute is used, so only a stored slot has its
    // length refreshed after the cut.
    const char* version_error = parse_v(cb, version_line, &w.fw, &w.protocol_length);
    // parse_v cut the line into words in place: its slot now reads up to the first cut.
    if (version_slot < kParserMaxLines)
        g_line_lengths[version_slot] = std::uint8_t(strnlen(version_line, kParserLineSize));
    if (version_error) return version_error;

    // Firmware after 7.0215 puts hardware info in a block of its own.
    if (w.fw > 7.0215) {
        std::uint32_t marker = w.find(w.cursor, "h");
        if (!w.exists(marker + 1)) return kEndOfDump;
        call(cb, &parser_callbacks::cb_hw_info, CText(w.line(marker + 1)).text);
        w.cursor = std::uint16_t(marker + 2);
    }
    if (w.fw > 7.0225) {
        std::uint32_t marker = w.find(w.cursor, "s");
        if (!w.exists(marker + 1)) return kEndOfDump;
        call(cb, &parser_callbacks::cb_statc, CText(w.line(marker + 1)).text);
        w.cursor = std::uint16_t(marker + 2);
    } else {
        call(cb, &parser_callbacks::cb_statc, kNA);
    }

    // Both steps share the cursor and the calibration held in w.
    if (const char* error = parse_calibration(w)) return error;
    return parse_prot(w);
}
