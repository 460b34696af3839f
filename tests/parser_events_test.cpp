// Event codes, pulse counts, dose rates, time stamps and the end-of-protocol messages.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "Log.h"
#include "parser_test_support.h"

using namespace parsertest;
using trtest::Bytes;
using trtest::Cdi;
using trtest::DeviceImage;
using trtest::Records;

namespace {

// A dump of the given firmware whose protocol is `bytes`; CDI tables make dose = R / 2.
DeviceImage device(const char* firmware, const Bytes& bytes) {
    DeviceImage d;
    d.firmware = firmware;
    d.letters = "";
    d.protocol = padShortProtocol(d.version(), bytes);
    return d;
}

// Records as texts, or "ERROR <message>".
std::vector<std::string> decode(const char* firmware, const Bytes& bytes) {
    // A failed parse turns into a one-element list "ERROR <message>", so the case tables can list
    // expected records and expected errors in the same form and compare them with one EXPECT_EQ.
    Parsed p = parse(device(firmware, bytes).dumpText());
    if (!p.ok()) return {"ERROR " + p.message()};
    return describe(*p.records);
}

using V = std::vector<std::string>;

// RAII time zone for tests that need another zone than the test's fixed one.
class ScopedTimeZone {
public:
    // The old TZ value is saved only if it was set. tzset() is called after setenv so that the C
    // library's local-time functions use the new zone rather than the one they read earlier.
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // If TZ was unset on entry, it is removed again rather than set to some value. tzset() follows
    // so later tests see the restored zone.
    ~ScopedTimeZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at construction; this tells the destructor to unset TZ instead of
    // restoring a value.
    std::optional<std::string> old_;
};

}  // namespace

// Each case decodes one protocol on one firmware and compares all records, or the single error.
// The same codes mean different things depending on the version boundaries named in the comments.
TEST(EventCodes, RecordTables) {
    struct Case {
        const char* firmware;
        Bytes bytes;
        V expected;
    };
    const Bytes minute = {0xF5, 0x0B};  // 60 s from 7.0005 on
    // Worked pulse values: 08 01 gives (0*256+1)*2^1 = 2; EF FF gives 2047*2^29 = 1098974756864;
    // 07 FF gives 2047*2^0. Below 7.0005, interval code c reads the entry that 7.03 gets for c+1:
    // 6.95 F5 00 and 7.03 F5 01 both give 604800, and 6.95 F5 0C and 7.03 F5 0D both give 10. A
    // cut-short length in minutes is a little-endian word: 5.99 FF 01 00 is 1 min = 60 s, and 5.00
    // FF 02 01 is 0x0102 = 258 min = 15480 s.
    for (const Case& c : std::vector<Case>{
             // Pulse records: ((b & 7) * 256 + c) * 2^(b >> 3).
             {"7.03", {0xF5, 0x0B, 0x08, 0x01}, {"interval 60", "pulses 2/60"}},
             {"7.03", {0xF5, 0x0B, 0xEF, 0xFF}, {"interval 60", "pulses 1098974756864/60"}},
             {"7.03", {0xF5, 0x0B, 0x07, 0xFF}, {"interval 60", "pulses 2047/60"}},
             {"7.03", {0x08, 0x01}, {"ERROR parse_prot: protocol interval undefined"}},
             // Interval table: from 7.0005 c indexes it directly, below from entry 1.
             {"7.03", {0xF5, 0x00}, {"interval 0"}},
             {"7.03", {0xF5, 0x00, 0x00, 0x01}, {"ERROR parse_prot: protocol interval undefined"}},
             {"6.95", {0xF5, 0x00}, {"interval 604800"}},
             {"7.00", {0xF5, 0x00}, {"interval 604800"}},  // 7.00 lies below 7.0005
             {"7.001", {0xF5, 0x00}, {"interval 0"}},
             {"7.03", {0xF5, 0x01, 0xF5, 0x0D}, {"interval 604800", "interval 10"}},
             {"6.95", {0xF5, 0x0C}, {"interval 10"}},
             {"6.95", {0xF5, 0x0D}, {"ERROR parse_prot: unknown event code: 0d"}},
             {"7.03", {0xF5, 0x0E}, {"ERROR parse_prot: unknown event code: 0e"}},
             // Alarm flags; FA is an overflow only below 7.0005.
             {"6.95", {0xFA}, {"overflow"}},
             {"7.03", {0xFA}, {"dose_alarm"}},
             {"6.00", {0xFF}, {"overflow", "dose_alarm", "dose_rate_alarm"}},
             {"7.03",
              {0xF9, 0xFB, 0xFC},
              {"overflow", "overflow", "dose_alarm", "dose_rate_alarm"}},
             // 5.99 in single precision lies below 5.99: the old table, where FF cuts short.
             {"5.99",
              {0xF4, 0xFF, 0x01, 0x00, 0x08, 0x01},
              {"interval 60", "truncated 60", "pulses 2/60"}},
             // Codes F5 F0..FE below 6.9 carry nothing; from 6.9 they are unknown.
             {"6.50", {0xF5, 0x0A, 0xF5, 0xF3}, {"interval 60"}},
             {"6.50", {0xF5, 0xFF}, {"ERROR parse_prot: unknown event code: ff"}},
             {"6.95", {0xF5, 0xF3}, {"ERROR parse_prot: unknown event code: f3"}},
             // Calibration sets above 7.08 only.
             {"7.09",
              {0xF5, 0xEA, 0xF5, 0xEB, 0xF5, 0xEF, 0xF5, 0xFA, 0xF5, 0xFB, 0xF5, 0xFE},
              {"cds 0", "cds 1", "cds 5", "cds 16", "cds 17", "cds 20"}},
             {"7.08", {0xF5, 0xEA}, {"ERROR parse_prot: unknown event code: ea"}},
             {"7.03", {0xF5, 0xEF, 0, 0, 1, 1, 0x21}, {"ERROR parse_prot: unknown event code: ef"}},
             {"6.95",
              {0xF5, 0xED, 0, 0, 0, 1, 1, 0x21},
              {"ERROR parse_prot: unknown event code: ed"}},
             // Diagnostic blocks from 6.9: n - 1 bytes follow, F8 00 skips 255.
             {"6.95", {0xF8, 0x03, 0xF0, 0xF0, 0xF5, 0x0A}, {"interval 60"}},
             {"6.95", {0xF8, 0x01, 0xF5, 0x0A}, {"interval 60"}},
             {"6.50", {0xF8, 0x01}, {"ERROR parse_prot: bad 0xF? code: F8"}},
             // Codes without meaning.
             {"7.03", {0xF0, 0x00}, {"ERROR parse_prot: bad 0xF? code: F0"}},
             {"7.03", {0xF6, 0x00}, {"ERROR parse_prot: bad 0xF? code: F6"}},
             {"7.03", {0xF7, 0x00}, {"ERROR parse_prot: bad 0xF? code: F7"}},
             // Firmware below 5.99: one-byte interval codes, FC overflow, FF cut short in minutes.
             {"5.00",
              {0xF0, 0xF1, 0xF2, 0xF3, 0xF4},
              {"interval 604800", "interval 86400", "interval 3600", "interval 600",
               "interval 60"}},
             {"5.00",
              {0xF4, 0xFC, 0xFF, 0x02, 0x01, 0x08, 0x01},
              {"interval 60", "overflow", "truncated 15480", "pulses 2/15480"}},
             {"5.00", {0xF5}, {"ERROR parse_prot: bad 0xF? code: F5"}},
             {"5.00", {0xFD}, {"ERROR parse_prot: bad 0xF? code: FD"}},
             {"5.00", {0xFB}, {"ERROR parse_prot: bad 0xF? code: FB"}},
         }) {
        // The firmware and bytes are printed because all cases share one test, and a failure would
        // otherwise not show which row broke.
        EXPECT_EQ(decode(c.firmware, c.bytes), c.expected)
            << c.firmware << " " << ::testing::PrintToString(c.bytes);
    }
}

TEST(EventCodes, DiagnosticBlockOfZeroSkips255Bytes) {
    // F5 0A is 60 s on 6.95. The F8 00 that follows must skip 255 bytes; the padding is F0, which
    // the table above shows is an error if decoded. The trailing 08 01 only comes out as pulses
    // 2/60 if exactly 255 bytes were skipped.
    Bytes bytes = {0xF5, 0x0A, 0xF8, 0x00};
    bytes.insert(bytes.end(), 255, 0xF0);  // would fail if decoded
    bytes.insert(bytes.end(), {0x08, 0x01});
    EXPECT_EQ(decode("6.95", bytes), (V{"interval 60", "pulses 2/60"}));
}

// truncated(n) sets a pending length of n*10 s for the next pulse record only. The interval itself
// stays as set: truncated(3) gives 30 and truncated(6) gives 60.
TEST(EventCodes, CutShortIntervals) {
    struct Case {
        Bytes bytes;
        V expected;
    };
    // Worked carry for the last case: 2047<<21 is 4292870144 pulses. Two of these plus 1 sum to
    // 8585740289, which minus 2^32 leaves 4290772993. In the first case, the 5 pulses of the 0 s
    // interval are added to the next record's 7, giving 12.
    for (const Case& c : std::vector<Case>{
             // 0 s: no record for the pulses, which go to the next interval.
             {Records().interval(11).truncated(0).pulses(5).pulses(7),
              {"interval 60", "truncated 0", "pulses 12/60"}},
             {Records().interval(11).truncated(3).pulses(5).pulses(7),
              {"interval 60", "truncated 30", "pulses 5/30", "pulses 7/60"}},
             // Pending across interval changes and time stamps; a second one replaces it.
             {Records().interval(11).truncated(3).interval(10).pulses(5).pulses(7),
              {"interval 60", "truncated 30", "interval 120", "pulses 5/30", "pulses 7/120"}},
             {Records().interval(11).truncated(3).time6(2021, 1, 2, 3, 4, 5).pulses(5),
              {"interval 60", "truncated 30", "time 2021-01-02 03:04:05", "pulses 5/30"}},
             {Records().interval(11).truncated(3).truncated(6).pulses(1),
              {"interval 60", "truncated 30", "truncated 60", "pulses 1/60"}},
             // A pending length does not define the interval.
             {Records().truncated(3).pulses(5), {"ERROR parse_prot: protocol interval undefined"}},
             // Carried pulses add modulo 2^32.
             {Records()
                  .interval(11)
                  .truncated(0)
                  .pulses(2047ull << 21)
                  .truncated(0)
                  .pulses(2047ull << 21)
                  .pulses(1),
              {"interval 60", "truncated 0", "truncated 0", "pulses 4290772993/60"}},
         }) {
        // All cases run on 7.03, where interval(11) is 60 s and interval(10) is 120 s.
        EXPECT_EQ(decode("7.03", c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
    }
}

// Each case holds exactly one pulse record, so exactly one rate. The rate is checked bit for bit
// against the expected float.
TEST(DoseRate, ExamplesToTheBit) {
    struct Case {
        const char* firmware;
        Bytes bytes;
        float dose;
    };
    // 6.50: CDI table with dose = R / 2 and scale 64; 7.03: scale 512.
    for (const Case& c : std::vector<Case>{
             // R = (P * scale + L div 2) div L.
             {"6.50", Records().interval(10).truncated(2).pulses(30), 48.0f},  // R = 96
             {"6.50", Records().interval(10).pulses(300), 160.0f},             // R = 320
             {"6.50", Records().interval(10).pulses(1), 0.5f},                 // R = 1
             {"6.50", Records().interval(10).pulses(0), 0.0f},
             // The CDI example: 60 pulses in 60 s, scale 512, R = 512.
             {"7.03", Records().interval(11).pulses(60), 256.0f},
             // Beyond every bound.
             {"7.03", Records().interval(11).pulseBytes(0xEF, 0xFF), NAN},
         }) {
        Parsed p = parse(device(c.firmware, c.bytes).dumpText());
        ASSERT_TRUE(p.ok()) << p.message();
        std::vector<float> rates = doseRates(*p.records);
        ASSERT_EQ(rates.size(), 1u);
        // sameBits is used instead of EXPECT_EQ because the NaN case could never pass an equality
        // test: NaN compares unequal to itself.
        EXPECT_TRUE(sameBits(rates[0], c.dose)) << c.firmware << ": " << rates[0];
    }
}

// Under this zone, winter dates carry offset 3600 and "CET", and summer dates carry 7200 and
// "CEST". The decoded fields are kept as stored, not shifted by the offset.
TEST(TimeStamps, DecodeBcdInUtcWithTheLocalOffset) {
    // Pinned here as well as in the test's environment, so that the binary run on its own agrees.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        Bytes bytes;  // second, minute, hour, day, month, year
        const char* time;
        std::int64_t offset;
        const char* zone;
        V badData;
    };
    // A bad second, minute or hour replaces the whole time of day with 01:23:44 and logs "Bad
    // Data: 2". A bad day or month replaces the date with 1986-04-26 and logs "Bad Data: 3". Month
    // 0 is not bad, but day 0 is. Day overflow: 31 Feb 2020 is 2 days past the 29th, giving 2
    // March. A year byte below 0x70 lands in 20xx. BCD digits above 9 still count: 0x1F is 1*10+15
    // = 25, and 0xA0 is 10*10 = 100, so 1900+100 = 2000.
    for (const Case& c : std::vector<Case>{
             {{0x30, 0x59, 0x23, 0x31, 0x12, 0x99}, "time 1999-12-31 23:59:30", 3600, "CET", {}},
             {{0x00, 0x00, 0x12, 0x01, 0x07, 0x21}, "time 2021-07-01 12:00:00", 7200, "CEST", {}},
             {{0x00, 0x60, 0x12, 0x01, 0x07, 0x21},
              "time 2021-07-01 01:23:44",
              7200,
              "CEST",
              {"Bad Data: 2 sanitized: 1\n"}},
             {{0x60, 0x00, 0x12, 0x01, 0x07, 0x21},
              "time 2021-07-01 01:23:44",
              7200,
              "CEST",
              {"Bad Data: 2 sanitized: 1\n"}},
             {{0x00, 0x00, 0x24, 0x01, 0x07, 0x21},
              "time 2021-07-01 01:23:44",
              7200,
              "CEST",
              {"Bad Data: 2 sanitized: 1\n"}},
             {{0x00, 0x00, 0x12, 0x00, 0x07, 0x21},
              "time 1986-04-26 12:00:00",
              7200,
              "CEST",
              {"Bad Data: 3 sanitized: 1\n"}},
             {{0x00, 0x00, 0x12, 0x32, 0x07, 0x21},
              "time 1986-04-26 12:00:00",
              7200,
              "CEST",
              {"Bad Data: 3 sanitized: 1\n"}},
             {{0x00, 0x00, 0x12, 0x01, 0x13, 0x21},
              "time 1986-04-26 12:00:00",
              7200,
              "CEST",
              {"Bad Data: 3 sanitized: 1\n"}},
             {{0x99, 0x99, 0x99, 0x00, 0x00, 0x21},
              "time 1986-04-26 01:23:44",
              7200,
              "CEST",
              {"Bad Data: 2 sanitized: 1\n", "Bad Data: 3 sanitized: 1\n"}},
             // Month 0 is December of the year before; overflowing days carry over.
             {{0x00, 0x00, 0x12, 0x15, 0x00, 0x21}, "time 2020-12-15 12:00:00", 3600, "CET", {}},
             {{0x00, 0x00, 0x00, 0x31, 0x04, 0x21}, "time 2021-05-01 00:00:00", 7200, "CEST", {}},
             {{0x00, 0x00, 0x00, 0x31, 0x02, 0x20}, "time 2020-03-02 00:00:00", 3600, "CET", {}},
             // Years: below 0x70 in the 21st century.
             {{0x00, 0x00, 0x00, 0x01, 0x01, 0x69}, "time 2069-01-01 00:00:00", 3600, "CET", {}},
             {{0x00, 0x00, 0x00, 0x01, 0x01, 0x70}, "time 1970-01-01 00:00:00", 3600, "CET", {}},
             // BCD digits above 9 still count: 0x1F is 25, 0xA0 is 100.
             {{0x00, 0x00, 0x00, 0x1F, 0x01, 0x21}, "time 2021-01-25 00:00:00", 3600, "CET", {}},
             {{0x00, 0x00, 0x00, 0x01, 0x01, 0xA0}, "time 2000-01-01 00:00:00", 3600, "CET", {}},
         }) {
        // F5 ED introduces the six-byte time record on 7.03. On 6.95 the same code is reported as
        // unknown.
        Bytes bytes = Records().raw({0xF5, 0xED}).raw(c.bytes);
        // The capture collects log texts during the parse. Only those starting with "Bad Data" are
        // kept, using rfind at position 0 as a prefix test, so other log lines do not disturb the
        // comparison.
        trlog::ScopedCapture capture;
        Parsed p = parse(device("7.03", bytes).dumpText());
        ASSERT_TRUE(p.ok()) << p.message();
        ASSERT_EQ(p.records->size(), 1u);
        EXPECT_EQ(describe(p.records->front()), c.time);
        // get_if yields null when the record is not a NewTime, and the ASSERT stops the case
        // before the pointer is used.
        auto* t = std::get_if<record::NewTime>(&p.records->front());
        ASSERT_TRUE(t);
        EXPECT_EQ(t->offset, c.offset) << c.time;
        EXPECT_EQ(t->timezone, c.zone) << c.time;
        V bad;
        for (const std::string& text : capture.texts())
            if (text.rfind("Bad Data", 0) == 0) bad.push_back(text);
        EXPECT_EQ(bad, c.badData) << c.time;
    }
}

TEST(TimeStamps, FiveByteForms) {
    // The five-byte forms carry no seconds, so the decoded time ends in :00.
    EXPECT_EQ(decode("6.95", Records().time5(1999, 12, 31, 23, 59)), V{"time 1999-12-31 23:59:00"});
    EXPECT_EQ(decode("5.00", Records().oldTime(1999, 12, 31, 23, 59)),
              V{"time 1999-12-31 23:59:00"});
}

TEST(TimeStamps, OffsetFollowsTheComputersZone) {
    // With UTC as the computer's zone, the same stamp gets offset 0 and zone "UTC". The hour stays
    // 12, because the offset is recorded next to the time and not applied to it.
    ScopedTimeZone utc("UTC0");
    Parsed p = parse(device("7.03", Records().time6(2021, 7, 1, 12, 0, 0)).dumpText());
    ASSERT_TRUE(p.ok()) << p.message();
    auto* t = std::get_if<record::NewTime>(&p.records->front());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->offset, 0);
    EXPECT_EQ(t->timezone, "UTC");
    EXPECT_EQ(t->hour, 12);
}

TEST(TimeStamps, DecodeBcdTimeAdvancesThePosition) {
    CallRecorder rec;
    const std::uint8_t bytes[] = {0x30, 0x59, 0x23, 0x31, 0x12, 0x99, 0xAA};
    const std::uint8_t* position = bytes;
    // With length 6 the function reads second to year and leaves the position on the trailing
    // 0xAA, which it must not consume.
    decode_bcd_time(rec.table(), 6, &position);
    EXPECT_EQ(position, bytes + 6);
    // 946684800 is 2000-01-01T00:00:00Z, and 30 s earlier gives 946684770. The fields are
    // therefore decoded as UTC.
    EXPECT_EQ(rec.calls, V{"new_time=946684770"});  // 1999-12-31T23:59:30Z
    // The five-byte form starts at the minute, so reading from bytes+1 also ends at bytes+6.
    position = bytes + 1;
    decode_bcd_time(rec.table(), 5, &position);
    EXPECT_EQ(position, bytes + 6);
}

// Each case must fail with exactly one message. The message's form ("eodm" or "premature eop")
// depends on firmware and on whether the protocol reaches the end of device memory. The
// parenthesised cause names the record that was cut off.
TEST(EndOfProtocol, FormAndCause) {
    struct Case {
        const char* firmware;
        Bytes bytes;
        const char* error;
    };
    // Worked fill: total 102 with a one-byte head and a one-byte tail leaves 100 bytes, which is
    // 50 pulse pairs. Total 1791 leaves 1789, which is one FC plus 894 pairs. The total must be at
    // least the head plus the tail, because fill is unsigned.
    auto pulsesThen = [](std::size_t total, Bytes head, Bytes tail) {
        // head, then pulse records and overflow bytes up to `total` bytes, then tail
        Bytes bytes = std::move(head);
        std::size_t fill = total - bytes.size() - tail.size();
        // Pulse records take two bytes, so an odd fill gets one single-byte record first. FC is an
        // overflow record on 5.00.
        if (fill % 2) bytes.push_back(0xFC), --fill;
        for (std::size_t i = 0; i < fill / 2; ++i) bytes.insert(bytes.end(), {0x08, 0x01});
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    // This version is the same as pulsesThen, but the odd byte is F9, which decodes as an overflow
    // on newer firmware. On 7.03, FC would be a dose_rate_alarm.
    auto pulsesThenNew = [](std::size_t total, Bytes head, Bytes tail) {
        Bytes bytes = std::move(head);
        std::size_t fill = total - bytes.size() - tail.size();
        if (fill % 2) bytes.push_back(0xF9), --fill;
        for (std::size_t i = 0; i < fill / 2; ++i) bytes.insert(bytes.end(), {0x08, 0x01});
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    for (const Case& c : std::vector<Case>{
             // Firmware 5.00: 1792 bytes of device memory.
             {"5.00", pulsesThen(1791, {0xF4}, {0xFE}), "parse_prot: eodm (fti 5)"},
             {"5.00", pulsesThen(102, {0xF4}, {0xFE}), "parse_prot: premature eop (fti 5)"},
             // A record that would end exactly at the memory's end is merely premature.
             {"5.00", pulsesThen(1791, {0xF4}, {0xFE, 1, 2, 3, 4}),
              "parse_prot: premature eop (fti 5)"},
             {"5.00", pulsesThen(1791, {0xF4}, {0xFE, 1, 2, 3}), "parse_prot: eodm (fti 5)"},
             {"5.00", pulsesThen(1791, {0xF4}, {0xFF}), "parse_prot: eodm (oob 5)"},
             {"5.00", pulsesThen(1791, {0xF4}, {0xFF, 1}), "parse_prot: premature eop (oob 5)"},
             {"5.00", pulsesThen(100, {0xF4}, {0xFF}), "parse_prot: premature eop (oob 5)"},
             {"5.00", pulsesThen(1791, {0xF4}, {0x08}),
              "parse_prot: premature eop (no vn, v = 08)"},
             // 6.50: 65280 bytes of device memory.
             {"6.50", pulsesThenNew(65280, {0xF5, 0x0A}, {0x08}),
              "parse_prot: eodm (no vn, v = 08)"},
             {"6.50", pulsesThenNew(65279, {0xF5, 0x0A}, {0x08}),
              "parse_prot: premature eop (no vn, v = 08)"},
             {"6.50", pulsesThenNew(65280, {0xF5, 0x0A}, {0xF5, 0xEF, 1, 2, 3, 4}),
              "parse_prot: eodm (fti6)"},
             {"6.50", pulsesThenNew(65280, {0xF5, 0x0A}, {0xF5, 0xEE, 1}),
              "parse_prot: eodm (oob 6)"},
             {"6.50", {0xF5, 0x0A, 0xF5}, "parse_prot: premature eop (no vn, v = F5)"},
             {"6.50", {0xF5, 0x0A, 0xF5, 0xEF, 1, 2, 3, 4}, "parse_prot: premature eop (fti6)"},
             // From 6.9 always "premature eop".
             {"6.95", pulsesThenNew(65280, {0xF5, 0x0A}, {0x08}),
              "parse_prot: premature eop (no vn, v = 08)"},
             {"6.95", {0xF8, 0x05, 1, 2, 3}, "parse_prot: premature eop (diag)"},
             {"6.95", {0xF8}, "parse_prot: premature eop (no vn, v = F8)"},
             {"7.03", {0xF5, 0xEE, 1}, "parse_prot: premature eop (oob 6)"},
             {"7.03", {0xF5, 0xED, 1, 2, 3, 4, 5}, "parse_prot: premature eop (fti6)"},
             {"7.03", {0xF5, 0x0B, 0x08}, "parse_prot: premature eop (no vn, v = 08)"},
         }) {
        // The size is printed because the cases differ mostly in length near the memory bound.
        EXPECT_EQ(decode(c.firmware, c.bytes), V{std::string("ERROR ") + c.error})
            << c.firmware << " size " << c.bytes.size();
    }
}

TEST(EndOfProtocol, LongestProtocolsDecodeWhole) {
    // 65535 bytes in 2048 lines, and 1791 bytes of old firmware.
    Bytes big = Records().interval(11).bytes();
    while (big.size() + 2 <= 65534) big.insert(big.end(), {0x08, 0x01});
    // Pulse pairs are appended while they fit in 65534 bytes, so this single F9 overflow byte
    // makes the odd total of 65535. Each pair is one pulse record and one rate, 32766 in all.
    big.push_back(0xF9);
    Parsed p = parse(device("7.03", big).dumpText());
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_EQ(p.info.valid_bytes, 65535);
    EXPECT_EQ(doseRates(*p.records).size(), 32766u);

    // A one-byte interval plus 895 pairs fills exactly 1791 bytes, giving 895 rates.
    Bytes old = Records().oldInterval(0xF4).bytes();
    while (old.size() + 2 <= 1791) old.insert(old.end(), {0x08, 0x01});
    old.resize(1791, 0xFC);
    Parsed q = parse(device("5.00", old).dumpText());
    ASSERT_TRUE(q.ok()) << q.message();
    EXPECT_EQ(q.info.valid_bytes, 1791);
    EXPECT_EQ(doseRates(*q.records).size(), 895u);
}
