#pragma once

// Builds dosimeter dump texts from readable pieces, so that parser, model, device and emulator
// tests can state their input as tables instead of hexadecimal walls.
//
// Three levels, each usable on its own:
//  - bytes: `Records` writes the protocol's record bytes (pulse counts, interval codes, time
//    stamps, alarms, ...) for both record tables;
//  - lines: `dumpLine6`/`dumpLines6` and `dumpLine5`/`dumpLines5` turn bytes into the two
//    dump-line formats with correct checksums and addresses; `cdiLine` and `hexLE` write the
//    calibration's little-endian fields;
//  - texts: `DumpBuilder` joins marker lines and blocks into a dump text, and `DeviceImage`
//    describes a whole device (firmware, calibration, protocol) and answers each block exactly as
//    that firmware writes it, or the whole dump text.
//
// Nothing here checks what it writes: broken input is built on purpose by tests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trtest {

using Bytes = std::vector<std::uint8_t>;

// ---- Hexadecimal helpers -----------------------------------------------------------------------

// Two upper-case hexadecimal digits.
std::string hexByte(std::uint8_t value);
// `byteCount` bytes of `value`, least significant pair first: hexLE(0x1234, 2) == "3412".
std::string hexLE(std::uint32_t value, int byteCount);
// BCD byte of a value 0..99: 59 -> 0x59.
std::uint8_t bcdByte(int value);

// ---- Protocol record bytes ---------------------------------------------------------------------

// Appends records of the device's protocol. Methods chain: Records().interval(11).pulses(300).
class Records {
public:
    // Interval change F5 c (c indexes the firmware's interval table).
    Records& interval(std::uint8_t code);
    // Pulse record b c: raw mantissa/exponent bytes.
    Records& pulseBytes(std::uint8_t b, std::uint8_t c);
    // Pulse record holding `count` exactly; count must be m * 2^e with m < 2048, e <= 29.
    Records& pulses(std::uint64_t count);
    // Interval cut short (F5 EE lo hi), in units of 10 s.
    Records& truncated(std::uint16_t tenSeconds);
    // Time stamp F5 ED with six BCD bytes (firmware 7.0005 and above).
    Records& time6(int year, int month, int day, int hour, int minute, int second);
    // Time stamp F5 EF with five BCD bytes (firmware 5.99 to below 7.0005).
    Records& time5(int year, int month, int day, int hour, int minute);
    // Alarm/overflow flags byte 0xF8 | bits (bits 1..7: F9..FF).
    Records& alarms(std::uint8_t bits);
    // Calibration-set change F5 c (firmware above 7.08); c is the raw code such as 0xEA.
    Records& cdsCode(std::uint8_t code);
    // Diagnostic block F8 n followed by (n - 1) mod 256 filler bytes.
    Records& diagnostic(std::uint8_t n, std::uint8_t filler = 0x00);

    // Records of firmware below 5.99.
    Records& oldInterval(std::uint8_t code);                               // F0..F4
    Records& oldTruncated(std::uint16_t minutes);                          // FF lo hi
    Records& oldTime(int year, int month, int day, int hour, int minute);  // FE + 5 BCD bytes

    // Any bytes, as they stand.
    Records& raw(std::initializer_list<std::uint8_t> bytes);
    Records& raw(std::span<const std::uint8_t> bytes);

    const Bytes& bytes() const { return bytes_; }
    operator const Bytes&() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    Bytes bytes_;
};

// ---- Dump lines --------------------------------------------------------------------------------

// "dumpline6": 32 bytes (fewer are padded with `pad`) as 64 hex digits and the checksum, the sum
// of the 32 bytes modulo 256: 66 characters.
std::string dumpLine6(std::span<const std::uint8_t> bytes, std::uint8_t pad = 0xFF);
// The whole protocol as "dumpline6" lines, the last one padded.
std::vector<std::string> dumpLines6(std::span<const std::uint8_t> protocol,
                                    std::uint8_t pad = 0xFF);

// "dumpline5": four-digit address, then 16 bytes each preceded by a separator: 52 characters.
std::string dumpLine5(std::uint16_t address, std::span<const std::uint8_t> bytes16,
                      char separator = ' ', std::uint8_t pad = 0xFF);

// The memory image that firmware below 6.0055 dumps from address 0.
struct MemoryImage5 {
    std::uint32_t serialBcd = 0x012345;  // three BCD bytes: serial 012345
    std::uint8_t feature1 = 0xFF;        // address 0x26: 0x5A on, 0xFF/0xA5 off
    std::uint8_t feature2 = 0xFF;        // address 0x27
    Bytes protocol;                      // from address 0x100
    // End pointer at 0x20; default 0x100 + protocol size.
    std::optional<std::uint16_t> endPointer;

    std::uint16_t end() const;
    // The whole image from address 0 up to the end pointer, rounded up to whole lines.
    Bytes memory() const;
};
// Lines 0x0000 upward while the address is below the end pointer.
std::vector<std::string> dumpLines5(const MemoryImage5& image);

// ---- Calibration -------------------------------------------------------------------------------

// One piece of the device's calibration curve.
struct Cdi {
    std::uint32_t rateBound = 0xFFFFFFFF;
    std::uint16_t denominatorSlope = 0;
    std::uint16_t denominatorBase = 1000;
    std::uint16_t numeratorFactor = 500;
    bool shift = false;
};

// A CDI line: 20 characters (rate bound of 8 digits) or, `wide` false, 16 (4 digits).
std::string cdiLine(const Cdi& cdi, bool wide = true);

struct Calibration {
    bool markerLine = true;            // "TAVON-RELIK SoftCal [gueltig]" before the header
    std::string validity = "gueltig";  // third marker word from firmware 6.9
    std::uint8_t tubeCode = 0xB0;
    std::int8_t adjust = 0;                      // sign and magnitude on the wire
    std::uint32_t substituteRateBound = 0xFFFF;  // firmware 6.0205 to below 6.0615
    std::vector<Cdi> table1 = {Cdi{}};
    std::vector<Cdi> table2 = {Cdi{}};  // written only for firmware above 7.08
};

// ---- Whole texts -------------------------------------------------------------------------------

// Joins lines into a dump text. Each line is followed by the line end, except the last one when
// `finalLineEnd` is false (the device link's dump text ends with the last protocol character).
class DumpBuilder {
public:
    DumpBuilder& lineEnd(std::string eol);  // default CR LF
    DumpBuilder& finalLineEnd(bool on);     // default false

    DumpBuilder& line(std::string text);
    DumpBuilder& lines(const std::vector<std::string>& texts);
    // Marker line "v" and the version line.
    DumpBuilder& version(std::string versionLine);
    DumpBuilder& hwInfo(std::string text);                                 // "h" and the text
    DumpBuilder& statc(std::string text);                                  // "s" and the text
    DumpBuilder& calibration(const std::vector<std::string>& blockLines);  // "c" and its lines
    // "b", "TAVON-RELIK Protokoll" and the given dump lines.
    DumpBuilder& protocol(const std::vector<std::string>& dumpLines);
    DumpBuilder& protocol6(std::span<const std::uint8_t> bytes);  // as "dumpline6" lines
    // "b", the header, the empty line and the "dumpline5" lines.
    DumpBuilder& protocol5(const MemoryImage5& image);

    std::string text() const;
    const std::vector<std::string>& lineList() const { return lines_; }

private:
    std::vector<std::string> lines_;
    std::string eol_ = "\r\n";
    bool finalEol_ = false;
};

// A whole device: what each of its answers looks like for its firmware. Firmware thresholds are
// read the parser's way, in single precision widened to double.
struct DeviceImage {
    std::string firmware = "7.03";   // number as the device writes it
    std::string letters = "LB07";    // tube letter, power letter, features
    std::string hwInfoWord = "HW1";  // the hardware word of firmware 6.9 to below 7.0215
    std::string hwInfo = "Hardware 3.1 (c) TAVON-RELIK";  // the "h" block from 7.0215
    std::string statc = "0001 0002 0003";                 // the "s" block from 7.0225
    std::string serial = "12345";
    std::string date = "17.03.2021";
    std::string time = "12:34:56";
    // Protocol length word; default: the protocol's size as four hex digits.
    std::optional<std::string> sizeWord;
    Calibration calibration;
    // The "c" block's lines as they stand, in place of those made from `calibration`.
    std::optional<std::vector<std::string>> calibrationBlock;
    Bytes protocol;
    // Firmware below 6.0055: the rest of the memory image (protocol comes from `protocol`).
    MemoryImage5 image5;

    double version() const;  // float read, widened
    std::string versionLine() const;
    bool hasHwBlock() const;           // firmware above 7.0215
    bool hasStatcBlock() const;        // firmware above 7.0225
    bool hasCalibrationBlock() const;  // firmware above 6.0115
    std::vector<std::string> calibrationLines() const;
    // Dump lines of the "b" block after its header (for "dumpline5" starting with the empty line).
    std::vector<std::string> protocolLines() const;

    // v, [h], [s], [c], b with CR LF as the device link writes them.
    DumpBuilder builder() const;
    std::string dumpText() const { return builder().text(); }
};

}  // namespace trtest
