// The dump walk: blocks, calibration data and the protocol's dump lines.

#include <gtest/gtest.h>

#include "Log.h"
#include "parser_test_support.h"

using namespace parsertest;
using trtest::Bytes;
using trtest::Cdi;
using trtest::DeviceImage;
using trtest::DumpBuilder;
using trtest::MemoryImage5;
using trtest::Records;

namespace {

// One interval record and one pulse record: 60 pulses in 60 s.
Bytes oneMinute(double firmware) {
    // Picks the record kind by firmware: below 5.99 an old-style interval record, otherwise an
    // interval record whose argument is 11 from 7.0005 and 10 below it. Both cut-offs sit between
    // neighbouring three-digit versions, so 5.98 takes the old record, 7.00 takes 10 and 7.001
    // takes 11.
    Records r;
    if (firmware < 5.99)
        r.oldInterval(0xF4);
    else
        r.interval(firmware >= 7.0005 ? 11 : 10);
    r.pulses(60);
    return r.bytes();
}

// Builds a device image for a firmware string. An empty protocol argument means the default
// one-minute protocol for that firmware; a given protocol is moved in unchanged. Either way the
// bytes go through padShortProtocol with the image's version.
DeviceImage device(const char* firmware, Bytes protocol = {}) {
    DeviceImage d;
    d.firmware = firmware;
    // The firmware is assigned first, and only then is version() read, both for the padding and
    // for choosing the default records.
    d.protocol = padShortProtocol(d.version(),
                                  protocol.empty() ? oneMinute(d.version()) : std::move(protocol));
    return d;
}

// Same image as device(), but with the calibration block given as literal lines, so tests can feed
// malformed or hand-made headers and CDI lines.
DeviceImage withCalibration(const char* firmware, std::vector<std::string> block) {
    DeviceImage d = device(firmware);
    d.calibrationBlock = std::move(block);
    return d;
}

// The dose rate of the only logged interval, or the error text.
std::string singleDoseRate(const std::string& dump) {
    // Parse failure yields "ERROR " plus the parser's message. Any number of rates other than one
    // yields "rates: N". A mismatch therefore shows up as readable text in the EXPECT_EQ output
    // rather than as a crash.
    Parsed p = parse(dump);
    if (!p.ok()) return "ERROR " + p.message();
    std::vector<float> rates = doseRates(*p.records);
    if (rates.size() != 1) return "rates: " + std::to_string(rates.size());
    char text[48];
    // Nine significant digits are enough to tell any two floats apart, so "256.513" and
    // "524.590149" pin the exact float. A whole value such as 256 prints as "256".
    std::snprintf(text, sizeof text, "%.9g", double(rates[0]));
    return text;
}

// Shorthand for one CDI line: rate bound, slope, base and factor. wide selects the line layout,
// and the narrow form (false) is used only for the 6.02 tables below.
std::string cdi(std::uint32_t bound, std::uint16_t slope, std::uint16_t base, std::uint16_t factor,
                bool wide = true) {
    return trtest::cdiLine(Cdi{bound, slope, base, factor}, wide);
}

}  // namespace

// ---- Block walk --------------------------------------------------------------------------------

TEST(DumpWalk, WithoutVersionBlockTheDumpIsOfTheOldestFirmware) {
    // The dump has one junk line, then a format 5 memory image, and no version line at all.
    MemoryImage5 image;
    image.protocol = Records().oldInterval(0xF4).pulses(10).bytes();
    // The same builder calls run twice, because parse takes the dump text while walk takes the
    // line list.
    std::string dump = DumpBuilder().line("junk").protocol5(image).text();
    CallRecorder rec;
    std::vector<std::string> lines = DumpBuilder().line("junk").protocol5(image).lineList();
    // walk returns an empty string on success; any other text is its error.
    EXPECT_EQ(walk(lines, rec), "");
    // Without a version block the walk must report the oldest firmware, 1.99, and the LND 712
    // tube, each exactly once.
    EXPECT_EQ(rec.with("fw_version"), std::vector<std::string>{"fw_version=1.99"});
    EXPECT_EQ(rec.with("cal_tube"), std::vector<std::string>{"cal_tube=LND 712"});
    // Built-in table S1: 10 pulses in 60 s, R = 11, 5696 * 11 / 655360.
    Parsed p = parse(dump);
    ASSERT_TRUE(p.ok()) << p.message();
    ASSERT_EQ(doseRates(*p.records).size(), 1u);
    EXPECT_TRUE(sameBits(doseRates(*p.records)[0], 0.09560547024011612f));
    EXPECT_TRUE(sameBits(doseRates(*p.records)[0], 5696.0f * 11.0f / 655360.0f));
}

TEST(DumpWalk, VersionMarkerFollowedByStandardIsPassedOver) {
    // A full 7.03 dump is preceded by a "v" line and a "Standard" line. Parsing must pass over
    // both and still reach the serial number of the real dump.
    DeviceImage d = device("7.03");
    d.serial = "99999";
    std::string dump =
        DumpBuilder().line("v").line("Standard").lines(d.builder().lineList()).text();
    Parsed p = parse(dump);
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_EQ(p.info.serial_number, "99999");
    // "v" as the very last line has no version line.
    EXPECT_EQ(parse("x\r\nv").message(), "end of dump reached");
    // A "v" followed only by "Standard" also runs off the end, so "Standard" is not taken as a
    // version line.
    EXPECT_EQ(parse("v\r\nStandard").message(), "end of dump reached");
}

// Each case builds a dump with or without the "h" (hardware info) and "s" (statc) blocks. The
// cases show 7.03 needing both blocks. 7.022 needs only "h", passes over an "s" block, and reports
// statc "N/A". 7.02 needs neither, taking its hardware text from the version line.
TEST(DumpWalk, BlocksDependOnTheFirmware) {
    struct Case {
        const char* firmware;
        bool hBlock, sBlock;
        const char* error;
        const char* hwInfo;
        const char* statc;
    };
    for (const Case& c : {
             Case{"7.03", true, true, "", "Hardware 3.1 (c) TAVON-RELIK", "0001 0002 0003"},
             Case{"7.03", false, true, "end of dump reached", "", ""},
             Case{"7.023", true, false, "end of dump reached", "", ""},
             // 7.022 in single precision: above 7.0215, below 7.0225.
             Case{"7.022", true, false, "", "Hardware 3.1 (c) TAVON-RELIK", "N/A"},
             Case{"7.022", true, true, "", "Hardware 3.1 (c) TAVON-RELIK", "N/A"},
             Case{"7.022", false, false, "end of dump reached", "", ""},
             // 7.02: the hardware word of the version line; an "h" block is passed over.
             Case{"7.02", false, false, "", "HW1", "N/A"},
             Case{"7.02", true, true, "", "HW1", "N/A"},
         }) {
        DeviceImage d = device(c.firmware);
        DumpBuilder b;
        // Blocks are appended in the fixed order version, h, s, calibration, protocol. An omitted
        // block is simply left out, not replaced.
        b.version(d.versionLine());
        if (c.hBlock) b.hwInfo(d.hwInfo);
        if (c.sBlock) b.statc(d.statc);
        b.calibration(d.calibrationLines()).protocol(d.protocolLines());
        Parsed p = parse(b.text());
        // The firmware and both flags are streamed into the failure message, since several cases
        // share a firmware.
        EXPECT_EQ(p.message(), c.error) << c.firmware << c.hBlock << c.sBlock;
        // hw_info and statc are compared only for dumps that parse, because the info of a failed
        // parse is not checked.
        if (p.ok()) {
            EXPECT_EQ(p.info.hw_info, c.hwInfo) << c.firmware;
            EXPECT_EQ(p.info.statc, c.statc) << c.firmware;
        }
    }
}

TEST(DumpWalk, BlocksMustComeInOrder) {
    DeviceImage d = device("7.03");
    // The h and s blocks come after the calibration block here. Although every block is present,
    // the parse fails with "end of dump reached" rather than accepting them out of order.
    std::string dump = DumpBuilder()
                           .version(d.versionLine())
                           .calibration(d.calibrationLines())
                           .hwInfo(d.hwInfo)
                           .statc(d.statc)
                           .protocol(d.protocolLines())
                           .text();
    EXPECT_EQ(parse(dump).message(), "end of dump reached");
}

// ---- Calibration -------------------------------------------------------------------------------

TEST(Calibration, BuiltInTablesByFirmware) {
    struct Case {
        const char* firmware;
        std::uint64_t pulses;
        const char* tube;
        float dose;
    };
    // One case per built-in table. The pulse count sets the rate R, so cases with 300, 4688 or
    // 40000 pulses land in different segments of a table. The expected floats must match bit for
    // bit.
    for (const Case& c : {
             Case{"2.23", 10, "LND 712", 0.09560547024011612f},   // S1
             Case{"4.00", 10, "LND 712", 5360.0f * 11 / 655360},  // S2
             Case{"5.29", 10, "LND 712", 6403.0f * 11 / 655360},  // S3
             // S4: R = 320, third segment, excess 120: (5345 + 96) * 320 / 655360.
             Case{"5.30", 300, "LND 712", 2.65673828125f},
             Case{"5.33", 4688, "LND 712", 55.39067459106445f},   // R = 5001, slope 1/7
             Case{"5.33", 40000, "LND 712", 685.9676513671875f},  // last segment, slope 1/21
             Case{"5.36", 300, "ZP 1401", 2.72998046875f},        // S5, first segment
             Case{"6.00", 300, "LND 712", 2.46484375f},           // S6, second segment
             Case{"6.011", 300, "LND 712", 2.46484375f},          // up to 6.0115
         }) {
        // Each case replaces the default protocol below with its own pulse count, keeping the
        // record kind that oneMinute would choose.
        DeviceImage d = device(c.firmware);
        d.letters = "";
        Records r;
        // The record kind follows the 5.99 cut-off as in oneMinute, but the interval argument is
        // fixed at 10 for every case here.
        if (d.version() < 5.99)
            r.oldInterval(0xF4);
        else
            r.interval(10);
        d.protocol = r.pulses(c.pulses).bytes();
        // For these firmwares only success and an empty record list are checked. continue skips
        // the tube and dose checks, since no rate is produced.
        if (d.version() >= 6.0055) {
            // Firmware from 6.0055 to below 6.0195 gives no protocol length: empty protocol.
            Parsed p = parse(d.dumpText());
            ASSERT_TRUE(p.ok()) << p.message();
            EXPECT_TRUE(p.records->empty());
            continue;
        }
        CallRecorder rec;
        // The walk must succeed and report exactly the case's tube name. The tube is checked on
        // the line list, while the dose is checked on the parsed text.
        EXPECT_EQ(walk(d.builder().lineList(), rec), "") << c.firmware;
        EXPECT_EQ(rec.with("cal_tube"), std::vector<std::string>{std::string("cal_tube=") + c.tube})
            << c.firmware;
        Parsed p = parse(d.dumpText());
        ASSERT_TRUE(p.ok()) << c.firmware << p.message();
        ASSERT_EQ(doseRates(*p.records).size(), 1u);
        EXPECT_TRUE(sameBits(doseRates(*p.records)[0], c.dose))
            << c.firmware << ": " << doseRates(*p.records)[0];
    }
}

TEST(Calibration, BlockErrors) {
    struct Case {
        const char* firmware;
        std::vector<std::string> block;
        const char* error;
    };
    // A single well-formed CDI with the largest bound, so every rate falls into it. It lets each
    // case break just the marker or header line and nothing else.
    const std::string c1 = cdi(0xFFFFFFFF, 0, 1000, 500);
    // The marker line that the cases treat as valid. The cases show the prefix, the case-sensitive
    // word SoftCal and the validity word each give their own error.
    const std::string gueltig = "TAVON-RELIK SoftCal gueltig";
    for (const Case& c : std::vector<Case>{
             // Marker line.
             {"7.03",
              {"TAVON-RELIKX SoftCal gueltig", "B0 00 01 00 00", c1},
              "parse_cdm: m0 corrupt"},
             {"7.03",
              {"TAVON-RELIK Softcal gueltig", "B0 00 01 00 00", c1},
              "parse_cdm: m1 corrupt"},
             {"7.03", {"TAVON-RELIK", "B0 00 01 00 00", c1}, "parse_cdm: m1 corrupt"},
             {"7.03",
              {"TAVON-RELIK SoftCal ungueltig", "B0 00 01 00 00", c1},
              "parse_cdm: SoftCal data invalid"},
             {"7.03", {"TAVON-RELIK SoftCal", "B0 00 01 00 00", c1}, "parse_cdm: m2 corrupt"},
             {"6.90", {"TAVON-RELIK SoftCal valid", "B0 00 01 00", c1}, "parse_cdm: m2 corrupt"},
             {"7.03", {gueltig}, "end of dump reached"},
             {"7.03", {}, "end of dump reached"},
             // First header, by firmware.
             {"7.03", {gueltig, "B", c1}, "parse_cdh: V0 corrupt"},
             {"7.03", {gueltig, ""}, "parse_cdh: V0 corrupt"},
             {"6.02", {"08 000", c1}, "parse_cdh: V1/4 corrupt"},
             {"6.02", {"08 0000 X", c1}, "parse_cdh: output contains additional crap in V2: \"X\""},
             {"6.03", {"01 000 FFFF", c1}, "parse_cdh: V1/2 corrupt"},
             {"6.03", {"01", c1}, "parse_cdh: V1/2 corrupt"},
             {"6.03", {"01 00", c1}, "parse_cdh: V2 corrupt"},
             {"6.03",
              {"01 00 FFFF X", c1},
              "parse_cdh: output contains additional crap in V3: \"X\""},
             {"6.07",
              {"01 00 FFFF", c1},
              "parse_cdh: output contains additional crap in V2: \"FFFF\""},
             {"6.50", {"B0 01", c1}, "parse_cdh: V2 corrupt"},
             {"6.50",
              {"B0 01 000 X", c1},
              "parse_cdh: output contains additional crap in V3: \"X\""},  // before V2's length
             {"6.50", {"B0 01 000", c1}, "parse_cdh: V2 corrupt"},
             {"6.95", {gueltig, "B0 00 01", c1}, "parse_cdh: V3 corrupt"},
             {"6.95",
              {gueltig, "B0 00 01 00 00", c1},
              "parse_cdh: output contains additional crap in V4: \"00\""},
             {"7.03", {gueltig, "B0 00 01 00", c1}, "parse_cdh: V4 corrupt"},
             {"7.03",
              {gueltig, "B0 00 01 00 00 X", c1},
              "parse_cdh: output contains additional crap in V5: \"X\""},
             {"7.03", {gueltig, "B0 00 01 00 80", c1}, "parse_cdh: adjust value corrupt: \"80\""},
             {"7.03", {gueltig, "B0 00 01 00 100", c1}, "parse_cdh: adjust value corrupt: \"100\""},
             {"7.03", {gueltig, "B0 00 09 00 00", c1}, "parse_cdh: can't deal with 9 CDIs"},
             {"7.03", {gueltig, "B0 00 FF 00 00", c1}, "parse_cdh: can't deal with 255 CDIs"},
             {"6.07", {"0A 00", c1}, "parse_cdh: can't deal with 10 CDIs"},
             // More CDIs announced than lines left.
             {"7.03", {gueltig, "B0 00 03 00 00", c1, c1}, "end of dump reached"},
             // Second header from 7.09 on.
             {"7.09", {gueltig, "B0 00 01 00 00", c1}, "end of dump reached"},
             {"7.09", {gueltig, "B0 00 01 00 00", c1, "00 0 01 00 00"}, "parse_cdh1: V1 corrupt"},
             {"7.09", {gueltig, "B0 00 01 00 00", c1, "00 00 01 00"}, "parse_cdh1: V4 corrupt"},
             {"7.09",
              {gueltig, "B0 00 01 00 00", c1, "00 00 01 00 00 X"},
              "parse_cdh1: output contains additional crap in V5: \"X\""},
             {"7.09",
              {gueltig, "B0 00 01 00 00", c1, "00 00 09 00 00"},
              "parse_cdh1: can't deal with 9 CDIs"},
             {"7.09", {gueltig, "B0 00 01 00 00", c1, "00 00 02 00 00", c1}, "end of dump reached"},
         }) {
        // The default dump puts the protocol after the block. That suffices for cases whose error
        // comes from the block itself.
        DeviceImage d = withCalibration(c.firmware, c.block);
        std::string dump = d.dumpText();
        if (std::string(c.error) == "end of dump reached") {
            // Nothing after the calibration block, so that no later line can stand in.
            DumpBuilder b;
            // h and s blocks are added only when this firmware expects them, so the walk still
            // reaches the calibration block before running out of lines.
            b.version(d.versionLine());
            if (d.hasHwBlock()) b.hwInfo(d.hwInfo);
            if (d.hasStatcBlock()) b.statc(d.statc);
            dump = b.calibration(c.block).text();
        }
        // The block is printed in full on failure, since many cases share a firmware and differ
        // only in one line.
        EXPECT_EQ(parse(dump).message(), c.error)
            << c.firmware << " " << ::testing::PrintToString(c.block);
    }
}

TEST(Calibration, DeviceTablesGiveTheDoseRate) {
    // 60 pulses in 60 s: R = 512 from 6.9 (scale 512), R = 64 below.
    struct Case {
        const char* firmware;
        std::vector<std::string> block;
        const char* dose;
    };
    const std::string gueltig = "TAVON-RELIK SoftCal gueltig";
    const std::string plain = cdi(0xFFFFFFFF, 0, 1000, 500);  // dose = R / 2
    // Worked through for 6.02: R = 64, and the first CDI's bound 10 is below 64, so the next CDI
    // applies. Its bound 0 means unbounded, and factor 500 halves R to 32. With 7.03 and the plain
    // CDI, R = 512 gives 256.
    for (const Case& c : std::vector<Case>{
             {"7.03", {gueltig, "B0 00 01 00 00", plain}, "256"},
             // The marker line is optional.
             {"7.03", {"B0 00 01 00 00", plain}, "256"},
             // Below 6.9 the validity word is not looked at.
             {"6.89", {"TAVON-RELIK SoftCal ungueltig", "B0 01 0000", plain}, "32"},
             // Adjust byte in sign and magnitude: 0x81 is -1, dose factor 63/64.
             {"7.03", {gueltig, "B0 00 01 00 81", plain}, "252"},
             {"7.03", {gueltig, "B0 00 01 00 01", plain}, "260"},
             {"7.03", {gueltig, "B0 00 01 00 C0", plain}, "0"},    // -64: factor 0
             {"7.03", {gueltig, "B0 00 01 00 C1", plain}, "nan"},  // below -64: negative
             // Count 0: no table at all.
             {"7.03", {gueltig, "B0 00 00 00 00"}, "nan"},
             // Rate above every bound.
             {"7.03", {gueltig, "B0 00 01 00 00", cdi(511, 0, 1000, 500)}, "nan"},
             {"7.03", {gueltig, "B0 00 02 00 00", cdi(511, 0, 1000, 1), plain}, "256"},
             {"7.03", {gueltig, "B0 00 01 00 00", cdi(512, 0, 1000, 500)}, "256"},
             // Denominator 0 and a denominator that wraps below zero.
             {"7.03", {gueltig, "B0 00 01 00 00", cdi(0xFFFFFFFF, 0, 0, 500)}, "nan"},
             {"7.03",
              {gueltig, "B0 00 01 00 00", cdi(0xFFFFFFFF, 65535, 10, 500)},
              "4.57763672e-05"},
             // Shift flag of CDI 0: slope * R >> 16 instead of >> 8.
             {"7.03", {gueltig, "B0 00 01 01 00", cdi(0xFFFFFFFF, 256, 1000, 500)}, "256.513"},
             {"7.03", {gueltig, "B0 00 01 00 00", cdi(0xFFFFFFFF, 256, 1000, 500)}, "524.590149"},
             // The shift flag of CDI n is bit n: here only CDI 1 shifts.
             {"7.03",
              {gueltig, "B0 00 02 02 00", cdi(511, 0, 1000, 1), cdi(0xFFFFFFFF, 256, 1000, 500)},
              "256.513"},
             {"7.03",
              {gueltig, "B0 00 02 01 00", cdi(511, 0, 1000, 1), cdi(0xFFFFFFFF, 256, 1000, 500)},
              "524.590149"},
             // 6.02: narrow lines; count 8, a rate bound of 0 ends the table unbounded.
             {"6.02", {"08 0000", cdi(10, 0, 1000, 1, false), cdi(0, 0, 1000, 500, false)}, "32"},
             // 6.03: an unbounded CDI takes the header's substitute bound.
             {"6.03", {"02 00 4000", cdi(10, 0, 1000, 1), plain}, "32"},
             {"6.03", {"02 00 1000", cdi(10, 0, 1000, 1), plain}, "nan"},  // bound 16 < 64
             {"6.03", {"02 00 400", cdi(10, 0, 1000, 1), plain}, "nan"},   // odd: bound 0
             {"6.07", {"01 00", plain}, "32"},
             {"6.50", {"B0 01 0000", plain}, "32"},
             {"6.95", {gueltig, "B0 00 01 00", plain}, "256"},
             // 7.08 reads no second header: the dump's lines after table 1 are skipped.
             {"7.08", {gueltig, "B0 00 01 00 00", plain}, "256"},
             {"7.09", {gueltig, "B0 00 01 00 00", plain, "00 00 01 00 00", plain}, "256"},
         }) {
        // Each case builds a full dump around the literal block and compares the formatted rate,
        // with "nan" standing for an undefined result.
        EXPECT_EQ(singleDoseRate(withCalibration(c.firmware, c.block).dumpText()), c.dose)
            << c.firmware << " " << ::testing::PrintToString(c.block);
    }
}

TEST(Calibration, TubeCodeOfTheHeader) {
    struct Case {
        const char* firmware;
        const char* header;
        const char* tube;
    };
    for (const Case& c : {
             Case{"7.03", "B0 00 01 00 00", "LND 712"}, Case{"7.03", "B8 00 01 00 00", "ZP 1401"},
             Case{"7.03", "62 00 01 00 00", "N205"}, Case{"7.03", "B1 00 01 00 00", "unknown"},
             Case{"6.50", "B8 01 0000", "ZP 1401"},
             Case{"6.07", "01 00", "unknown"},  // no tube code before 6.0805
         }) {
        // Each header is followed by a single unbounded CDI, so only the header decides the tube.
        DeviceImage d = withCalibration(c.firmware, {c.header, cdi(0xFFFFFFFF, 0, 1000, 500)});
        CallRecorder rec;
        EXPECT_EQ(walk(d.builder().lineList(), rec), "") << c.header;
        // The cases map header code B0 to LND 712, B8 to ZP 1401, 62 to N205, and anything else to
        // "unknown". 6.07 headers give "unknown" whatever they hold.
        EXPECT_EQ(rec.with("cal_tube"),
                  std::vector<std::string>{std::string("cal_tube=") + c.tube});
        // The info's tube comes from the version line alone.
        EXPECT_EQ(parse(d.dumpText()).info.fw_tube, "LND 712");
    }
}

TEST(Calibration, SecondTableServesCalibrationSetsOtherThanZero) {
    // A 7.09 image has two tables. Switching the calibration set in the protocol decides which one
    // applies to each pulse record.
    DeviceImage d = device("7.09");
    d.calibration.table1 = {Cdi{0xFFFFFFFF, 0, 1000, 500}};  // dose = R / 2
    d.calibration.table2 = {Cdi{0xFFFFFFFF, 0, 1000, 250}};  // dose = R / 4
    d.protocol = Records()
                     .interval(11)
                     .pulses(60)
                     .cdsCode(0xEB)  // set 1
                     .pulses(60)
                     .cdsCode(0xFF)  // set 21
                     .pulses(60)
                     .cdsCode(0xEA)  // set 0
                     .pulses(60)
                     .bytes();
    Parsed p = parse(d.dumpText());
    ASSERT_TRUE(p.ok()) << p.message();
    // The cds codes come out as set numbers, and each pulse record keeps its 60 pulses in 60 s.
    EXPECT_EQ(describe(*p.records),
              (std::vector<std::string>{"interval 60", "pulses 60/60", "cds 1", "pulses 60/60",
                                        "cds 21", "pulses 60/60", "cds 0", "pulses 60/60"}));
    // R = 512 throughout. Set 0 uses table 1 (R / 2 = 256). Sets 1 and 21 both use table 2 (R / 4
    // = 128), as does every set other than zero.
    EXPECT_EQ(doseRates(*p.records), (std::vector<float>{256, 128, 128, 256}));
}

TEST(Calibration, SecondHeaderGivesTheFlagBitsOfTable2) {
    // V3 of the second header holds table 2's flag bits; only its CDI 1 shifts.
    DeviceImage d = device("7.09", Records().interval(11).cdsCode(0xEB).pulses(60).bytes());
    // Table 2 has a bounded CDI 0 that R = 512 passes over and an unbounded CDI 1 carrying the
    // shift flag. The protocol switches to set 1 first, so table 2 gives the rate.
    d.calibration.table2 = {Cdi{511, 0, 1000, 1}, Cdi{0xFFFFFFFF, 256, 1000, 500, true}};
    std::vector<std::string> block = d.calibrationLines();
    // The second header is the third line from the end of the built block; its fourth field 02 has
    // only bit 1 set.
    ASSERT_EQ(block[block.size() - 3], "00 00 02 02 00");
    EXPECT_EQ(singleDoseRate(d.dumpText()), "256.513");
    // The same table without the flag: the slope term shifts by 8 only.
    block[block.size() - 3] = "00 00 02 00 00";
    // The edited lines replace the generated block, so the dump is rebuilt from them instead of
    // from calibration.table2.
    d.calibrationBlock = block;
    EXPECT_EQ(singleDoseRate(d.dumpText()), "524.590149");
}

// ---- Protocol dump lines -----------------------------------------------------------------------

TEST(DumpLines, HeaderLine) {
    DeviceImage d = device("7.03");
    std::string dump = d.dumpText();
    EXPECT_TRUE(parse(dump).ok());
    std::string other = dump;
    // 21 is the length of "TAVON-RELIK Protokoll". Changing one letter's case makes the header
    // line fail, so the match is case-sensitive.
    other.replace(other.find("TAVON-RELIK Protokoll"), 21, "TAVON-RELIK protokoll");
    EXPECT_EQ(parse(other).message(), "parse_prot: bad header");
    // The dump is cut just before the header, so the protocol header is never found and the parse
    // runs out of lines.
    std::string cut = dump.substr(0, dump.find("TAVON-RELIK Protokoll"));
    EXPECT_EQ(parse(cut).message(), "end of dump reached");
}

TEST(DumpLines, Format6) {
    // A line of 32 bytes is 64 hex digits followed by a two-digit checksum, here E0 for 32 bytes
    // of 0xFF.
    const std::string ff = trtest::dumpLine6(Bytes(32, 0xFF));
    EXPECT_EQ(ff, std::string(64, 'F') + "E0");
    // The first format 6 line of the one-minute protocol, used as the well-formed line the length
    // cases cut or extend.
    const std::string good = trtest::dumpLines6(oneMinute(7.03))[0];
    struct Line {
        std::string line;
        std::string error;
    };
    // Cases: a line one character short and one character long are rejected as improper length; a
    // wrong checksum reports both values in lower case; lower-case hex digits are accepted.
    for (const Line& c : std::vector<Line>{
             {good, ""},
             {good.substr(0, 65), "parse_prot: dumpline6: improper len: " + good.substr(0, 65)},
             {good + "0", "parse_prot: dumpline6: improper len: " + good + "0"},
             {std::string(64, 'F') + "E1", "parse_prot: checksum error: e0 vs. e1"},
             {std::string(64, 'F') + "e0", ""},  // lower-case digits read alike
         }) {
        DeviceImage d = device("7.03");
        // 0x0020 = 32 bytes, so exactly one dump line is read and its content alone decides the
        // result.
        d.sizeWord = "0020";
        std::string dump = d.builder().text();
        // Everything after the last CRLF, which is the single protocol line, is replaced by the
        // case's line.
        dump.replace(dump.rfind("\r\n") + 2, std::string::npos, c.line);
        EXPECT_EQ(parse(dump).message(), c.error) << c.line;
    }
}

TEST(DumpLines, Format6ReadsWholeLinesUpToTheLength) {
    // Bytes past the length hold a bad code that must never be decoded.
    Bytes bytes = Records().interval(11).pulses(1).pulses(2).bytes();
    // The records are padded with 0x08 up to 40 bytes and with 0xF0 up to 64. Only a length that
    // reaches past byte 40 makes the parser decode the 0xF0 bytes.
    bytes.resize(40, 0x08);
    bytes.resize(64, 0xF0);
    struct Case {
        const char* size;
        std::size_t extraLines;
        const char* error;
        std::size_t records;
    };
    // "0028" is 40 bytes: two lines are read and only 40 bytes decoded. "0040" is 64 bytes, so the
    // 0xF0 padding is decoded and rejected. "0041" is 65 bytes, which needs a third line that the
    // dump lacks.
    for (const Case& c : {
             Case{"0028", 0, "", 20},  // 40 bytes: two lines read, 40 decoded
             Case{"0040", 0, "parse_prot: bad 0xF? code: F0", 0},
             Case{"0028", 3, "", 20},  // lines beyond the length stay unread
             Case{"0041", 0, "end of dump reached", 0},
         }) {
        DeviceImage d = device("7.03", bytes);
        d.sizeWord = c.size;
        std::vector<std::string> lines = d.builder().lineList();
        // Extra lines after the protocol must not change the result when the length is covered by
        // the lines before them.
        for (std::size_t i = 0; i < c.extraLines; ++i) lines.push_back("garbage");
        Parsed p = parse(DumpBuilder().lines(lines).text());
        EXPECT_EQ(p.message(), c.error) << c.size;
        if (p.ok()) {
            EXPECT_EQ(p.records->size(), c.records);
            // Every successful case reports 40 valid bytes, whether or not garbage lines follow.
            EXPECT_EQ(p.info.valid_bytes, 40);
        }
    }
}

TEST(DumpLines, Format6WithoutLengthIsEmpty) {
    // 6.01 gives no protocol length: no line is read, whatever follows.
    DeviceImage d = device("6.01");
    d.letters = "";
    // A garbage line after the dump must not be read as protocol data for this firmware.
    std::string dump = d.builder().line("garbage").text();
    Parsed p = parse(dump);
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_TRUE(p.records->empty());
    EXPECT_EQ(p.info.valid_bytes, 0);
}

TEST(DumpLines, Format5MemoryImage) {
    struct Case {
        std::uint8_t f1, f2;
        std::uint32_t serial;
        const char* features;
        const char* serialText;
        std::vector<std::string> badData;
    };
    for (const Case& c : {
             // Cases pair the two feature bytes with the expected features text and the serial
             // text built from serialBcd. The last two cases also expect "Bad Data" log lines
             // naming the offending entries.
             Case{0x5A, 0x5A, 0x012345, "3", "012345", {}},
             Case{0xFF, 0xA5, 0x012345, "0", "012345", {}},
             Case{0x5A, 0xFF, 0x012345, "1", "012345", {}},
             Case{0x00, 0x5A, 0x012345, "2", "012345", {"Bad Data: 7 sanitized: 0\n"}},
             Case{0x5A,
                  0x12,
                  0x150001,
                  "1",
                  "150001",
                  {"Bad Data: 1 sanitized: 0\n", "Bad Data: 8 sanitized: 0\n"}},
         }) {
        DeviceImage d = device("5.00", Bytes{});
        d.letters = "";
        d.protocol.clear();  // end pointer 0x100: empty protocol
        d.image5.feature1 = c.f1;
        d.image5.feature2 = c.f2;
        d.image5.serialBcd = c.serial;
        // ScopedCapture collects the log texts written during the parse, so the "Bad Data" lines
        // can be checked.
        trlog::ScopedCapture capture;
        Parsed p = parse(d.dumpText());
        ASSERT_TRUE(p.ok()) << p.message();
        EXPECT_TRUE(p.records->empty());
        EXPECT_EQ(p.info.features, c.features);
        EXPECT_EQ(p.info.serial_number, c.serialText);
        EXPECT_EQ(p.info.valid_bytes, 0);
        std::vector<std::string> bad;
        // rfind with start position 0 can only match at index 0, so this keeps texts that begin
        // with "Bad Data".
        for (const std::string& t : capture.texts())
            if (t.rfind("Bad Data", 0) == 0) bad.push_back(t);
        EXPECT_EQ(bad, c.badData);
    }
}

TEST(DumpLines, Format5Errors) {
    // linesOf puts an empty line in front of the memory dump lines, because the parser expects a
    // blank line there (see the noBlank case).
    auto linesOf = [](MemoryImage5 image) {
        std::vector<std::string> lines{""};
        for (const std::string& l : trtest::dumpLines5(image)) lines.push_back(l);
        return lines;
    };
    MemoryImage5 image;
    image.protocol = oneMinute(5.00);
    std::vector<std::string> good = linesOf(image);

    struct Case {
        std::vector<std::string> lines;
        std::string error;
    };
    std::vector<std::string> skip = good;
    skip.erase(skip.begin() + 3);  // 0x0020 is missing: 0x0010 is followed by 0x0030
    std::vector<std::string> noBlank(good.begin() + 1, good.end());
    std::vector<std::string> shortLine = good;
    // The second memory line loses its last character, so it fails the line-length check.
    shortLine[2].pop_back();
    MemoryImage5 low = image, high = image;
    // endPointer values 0x0FF and 0x800 are both rejected, while 0x100 serves as the
    // empty-protocol value in the previous test.
    low.endPointer = 0x0FF;
    high.endPointer = 0x800;
    for (const Case& c : std::vector<Case>{
             {good, ""},
             {skip, "parse_prot: inconsistent address at 0x20"},
             {noBlank, "parse_prot: missing blank line"},
             {{}, "end of dump reached"},
             {shortLine, "parse_prot: dumpline5: improper len: " + shortLine[2]},
             {linesOf(low), "parse_prot: invalid protocol pointer: 0xff"},
             {linesOf(high), "parse_prot: invalid protocol pointer: 0x800"},
             {std::vector<std::string>(good.begin(), good.end() - 1), "end of dump reached"},
         }) {
        // "Version 5.00" selects the format 5 memory dump for the protocol lines.
        std::string dump = DumpBuilder().version("Version 5.00").protocol(c.lines).text();
        EXPECT_EQ(parse(dump).message(), c.error);
    }
    // Separators are not checked.
    std::vector<std::string> dashes = good;
    for (std::string& l : dashes)
        for (std::size_t i = 4; i < l.size(); i += 3) l[i] = '-';
    EXPECT_EQ(parse(DumpBuilder().version("Version 5.00").protocol(dashes).text()).message(), "");
}

TEST(DumpWalk, EveryFirmwareBoundaryReadsInSinglePrecision) {
    // Each pair straddles a threshold; the builder lays out blocks, headers and dump lines by
    // the same single-precision rule, so a threshold read in double precision breaks a pair.
    for (const char* firmware :
         {"1.99",  "2.23",  "2.24",  "4.09",  "4.10",  "5.29",  "5.30",  "5.33",  "5.34",
          "5.37",  "5.38",  "5.98",  "5.99",  "6.00",  "6.005", "6.006", "6.011", "6.012",
          "6.019", "6.020", "6.021", "6.061", "6.062", "6.080", "6.081", "6.89",  "6.90",
          "7.00",  "7.001", "7.02",  "7.021", "7.022", "7.023", "7.08",  "7.081", "7.09"}) {
        // Each firmware uses the default one-minute protocol laid out by the builder.
        DeviceImage d = device(firmware);
        Parsed p = parse(d.dumpText());
        ASSERT_TRUE(p.ok()) << firmware << ": " << p.message();
        // version() comes back as a double here, while the parser compares in single precision;
        // hence the ranges cover both sides of each threshold.
        const double v = d.version();
        std::vector<std::string> expected = {"interval 60", "pulses 60/60"};
        // Firmware from 6.0055 to below 6.0195 gives no protocol length, so the protocol decodes
        // to no records.
        if (v >= 6.0055 && v < 6.0195) expected.clear();  // no protocol length
        EXPECT_EQ(describe(*p.records), expected) << firmware;
    }
}
