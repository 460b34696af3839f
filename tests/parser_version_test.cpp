// The version line: parse_v through parseVersion and directly, and check_serial.

#include <gtest/gtest.h>

#include "Log.h"
#include "parser_test_support.h"

using namespace parsertest;

namespace {

// The info as one line of "key=value" pairs in a fixed order; absent entries are left out.
std::string summary(const ParserInfo& info) {
    // Present entries are joined with " | " after the first. Absent optionals are skipped, so the
    // "N/A" texts in the expected results come from the parser itself.
    std::string s;
    auto add = [&](const char* key, const std::optional<std::string>& value) {
        if (value) s += std::string(s.empty() ? "" : " | ") + key + "=" + *value;
    };
    add("fw", info.fw_version);
    add("tube", info.fw_tube);
    add("type", info.type);
    add("features", info.features);
    add("hw", info.hw_info);
    add("sn", info.serial_number);
    add("date", info.date);
    add("time", info.time);
    // Checked for presence, not for zero, so old firmware shows len=0.
    if (info.protocol_length) s += " | len=" + std::to_string(*info.protocol_length);
    return s;
}

// A success becomes the summary and a failure becomes "ERROR " plus the error text, so both kinds
// of case compare with one string.
std::string parseToSummary(const std::string& line) {
    Error error;
    std::optional<ParserInfo> info = parseVersion(line, &error);
    return info ? summary(*info) : "ERROR " + error.localizedDescription();
}

}  // namespace

TEST(VersionLine, ReadsEachFirmwareFamily) {
    struct Case {
        const char* line;
        const char* expected;
    };
    for (const Case& c : {
             // Sizes are read as hex words: 0100 gives len=256, 1FFF gives 8191 and FFFF gives
             // 65535. For the letter forms "2.0a" and "2.0s", the fw text carries a bracketed
             // number, 2.01 and 2.19.
             Case{"Version 7.03LB07 12345 0100 17.03.2021 12:34:56",
                  "fw=7.03LB07 | tube=LND 712 | type=Batt | features=7 | sn=12345 | "
                  "date=17.03.2021 | time=12:34:56 | len=256"},
             // 6.9 to below 7.0215: a hardware word after the firmware word.
             Case{"Version 6.90CA012 HW1.2 12345 1FFF d t",
                  "fw=6.90CA012 | tube=ZP 1401 | type=Akku | features=12 | hw=HW1.2 | sn=12345 | "
                  "date=d | time=t | len=8191"},
             Case{"Version 7.021na007 HW 7000 FFFF d t",
                  "fw=7.021na007 | tube=N205 | type=Akku | features=07 | hw=HW | sn=7000 | "
                  "date=d | time=t | len=65535"},
             // 7.022 read in single precision lies above 7.0215: no hardware word.
             Case{"Version 7.022lb07 12345 0100 d t",
                  "fw=7.022lb07 | tube=LND 712 | type=Batt | features=7 | sn=12345 | date=d | "
                  "time=t | len=256"},
             Case{"Version 6.89LB07 12345 0100 d t",
                  "fw=6.89LB07 | tube=LND 712 | type=Batt | features=7 | hw=N/A | sn=12345 | "
                  "date=d | time=t | len=256"},
             // Below 6.0195 nothing after the firmware word is read.
             Case{"Version 6.01LB07 12345 0100 d t extra words",
                  "fw=6.01LB07 | tube=N/A | type=N/A | hw=N/A | date=N/A | time=N/A | len=0"},
             Case{"Version 6.019LB07",
                  "fw=6.019LB07 | tube=N/A | type=N/A | hw=N/A | date=N/A | time=N/A | len=0"},
             Case{"Version 2.0a",
                  "fw=2.0a (2.01) | tube=N/A | type=N/A | hw=N/A | date=N/A | time=N/A | len=0"},
             Case{"Version 2.0s",
                  "fw=2.0s (2.19) | tube=N/A | type=N/A | hw=N/A | date=N/A | time=N/A | len=0"},
             Case{"Version 1.99",
                  "fw=1.99 | tube=N/A | type=N/A | hw=N/A | date=N/A | time=N/A | len=0"},
             // Missing letters: N/A for what is not there.
             Case{"Version 7.03 12345 0100 d t",
                  "fw=7.03 | tube=N/A | type=N/A | features=N/A | sn=12345 | date=d | time=t | "
                  "len=256"},
             Case{"Version 7.03l 12345 0100 d t",
                  "fw=7.03l | tube=LND 712 | type=N/A | features=N/A | sn=12345 | date=d | "
                  "time=t | len=256"},
             Case{"Version 7.03cB 12345 0100 d t",
                  "fw=7.03cB | tube=ZP 1401 | type=Batt | features=N/A | sn=12345 | date=d | "
                  "time=t | len=256"},
             Case{"Version 7.03XZ7 12345 0100 d t",
                  "fw=7.03XZ7 | tube=unknown | type=unknown | features=unknown | sn=12345 | "
                  "date=d | time=t | len=256"},
             // The firmware text is cut to 11 characters.
             Case{"Version 7.03LB123456789 12345 0100 d t",
                  "fw=7.03LB12345 | tube=LND 712 | type=Batt | features=123456789 | sn=12345 | "
                  "date=d | time=t | len=256"},
             // Runs of blanks and tabs separate like one; the size reads in hex, low 16 bits.
             Case{"Version \t 7.03LB07\t\t12345  10007 d t",
                  "fw=7.03LB07 | tube=LND 712 | type=Batt | features=7 | sn=12345 | date=d | "
                  "time=t | len=7"},
         }) {
        // Streaming the line makes a failing case name its input.
        EXPECT_EQ(parseToSummary(c.line), c.expected) << c.line;
    }
}

TEST(VersionLine, ErrorTexts) {
    struct Case {
        const char* line;
        const char* error;
    };
    for (const Case& c : {
             // 10006 read as hex is 0x10006, whose low 16 bits are 6, so it fails like a plain 6,
             // while 7 passes. In the last case, 12345 is taken as the hardware word, 0100 as the
             // serial, d as a hex size of 13 and t as the date, leaving no time word.
             Case{"", "parse_v: magic missing"},
             Case{"version 7.03LB07", "parse_v: magic missing"},
             Case{"Version", "parse_v: version missing"},
             Case{"Version 6.9LB07 HW 12345 0100 d t",
                  "parse_v: length of fw version is non-standard: 3"},
             Case{"Version 2.0t", "parse_v: length of fw version is non-standard: 3"},
             Case{"Version 7.0300LB", "parse_v: length of fw version is non-standard: 6"},
             Case{"Version LB07", "parse_v: length of fw version is non-standard: 0"},
             Case{"Version 1.98", "parse_v: dump too old: 1.98"},
             Case{"Version 7.03LB07", "parse_v: S/N missing"},
             Case{"Version 6.90LB07", "parse_v: HW info missing"},
             Case{"Version 6.90LB07 HW", "parse_v: S/N missing"},
             Case{"Version 7.03LB07 12345", "parse_v: size missing"},
             Case{"Version 7.03LB07 12345 6", "parse_v: amount of valid bytes seems wrong: 6"},
             Case{"Version 7.03LB07 12345 10006",
                  "parse_v: amount of valid bytes seems wrong: 10006"},
             Case{"Version 7.03LB07 12345 0100", "parse_v: date missing"},
             Case{"Version 7.03LB07 12345 0100 d", "parse_v: time missing"},
             Case{"Version 7.03LB07 12345 0100 d t x y",
                  "parse_v: output contains additional crap: \"x\""},
             Case{"Version 6.90LB07 HW 12345 0100 d t x",
                  "parse_v: output contains additional crap: \"x\""},
             // Without its hardware word every later word is read one place early.
             Case{"Version 6.90LB07 12345 0100 d t", "parse_v: time missing"},
         }) {
        // Every case must fail; a line that parsed would show its summary instead of the ERROR
        // text.
        EXPECT_EQ(parseToSummary(c.line), std::string("ERROR ") + c.error) << c.line;
    }
}

// The letters X, Z and 7 are not recognised. So before each of tube, type and features, a bad-data
// call with kinds 4, 5 and 6 comes first, followed by the text "unknown".
TEST(VersionLine, CallsBackInOrderAndReportsBadLetters) {
    CallRecorder rec;
    // A writable array is used because parse_v ends each word in place.
    char line[] = "Version 7.03XZ7 12345 0100 d t";
    double fw = 0;
    std::uint16_t length = 0;
    ASSERT_EQ(parse_v(rec.table(), line, &fw, &length), nullptr);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{
                             "version_line=Version 7.03XZ7 12345 0100 d t",
                             "fw_version=7.03XZ7",
                             "bad_data=4,0",
                             "fw_tube=unknown",
                             "bad_data=5,0",
                             "type=unknown",
                             "bad_data=6,0",
                             "features=unknown",
                             "serial_number=12345",
                             "date=d",
                             "time=t",
                         }));
    // fw holds the single-precision reading widened to double, so it equals double(7.03f), not
    // 7.03.
    EXPECT_EQ(fw, double(7.03f));
    // The size word 0100 read as hex.
    EXPECT_EQ(length, 0x100);
    // The line has been cut into words in place.
    EXPECT_STREQ(line, "Version");
    // Offset 8 skips "Version" and the blank after it, whose place now holds a terminator.
    EXPECT_STREQ(line + 8, "7.03XZ7");
}

// Each case checks what the out-parameters hold after parse_v returns, whether it failed or not.
TEST(VersionLine, OutParametersFollowWhatWasRead) {
    struct Case {
        const char* line;
        double fw;
        std::uint16_t length;
    };
    for (const Case& c : {
             Case{"Version 6.9LB07", double(6.9f), 0},  // written before the length check
             Case{"Version 2.0c", 2.03, 0},             // letter form in double precision
             Case{"Version 7.03LB07 12345 6 d t", double(7.03f), 0},
             Case{"Version 7.03LB07 12345 7", double(7.03f), 7},  // valid, then fails later
             Case{"magic", 0, 0},
         }) {
        // A fresh recorder and a fresh copy for each case, since parse_v modifies the line.
        CallRecorder rec;
        std::string copy = c.line;
        double fw = 0;
        std::uint16_t length = 0;
        parse_v(rec.table(), copy.data(), &fw, &length);
        EXPECT_EQ(fw, c.fw) << c.line;
        EXPECT_EQ(length, c.length) << c.line;
    }
    // Absent out-parameters are allowed.
    std::string line = "Version 7.03LB07 12345 0100 d t";
    // With a null callback table and null out-parameters, a good line still succeeds.
    EXPECT_EQ(parse_v(nullptr, line.data(), nullptr, nullptr), nullptr);
}

TEST(VersionLine, FirmwareVersionIsReadInSinglePrecision) {
    // 6.9 in single precision lies just above 6.9, 7.08 just below 7.08.
    EXPECT_GT(double(6.9f), 6.9);
    EXPECT_LT(double(7.08f), 7.08);
    CallRecorder rec;
    double fw = 0;
    std::string line = "Version 6.90LB07 HW 12345 0100 d t";
    // Read as a float, 6.90 reaches the firmware family that reads a hardware word, as the hw_info
    // call shows.
    ASSERT_EQ(parse_v(rec.table(), line.data(), &fw, nullptr), nullptr);
    EXPECT_EQ(fw, double(6.9f));
    EXPECT_EQ(rec.with("hw_info"), std::vector<std::string>{"hw_info=HW"});
}

// Leading digits are read as a 32-bit number. Values from 6240 to 150000 pass, and any other value
// is reported first as bad data of kind 1. In every case the serial is passed on as the original
// text, not the number.
TEST(CheckSerial, FlagsImplausibleNumbersAndStoresTheText) {
    struct Case {
        const char* text;
        bool bad;
    };
    for (const Case& c : {
             Case{"6239", true},
             Case{"6240", false},
             Case{"150000", false},
             Case{"150001", true},
             Case{"12345abc", false},    // leading digits
             Case{"abc", true},          // none: 0
             Case{"4294973536", false},  // modulo 2^32: 6240
             Case{"000012345", false},
         }) {
        CallRecorder rec;
        check_serial(rec.table(), c.text);
        std::vector<std::string> expected;
        if (c.bad) expected.push_back("bad_data=1,0");
        expected.push_back(std::string("serial_number=") + c.text);
        EXPECT_EQ(rec.calls, expected) << c.text;
    }
}

// parseVersion succeeds on an implausible serial and keeps its text. The bad-data report only
// shows up as a log line, which ScopedCapture collects for the test.
TEST(VersionLine, ImplausibleSerialIsLoggedAsBadData) {
    trlog::ScopedCapture capture;
    std::optional<ParserInfo> info = parseVersion("Version 7.03LB07 150001 0100 d t");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serial_number, "150001");
    EXPECT_TRUE(capture.contains("Bad Data: 1 sanitized: 0\n"));
}
