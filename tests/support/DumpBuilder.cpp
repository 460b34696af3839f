/*
 * Writes dosimeter dump texts for tests in three stages. `Records` appends protocol record bytes.
 * The dump-line functions turn bytes into "dumpline6" lines with a checksum, or into addressed
 * "dumpline5" lines from a `MemoryImage5`. `DumpBuilder` then joins marker lines and blocks into
 * one text. `DeviceImage` drives all of this from a firmware number: each version threshold picks
 * the lines, the fields and the protocol format that firmware writes.
 */
#include "DumpBuilder.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace trtest {

std::string hexByte(std::uint8_t value) {
    char text[3];
    // Three characters hold the two digits and the terminator.
    std::snprintf(text, sizeof text, "%02X", unsigned(value));
    return text;
}

std::string hexLE(std::uint32_t value, int byteCount) {
    std::string text;
    // Byte i is the value shifted right by 8·i, so hexLE(0xFFFF, 4) gives "FFFF0000".
    for (int i = 0; i < byteCount; ++i) text += hexByte(std::uint8_t(value >> (8 * i)));
    return text;
}

std::uint8_t bcdByte(int value) {
    // Only the last two decimal digits survive: 123 gives 0x23.
    return std::uint8_t(((value / 10) % 10) * 16 + value % 10);
}

// ---- Records -----------------------------------------------------------------------------------

Records& Records::interval(std::uint8_t code) {
    return raw({0xF5, code});
}

Records& Records::pulseBytes(std::uint8_t b, std::uint8_t c) {
    return raw({b, c});
}

Records& Records::pulses(std::uint64_t count) {
    unsigned exponent = 0;
    while (count >= 2048 && count % 2 == 0 && exponent < 29) count /= 2, ++exponent;
    if (count >= 2048) std::abort();  // not representable: a fault in the test itself
    // The exponent goes to bits 3 and up of the first byte and the mantissa's top three bits go
    // below it. For 1500 (0x5DC) with exponent 1 this gives 0x0D 0xDC.
    return pulseBytes(std::uint8_t((exponent << 3) | (count >> 8)), std::uint8_t(count & 0xFF));
}

Records& Records::truncated(std::uint16_t tenSeconds) {
    // The ten-second count is written low byte first.
    return raw({0xF5, 0xEE, std::uint8_t(tenSeconds & 0xFF), std::uint8_t(tenSeconds >> 8)});
}

Records& Records::time6(int year, int month, int day, int hour, int minute, int second) {
    // The BCD fields run from seconds up to the two-digit year.
    return raw({0xF5, 0xED, bcdByte(second), bcdByte(minute), bcdByte(hour), bcdByte(day),
                bcdByte(month), bcdByte(year % 100)});
}

Records& Records::time5(int year, int month, int day, int hour, int minute) {
    return raw({0xF5, 0xEF, bcdByte(minute), bcdByte(hour), bcdByte(day), bcdByte(month),
                bcdByte(year % 100)});
}

Records& Records::alarms(std::uint8_t bits) {
    // Only the low three bits are kept, so the byte stays within F8..FF.
    return raw({std::uint8_t(0xF8 | (bits & 7))});
}

Records& Records::cdsCode(std::uint8_t code) {
    return raw({0xF5, code});
}

Records& Records::diagnostic(std::uint8_t n, std::uint8_t filler) {
    raw({0xF8, n});
    // The filler count is n − 1 as an 8-bit value, so n = 0 gives 255 filler bytes.
    bytes_.insert(bytes_.end(), std::uint8_t(n - 1), filler);
    return *this;
}

Records& Records::oldInterval(std::uint8_t code) {
    return raw({code});
}

Records& Records::oldTruncated(std::uint16_t minutes) {
    // The minute count is written low byte first after FF.
    return raw({0xFF, std::uint8_t(minutes & 0xFF), std::uint8_t(minutes >> 8)});
}

Records& Records::oldTime(int year, int month, int day, int hour, int minute) {
    return raw(
        {0xFE, bcdByte(minute), bcdByte(hour), bcdByte(day), bcdByte(month), bcdByte(year % 100)});
}

Records& Records::raw(std::initializer_list<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Records& Records::raw(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

// ---- Dump lines --------------------------------------------------------------------------------

std::string dumpLine6(std::span<const std::uint8_t> bytes, std::uint8_t pad) {
    std::string line;
    unsigned sum = 0;
    // Missing bytes are filled with `pad` and also count toward the checksum.
    for (std::size_t i = 0; i < 32; ++i) {
        std::uint8_t byte = i < bytes.size() ? bytes[i] : pad;
        line += hexByte(byte);
        sum += byte;
    }
    // The sum is cut to 8 bits. For example, 32 bytes of 0xFF sum to 8160, which gives the
    // checksum E0.
    return line + hexByte(std::uint8_t(sum));
}

std::vector<std::string> dumpLines6(std::span<const std::uint8_t> protocol, std::uint8_t pad) {
    std::vector<std::string> lines;
    // An empty protocol gives no lines. 40 bytes give two lines, the second holding 8 bytes and 24
    // pad bytes.
    for (std::size_t at = 0; at < protocol.size(); at += 32)
        lines.push_back(
            dumpLine6(protocol.subspan(at, std::min<std::size_t>(32, protocol.size() - at)), pad));
    return lines;
}

std::string dumpLine5(std::uint16_t address, std::span<const std::uint8_t> bytes16, char separator,
                      std::uint8_t pad) {
    char start[5];
    // A 16-bit address always fits in four digits plus the terminator.
    std::snprintf(start, sizeof start, "%04X", unsigned(address));
    std::string line = start;
    for (std::size_t k = 0; k < 16; ++k) {
        line += separator;
        line += hexByte(k < bytes16.size() ? bytes16[k] : pad);
    }
    return line;
}

std::uint16_t MemoryImage5::end() const {
    // An explicit end pointer wins, even when it disagrees with the protocol's size.
    return endPointer ? *endPointer : std::uint16_t(0x100 + protocol.size());
}

Bytes MemoryImage5::memory() const {
    // The end is rounded up to whole 16-byte lines, with at least the 0x100 bytes below the
    // protocol. For example, a 20-byte protocol ends at 0x114 and gives a 0x120-byte image.
    std::size_t size = (std::size_t(end()) + 15) / 16 * 16;
    if (size < 0x100) size = 0x100;
    Bytes memory(size, 0xFF);
    // The serial's BCD bytes are stored low byte first.
    memory[0] = std::uint8_t(serialBcd & 0xFF);
    memory[1] = std::uint8_t((serialBcd >> 8) & 0xFF);
    memory[2] = std::uint8_t((serialBcd >> 16) & 0xFF);
    // The end pointer is stored low byte first at 0x20.
    memory[0x20] = std::uint8_t(end() & 0xFF);
    memory[0x21] = std::uint8_t(end() >> 8);
    memory[0x26] = feature1;
    memory[0x27] = feature2;
    // Protocol bytes that lie beyond an end pointer set lower than the protocol are left out of
    // the image.
    for (std::size_t i = 0; i < protocol.size() && 0x100 + i < memory.size(); ++i)
        memory[0x100 + i] = protocol[i];
    return memory;
}

std::vector<std::string> dumpLines5(const MemoryImage5& image) {
    Bytes memory = image.memory();
    std::vector<std::string> lines;
    // The parser reads at least up to 0x20 and then while the address is below the end pointer.
    std::size_t end = std::max<std::size_t>(image.end(), 0x30);
    // Lines are emitted only while a whole 16-byte line fits in the image.
    for (std::size_t address = 0; address < end && address + 16 <= memory.size(); address += 16)
        lines.push_back(dumpLine5(std::uint16_t(address),
                                  std::span<const std::uint8_t>(memory).subspan(address, 16)));
    return lines;
}

// ---- Calibration -------------------------------------------------------------------------------

std::string cdiLine(const Cdi& cdi, bool wide) {
    // A wide rate bound takes 8 digits and a narrow one takes 4, so a line has 20 or 16
    // characters.
    return hexLE(cdi.rateBound, wide ? 4 : 2) + hexLE(cdi.denominatorSlope, 2) +
           hexLE(cdi.denominatorBase, 2) + hexLE(cdi.numeratorFactor, 2);
}

// ---- DumpBuilder -------------------------------------------------------------------------------

DumpBuilder& DumpBuilder::lineEnd(std::string eol) {
    eol_ = std::move(eol);
    return *this;
}

DumpBuilder& DumpBuilder::finalLineEnd(bool on) {
    finalEol_ = on;
    return *this;
}

DumpBuilder& DumpBuilder::line(std::string text) {
    lines_.push_back(std::move(text));
    return *this;
}

DumpBuilder& DumpBuilder::lines(const std::vector<std::string>& texts) {
    lines_.insert(lines_.end(), texts.begin(), texts.end());
    return *this;
}

DumpBuilder& DumpBuilder::version(std::string versionLine) {
    return line("v").line(std::move(versionLine));
}

DumpBuilder& DumpBuilder::hwInfo(std::string text) {
    return line("h").line(std::move(text));
}

DumpBuilder& DumpBuilder::statc(std::string text) {
    return line("s").line(std::move(text));
}

DumpBuilder& DumpBuilder::calibration(const std::vector<std::string>& blockLines) {
    return line("c").lines(blockLines);
}

DumpBuilder& DumpBuilder::protocol(const std::vector<std::string>& dumpLines) {
    return line("b").line("TAVON-RELIK Protokoll").lines(dumpLines);
}

DumpBuilder& DumpBuilder::protocol6(std::span<const std::uint8_t> bytes) {
    return protocol(dumpLines6(bytes));
}

DumpBuilder& DumpBuilder::protocol5(const MemoryImage5& image) {
    // The empty line before the addressed lines belongs to this format.
    std::vector<std::string> lines{""};
    for (std::string& l : dumpLines5(image)) lines.push_back(std::move(l));
    return protocol(lines);
}

std::string DumpBuilder::text() const {
    std::string text;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        text += lines_[i];
        // An empty builder gives an empty text.
        if (i + 1 < lines_.size() || finalEol_) text += eol_;
    }
    return text;
}

// ---- DeviceImage -------------------------------------------------------------------------------

double DeviceImage::version() const {
    float value = 0;
    // When the number cannot be read, the value stays 0, which falls below every threshold.
    std::from_chars(firmware.data(), firmware.data() + firmware.size(), value);
    return double(value);
}

std::string DeviceImage::versionLine() const {
    const double v = version();
    std::string line = "Version " + firmware + letters;
    // "6.9" read as a float and widened is slightly above 6.9, so it gets the hardware word. That
    // word stops where `hasHwBlock` starts giving a separate block.
    if (v >= 6.9 && v < 7.0215) line += " " + hwInfoWord;
    if (v >= 6.0195) {
        char size[8];
        // Only the low 16 bits of the size are written, as four digits.
        std::snprintf(size, sizeof size, "%04X", unsigned(protocol.size() & 0xFFFF));
        line += " " + serial + " " + (sizeWord ? *sizeWord : std::string(size)) + " " + date + " " +
                time;
    }
    return line;
}

bool DeviceImage::hasHwBlock() const {
    return version() > 7.0215;
}
bool DeviceImage::hasStatcBlock() const {
    return version() > 7.0225;
}
bool DeviceImage::hasCalibrationBlock() const {
    return version() > 6.0115;
}

namespace {

// Bit i is set when entry i of the table has `shift` set. Only the first eight entries count.
std::uint8_t flagBits(const std::vector<Cdi>& table) {
    std::uint8_t flags = 0;
    for (std::size_t i = 0; i < table.size() && i < 8; ++i)
        if (table[i].shift) flags |= std::uint8_t(1u << i);
    return flags;
}

std::uint8_t signMagnitude(std::int8_t value) {
    // The sign goes to the top bit and the magnitude to the low seven bits, so -5 becomes 0x85.
    return value < 0 ? std::uint8_t(0x80 | (-int(value) & 0x7F)) : std::uint8_t(value);
}

}  // namespace

std::vector<std::string> DeviceImage::calibrationLines() const {
    // A block given as it stands replaces everything built from `calibration`.
    if (calibrationBlock) return *calibrationBlock;
    const double v = version();
    const Calibration& cal = calibration;
    std::vector<std::string> lines;
    if (cal.markerLine)
        lines.push_back(v >= 6.9 ? "TAVON-RELIK SoftCal " + cal.validity : "TAVON-RELIK SoftCal");
    const std::string count = hexByte(std::uint8_t(cal.table1.size()));
    const std::uint8_t flags = flagBits(cal.table1);
    const std::string tube = hexByte(cal.tubeCode);
    // Each firmware range has its own header layout. Tube code, count, flags, substitute bound and
    // adjust appear only in the ranges that write them.
    if (v < 6.0205)
        lines.push_back("08 " + hexByte(flags) + "00");
    else if (v < 6.0615)
        lines.push_back(count + " " + hexByte(flags) + " " + hexLE(cal.substituteRateBound, 4));
    else if (v < 6.0805)
        lines.push_back(count + " " + hexByte(flags));
    else if (v < 6.9)
        lines.push_back(tube + " " + count + " 00" + hexByte(flags));
    else if (v < 7.0005)
        lines.push_back(tube + " 00 " + count + " " + hexByte(flags));
    else
        lines.push_back(tube + " 00 " + count + " " + hexByte(flags) + " " +
                        hexByte(signMagnitude(cal.adjust)));
    // Below 6.0205 every rate bound is written with 4 digits.
    const bool wide = v >= 6.0205;
    for (const Cdi& cdi : cal.table1) {
        Cdi written = cdi;
        // Narrow tables end with a rate bound of 0, which the parser reads as "no bound".
        if (!wide && cdi.rateBound == 0xFFFFFFFF) written.rateBound = 0;
        lines.push_back(cdiLine(written, wide));
    }
    // The second table always has wide rate bounds and its own header with its count and flags.
    if (v > 7.08) {
        lines.push_back("00 00 " + hexByte(std::uint8_t(cal.table2.size())) + " " +
                        hexByte(flagBits(cal.table2)) + " 00");
        for (const Cdi& cdi : cal.table2) lines.push_back(cdiLine(cdi, true));
    }
    return lines;
}

std::vector<std::string> DeviceImage::protocolLines() const {
    // From 6.0055 the protocol is written directly as "dumpline6" lines. Below that, it is written
    // as a memory image.
    if (version() >= 6.0055) return dumpLines6(protocol);
    // The image is copied so that `image5`'s own protocol is left untouched.
    MemoryImage5 image = image5;
    image.protocol = protocol;
    std::vector<std::string> lines{""};
    for (std::string& l : dumpLines5(image)) lines.push_back(std::move(l));
    return lines;
}

DumpBuilder DeviceImage::builder() const {
    DumpBuilder b;
    // Blocks are added in the order v, h, s, c, b, and each optional block appears only when its
    // threshold is passed.
    b.version(versionLine());
    if (hasHwBlock()) b.hwInfo(hwInfo);
    if (hasStatcBlock()) b.statc(statc);
    if (hasCalibrationBlock()) b.calibration(calibrationLines());
    b.protocol(protocolLines());
    return b;
}

}  // namespace trtest
