/*
 * Tests the device model: parsing of the version line into TRDeviceInfo, assembly and reading of
 * dump text in TRProtocol, the walk that turns parsed records into TRProtocolEvent lists, the
 * event text form, TRFileDevice and a set of sample dumps. Helpers build instants from UTC fields
 * with timegm or from local fields through trtest, dump texts from record builders, and record
 * values for walking records directly. Expectations that depend on the time zone branch on TZ
 * being Europe/Berlin and otherwise expect local time to equal UTC. Number formatting is checked a
 * second time under a decimal-comma locale where the system provides one.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Dispatch.h"
#include "DumpBuilder.h"
#include "Log.h"
#include "TRDeviceInfo.h"
#include "TRFileDevice.h"
#include "TRProtocol.h"
#include "TRProtocolEvent.h"
#include "TRProtocolParser.h"
#include "TestFiles.h"
#include "VirtualRuntime.h"

namespace {

using namespace std::chrono_literals;

Date utc(int year, int month, int day, int hour, int minute, int second) {
    // Fields are zero-initialised first so tm_isdst and the rest carry no garbage; timegm then
    // reads them as UTC, unlike mktime.
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so the call's calendar values are shifted here.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

using trtest::readFile;

Date local(int year, int month, int day, int hour, int minute, int second) {
    return trtest::localDate(year, month, day, hour, minute, second);
}

// The zone the test runs in decides the offset every local reading carries.
bool inBerlin() {
    const char* tz = std::getenv("TZ");
    // Only this exact TZ value counts; any other zone is treated by callers as if local time were
    // UTC.
    return tz && std::string(tz) == "Europe/Berlin";
}

// A dump of firmware 7.09 around the given records: each interval's dose rate is 256 µSv/h for
// one pulse per second, in either calibration set.
std::string dump709(const trtest::Records& records) {
    trtest::DeviceImage image;
    // The firmware string decides which dump layout the image writes; the records' bytes become
    // the protocol block.
    image.firmware = "7.09";
    image.protocol = records.bytes();
    return image.dumpText();
}

record::NewTime newTime(int year, int month, int day, int hour, int minute, int second,
                        std::int64_t offset) {
    // offset is in seconds east of UTC: 3600 moves 23:59:59 local to 22:59:59 UTC in the
    // time-stamp test.
    return record::NewTime{year, month, day, hour, minute, second, offset, "X"};
}

record::Pulses pulses(std::uint64_t count, std::uint32_t interval, float doseRate = 0.5f) {
    // Pulses carry count, interval in seconds and dose rate, defaulting to 0.5.
    return record::Pulses{count, interval, doseRate};
}

// Puts the numbers' locale to one with a decimal comma, where the system has one, for as long
// as it lives: the application runs in the user's locale.
class CommaLocale {
public:
    // The current name is copied into a string at once because the pointer setlocale returns may
    // be overwritten by the next call.
    CommaLocale() : saved_(std::setlocale(LC_NUMERIC, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
            if (std::setlocale(LC_NUMERIC, name) &&
                std::string(std::localeconv()->decimal_point) == ",") {
                active_ = true;
                return;
            }
        // No candidate fitted, so the original numeric locale is restored and active() stays
        // false.
        std::setlocale(LC_NUMERIC, saved_.c_str());
    }
    // The destructor restores the saved locale whether or not a comma locale was found.
    ~CommaLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;
    bool active() const { return active_; }

private:
    std::string saved_;
    bool active_ = false;
};

std::shared_ptr<TRProtocol> anyProtocol() {
    // A protocol with no info and no blocks, used where only methods that do not read a dump are
    // under test.
    return TRProtocol::initWithDeviceInfo(nullptr, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, Date{});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Device info

TEST(DeviceInfo, TakesTheParsersEntries) {
    auto info =
        TRDeviceInfo::initWithVersionString("Version 7.03LB07 12345 FF00 24.12.21 13:05:09");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->versionString(), "Version 7.03LB07 12345 FF00 24.12.21 13:05:09");
    EXPECT_EQ(info->firmwareVersion(), "7.03LB07");
    EXPECT_EQ(info->serialNumber(), "12345");
    // The fourth field is hexadecimal: FF00 is 65280.
    EXPECT_EQ(info->protocolLength(), 0xFF00);
    EXPECT_EQ(info->dateString(), "24.12.21");
    EXPECT_EQ(info->timeString(), "13:05:09");
    // Features are the text after "LB" without leading zeros: "07" becomes "7".
    EXPECT_EQ(info->features(), "7");
    EXPECT_FALSE(info->name());
    // 7 is 4 + 2 + 1, so both the online bit (4) and the alert bit (1) are set.
    EXPECT_TRUE(info->hasOnline());
    EXPECT_TRUE(info->hasAlert());
}

TEST(DeviceInfo, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
    const std::string bare = "Version 7.03LB07 12345 FF00 24.12.21 13:05:09";
    for (const std::string& line :
         {"  \t" + bare + "\r\n", "\n" + bare + " \r", "\xC2\xA0" + bare + "\xE2\x80\xA8"}) {
        auto info = TRDeviceInfo::initWithVersionString(line);
        ASSERT_TRUE(info) << line;
        EXPECT_EQ(info->versionString(), bare);
        EXPECT_EQ(info->serialNumber(), "12345");
    }
}

TEST(DeviceInfo, RejectsLinesTheParserRejects) {
    // Each of these lines, empty, blank, misspelled, too short or with this protocol length,
    // yields no info at all.
    for (const char* line : {"", "   \r\n", "Verzion 7.03LB07 12345 FF00 24.12.21 13:05:09",
                             "Version 1.98", "Version 7.03LB07 12345 0006 24.12.21 13:05:09"})
        EXPECT_FALSE(TRDeviceInfo::initWithVersionString(line)) << line;
}

TEST(DeviceInfo, FeatureFlagsFromTheLeadingDecimalNumber) {
    struct Case {
        const char* word;
        std::optional<std::string> features;
        bool online, alert;
    } cases[] = {
        {"7.03LB05", "5", true, true},    {"7.03LB04", "4", true, false},
        {"7.03LB01", "1", false, true},   {"7.03LB", "N/A", false, false},
        {"7.03LB4x", "4x", true, false},  {"7.03LB13", "13", true, true},    // 13 = 8 + 4 + 1
        {"7.03LB10", "10", false, false},                                    // 10 = 8 + 2
        {"7.03LB-5", "-5", false, false}, {"7.03LB+5", "+5", false, false},  // no digits first
        {"7.03LBx5", "x5", false, false},
    };
    for (const auto& c : cases) {
        auto info = TRDeviceInfo::initWithVersionString(std::string("Version ") + c.word +
                                                        " 12345 0100 24.12.21 13:05:09");
        ASSERT_TRUE(info) << c.word;
        EXPECT_EQ(info->features(), c.features) << c.word;
        EXPECT_EQ(info->hasOnline(), c.online) << c.word;
        EXPECT_EQ(info->hasAlert(), c.alert) << c.word;
    }
}

TEST(DeviceInfo, OldFirmwareHasNoClockSerialOrFeatures) {
    // Both an old line with no fields and a 6.01 line with all fields are treated as having no
    // clock, serial, features or protocol length.
    for (const char* line : {"Version 5.30", "Version 6.01LA05 12345 0100 24.12.21 13:05:09"}) {
        auto info = TRDeviceInfo::initWithVersionString(line);
        ASSERT_TRUE(info) << line;
        EXPECT_EQ(info->dateString(), "N/A");
        EXPECT_EQ(info->timeString(), "N/A");
        EXPECT_FALSE(info->serialNumber());
        EXPECT_FALSE(info->features());
        EXPECT_EQ(info->protocolLength(), 0);
        EXPECT_FALSE(info->date());
        EXPECT_FALSE(info->hasOnline());
        EXPECT_FALSE(info->hasAlert());
    }
}

TEST(DeviceInfo, DeviceClockIsReadInTheComputersZone) {
    // Winter and summer: Berlin is one and two hours ahead of UTC.
    struct Case {
        const char *date, *time;
        Date utcReading;
        std::chrono::seconds berlinOffset;
    } cases[] = {
        {"24.12.21", "13:05:09", utc(2021, 12, 24, 13, 5, 9), 1h},
        {"01.07.21", "00:30:00", utc(2021, 7, 1, 0, 30, 0), 2h},
        {"29.02.24", "23:59:59", utc(2024, 2, 29, 23, 59, 59), 1h},
        {"01.01.00", "00:00:00", utc(2000, 1, 1, 0, 0, 0), 1h},
        {"31.12.99", "23:59:59", utc(2099, 12, 31, 23, 59, 59), 1h},
    };
    for (const auto& c : cases) {
        auto info = TRDeviceInfo::initWithVersionString(
            std::string("Version 7.03LB07 12345 0100 ") + c.date + " " + c.time);
        ASSERT_TRUE(info) << c.date;
        // In Berlin the device's wall-clock reading lies one or two hours after UTC, so the
        // instant is earlier by the offset.
        auto expected = inBerlin() ? c.utcReading - c.berlinOffset : c.utcReading;
        EXPECT_EQ(info->date(), expected) << c.date << " " << c.time;
    }
}

TEST(DeviceInfo, DeviceClockTextsThatAreNoDate) {
    const std::pair<const char*, const char*> cases[] = {
        {"31.02.21", "13:05:09"}, {"29.02.23", "13:05:09"}, {"00.12.21", "13:05:09"},
        {"24.13.21", "13:05:09"}, {"24.12.21", "24:00:00"}, {"24.12.21", "13:60:00"},
        {"24.12.21", "13:05:60"}, {"4.12.21", "13:05:09"},  {"24.12.2021", "13:05:09"},
        {"24-12-21", "13:05:09"}, {"24.12.21", "13:5:09"},  {"24.12.21", "13:05:09x"},
        {"N/A", "13:05:09"},      {"24.12.21", "N/A"},      {"+4.12.21", "13:05:09"},
    };
    // The info itself still parses; only date() is empty for impossible days, out-of-range fields,
    // wrong widths, other separators, trailing characters or a sign.
    for (const auto& [date, time] : cases) {
        auto info = TRDeviceInfo::initWithVersionString(
            std::string("Version 7.03LB07 12345 0100 ") + date + " " + time);
        ASSERT_TRUE(info) << date << " " << time;
        EXPECT_FALSE(info->date()) << date << " " << time;
    }
}

// ---------------------------------------------------------------------------------------------
// Protocol and dump text

TEST(Protocol, TransferDumpTextHasItsBlocksInOrderWithCrLf) {
    auto info =
        TRDeviceInfo::initWithVersionString("Version 7.09LB07 12345 0100 24.12.21 13:05:09");
    ASSERT_TRUE(info);
    // The transfer text always starts with the "v" block and its version line and ends with the
    // "b" block, its header line and the protocol data.
    const std::string v = "v\r\nVersion 7.09LB07 12345 0100 24.12.21 13:05:09\r\n";
    const std::string b = "b\r\nTAVON-RELIK Protokoll\r\nAABB\r\nCCDD";
    struct Case {
        std::optional<std::string> hw, statc, cal;
        std::string expected;
    } cases[] = {
        {"HW 1", "S 1\r\nS 2", "C 1", v + "h\r\nHW 1\r\ns\r\nS 1\r\nS 2\r\nc\r\nC 1\r\n" + b},
        {std::nullopt, std::nullopt, std::nullopt, v + b},
        {"", std::nullopt, "", v + "h\r\n\r\nc\r\n\r\n" + b},
        {std::nullopt, "S", std::nullopt, v + "s\r\nS\r\n" + b},
    };
    for (const auto& c : cases) {
        auto protocol = TRProtocol::initWithDeviceInfo(info, c.hw, c.statc, c.cal,
                                                       std::string("AABB\r\nCCDD"), Date{});
        EXPECT_EQ(protocol->parserInput(), c.expected);
        EXPECT_EQ(protocol->deviceDump(), c.expected);
        // deviceDumpString stays empty for a transfer; it is set only for a dump opened from text.
        EXPECT_FALSE(protocol->deviceDumpString());
    }
}

// The application runs in the user's locale, whose decimal separator may be a comma; only the
// oldest firmware's memory image gets its empty line back after the header, whatever the locale.
TEST(Protocol, EmptyLineAfterTheHeaderOnlyForMemoryImagesInEveryLocale) {
    struct Case {
        const char* versionLine;
        std::string afterHeader;
    } cases[] = {
        {"Version 5.30LB", "\r\n0000 FF"},
        {"Version 6.00LB", "\r\n0000 FF"},
        {"Version 6.01LB", "0000 FF"},
        {"Version 6.84LB05 31452 0040 21.06.24 12:03:37", "0000 FF"},
        {"Version 7.09LB07 73205 0040 22.09.25 08:01:35", "0000 FF"},
    };
    // The same checks run in the default locale and, when available, under a comma locale, so the
    // version comparison cannot depend on the decimal separator.
    auto check = [&] {
        for (const auto& c : cases) {
            auto protocol = TRProtocol::initWithDeviceInfo(
                TRDeviceInfo::initWithVersionString(c.versionLine), std::nullopt, std::nullopt,
                std::nullopt, std::string("0000 FF"), Date{});
            ASSERT_TRUE(protocol->info()) << c.versionLine;
            EXPECT_EQ(protocol->parserInput(), std::string("v\r\n") + c.versionLine +
                                                   "\r\nb\r\nTAVON-RELIK Protokoll\r\n" +
                                                   c.afterHeader)
                << c.versionLine;
        }
    };
    check();
    CommaLocale comma;
    if (comma.active()) check();
}

TEST(Protocol, TransferWithoutInfoOrDataStillWritesEveryFixedLine) {
    auto protocol = anyProtocol();
    // Without info the line after "v" is empty, and without data nothing follows the header line.
    EXPECT_EQ(protocol->parserInput(), "v\r\n\r\nb\r\nTAVON-RELIK Protokoll\r\n");
    Error error;
    // The empty protocol cannot be parsed: no list, and the parser's domain with code 1.
    EXPECT_FALSE(protocol->protocolEventsError(&error));
    EXPECT_EQ(error.domain(), TRProtocolParserErrorDomain);
    EXPECT_EQ(error.code(), 1);
}

TEST(Protocol, DumpTextMustStartWithTheMarkerLine) {
    const std::string line = "Version 7.03LB07 12345 0100 24.12.21 13:05:09";
    struct Case {
        std::string text;
        bool protocol;
        bool info;
    } cases[] = {
        {"v\r\n" + line + "\r\nb\r\n", true, true},
        {"v\n" + line + "\nb\n", true, true},
        {"v\r" + line + "\rb\r", true, true},
        {"V\r\n" + line, true, true},
        {"v\r\n" + line + "\n", true, true},
        {"v\r\n\r\n" + line, true, false},  // the line after "v" is empty
        {"v\n\r" + line, true, false},      // LF then CR: two line breaks
        {"v\r\r\n" + line, true, false},
        {"v\r\nStandard\r\nv\r\n" + line, true, false},
        {"v\r\n", true, false},
        {"v", false, false},
        {"", false, false},
        {"\r\nv\r\n" + line, false, false},
        {" v\r\n" + line, false, false},
        {"xv\r\n" + line, false, false},
        {"v \r\n" + line, false, false},
        {"vv\r\n" + line, false, false},
    };
    for (const auto& c : cases) {
        auto protocol = TRProtocol::initWithDeviceDump(c.text);
        ASSERT_EQ(bool(protocol), c.protocol) << testing::PrintToString(c.text);
        if (!protocol) continue;
        EXPECT_EQ(bool(protocol->info()), c.info) << testing::PrintToString(c.text);
        if (protocol->info()) {
            EXPECT_EQ(protocol->info()->versionString(), line);
        }
        // The opened text is kept exactly as given, and no blocks are split out of it.
        EXPECT_EQ(protocol->deviceDumpString(), c.text);
        EXPECT_FALSE(protocol->hwInfo() || protocol->statc() || protocol->calibrationData() ||
                     protocol->protocolData());
    }
}

TEST(Protocol, OpenedDumpIsWrittenBackByteForByteAndDatedNow) {
    const Date now = utc(2022, 3, 4, 5, 6, 7);
    trtest::VirtualRuntime runtime(now);
    // The installed virtual runtime fixes the current time, so the transmission date of an opened
    // dump equals now.
    trtest::ScopedRuntime installed(runtime);
    const std::string texts[] = {
        dump709(trtest::Records().interval(11).time6(2021, 12, 24, 12, 0, 0).pulses(60)),
        "v\nVersion 5.30\r\nb\r\n  TAVON-RELIK Protokoll \t\n\r\n\xC3\xA4 trailing \r\n\r\n",
        std::string("v\r\nStandard\0x\r\n", 15),
    };
    for (const std::string& text : texts) {
        auto protocol = TRProtocol::initWithDeviceDump(text);
        ASSERT_TRUE(protocol);
        // Dump and parser input give back the opened text byte for byte, odd white space and
        // non-ASCII bytes included.
        EXPECT_EQ(protocol->deviceDump(), text);
        EXPECT_EQ(protocol->parserInput(), text);
        EXPECT_EQ(protocol->transmissionDate(), now);
    }
}

TEST(Protocol, TimeStampIsReadAtTheRecordsOffset) {
    auto protocol = anyProtocol();
    struct Case {
        record::NewTime time;
        std::optional<Date> expected;
    } cases[] = {
        {newTime(2021, 12, 31, 23, 59, 59, 3600), utc(2021, 12, 31, 22, 59, 59)},
        {newTime(2021, 7, 1, 0, 30, 0, 7200), utc(2021, 6, 30, 22, 30, 0)},
        {newTime(2021, 7, 1, 0, 30, 0, -18000), utc(2021, 7, 1, 5, 30, 0)},
        {newTime(1986, 4, 26, 1, 23, 44, 0), utc(1986, 4, 26, 1, 23, 44)},
        {newTime(2069, 12, 31, 23, 59, 59, 0), utc(2069, 12, 31, 23, 59, 59)},
        {newTime(1970, 1, 1, 0, 0, 0, 3600), utc(1969, 12, 31, 23, 0, 0)},
        // Out-of-range fields carry as a calendar does.
        {newTime(2021, 13, 1, 0, 0, 0, 0), utc(2022, 1, 1, 0, 0, 0)},
        {newTime(2021, 0, 1, 0, 0, 0, 0), utc(2020, 12, 1, 0, 0, 0)},
        {newTime(2021, 3, 0, 0, 0, 0, 0), utc(2021, 2, 28, 0, 0, 0)},
        {newTime(2024, 2, 29, 24, 0, 0, 0), utc(2024, 3, 1, 0, 0, 0)},
        {newTime(2021, 1, 1, 0, 0, -1, 0), utc(2020, 12, 31, 23, 59, 59)},
        {newTime(0, 0, 0, 0, 0, 0, 0), std::nullopt},  // before any representable date
        {newTime(3000, 1, 1, 0, 0, 0, 0), std::nullopt},
        {newTime(2021, 1, 1, 0, 0, 0, std::numeric_limits<std::int64_t>::min()), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(protocol->dateFromComponentDictionary(c.time), c.expected)
            << c.time.year << "-" << c.time.month << "-" << c.time.day << " offset "
            << c.time.offset;
}

// ---------------------------------------------------------------------------------------------
// The walk over the records

namespace {
struct Expected {
    // start, duration in seconds, calibration set if any, and the exact set of flags the event
    // must have.
    Date start;
    std::uint32_t duration;
    std::optional<std::uint8_t> cds;
    TRProtocolEvent::Flags flags;
};

void expectEvents(const std::vector<TRProtocolEvent>& events,
                  const std::vector<Expected>& expected) {
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(events[i].startDate(), expected[i].start);
        // The end date is checked against start plus duration, not against the next event.
        EXPECT_EQ(events[i].endDate(),
                  expected[i].start + std::chrono::seconds(expected[i].duration));
        EXPECT_EQ(events[i].duration(), expected[i].duration);
        EXPECT_EQ(events[i].cds(), expected[i].cds);
        EXPECT_EQ(events[i].flags(), expected[i].flags);
    }
}

TRProtocolEvent::Flags flagsWith(bool TRProtocolEvent::Flags::*a,
                                 bool TRProtocolEvent::Flags::*b = nullptr,
                                 bool TRProtocolEvent::Flags::*c = nullptr) {
    // Default Flags has every member false; each given member pointer is set and a null one is
    // skipped.
    TRProtocolEvent::Flags f;
    for (auto m : {a, b, c})
        if (m) f.*m = true;
    return f;
}
using F = TRProtocolEvent::Flags;

std::vector<TRProtocolEvent> walk(const std::vector<EventRecord>& records) {
    // The optional result is dereferenced without a check, so every record list passed here must
    // give a list.
    return *anyProtocol()->eventsFromRecords(records);
}
}  // namespace

TEST(ProtocolWalk, IntervalsAdvanceTheRunningDate) {
    const Date t = utc(2021, 12, 24, 12, 0, 0);
    auto events =
        walk({newTime(2021, 12, 24, 12, 0, 0, 0), pulses(1, 60), pulses(2, 60), pulses(3, 60)});
    // Each pulses record advances the running date by its interval, and the event starts at the
    // advanced date: 12:00:00 plus 60 s gives a start of 12:01:00 and an end of 12:02:00.
    expectEvents(events, {{t + 60s, 60, {}, {}}, {t + 120s, 60, {}, {}}, {t + 180s, 60, {}, {}}});
    EXPECT_EQ(events[0].endDate(), t + 120s);
    EXPECT_EQ(events[2].pulses(), 3u);
    EXPECT_FLOAT_EQ(events[2].doseRate(), 0.5f);
}

TEST(ProtocolWalk, LaterTimeStampsMarkTheNextEvent) {
    const Date t = utc(2021, 12, 24, 12, 0, 0), u = utc(2021, 12, 25, 8, 0, 0);
    auto events = walk({newTime(2021, 12, 24, 12, 0, 0, 0), pulses(1, 600),
                        newTime(2021, 12, 25, 8, 0, 0, 0), pulses(1, 600), pulses(1, 600)});
    // A later time stamp resets the running date, and the next event carries dateChanged.
    expectEvents(events, {{t + 600s, 600, {}, {}},
                          {u + 600s, 600, {}, flagsWith(&F::dateChanged)},
                          {u + 1200s, 600, {}, {}}});
}

TEST(ProtocolWalk, RecordsBeforeTheFirstUsableTimeStampLeaveNoTrace) {
    const Date t = utc(2021, 12, 24, 12, 0, 0);
    auto events =
        walk({record::NewInterval{60}, record::TruncatedInterval{10}, record::Overflow{},
              record::DoseAlarm{}, record::DoseRateAlarm{}, record::NewCds{3}, pulses(1, 60),
              newTime(3000, 1, 1, 0, 0, 0, 0),  // forms no date: still none, and no flag
              pulses(1, 60), newTime(2021, 12, 24, 12, 0, 0, 0), pulses(1, 60)});
    expectEvents(events, {{t + 60s, 60, {}, {}}});
}

TEST(ProtocolWalk, TimeStampWithoutDateSuspendsTheWalkKeepingPendingFlags) {
    const Date u = utc(2021, 12, 25, 8, 0, 0);
    auto events =
        walk({newTime(2021, 12, 24, 12, 0, 0, 0), record::Overflow{}, pulses(1, 60),
              record::DoseAlarm{}, newTime(3000, 1, 1, 0, 0, 0, 0), record::NewInterval{10},
              pulses(1, 60), newTime(2021, 12, 25, 8, 0, 0, 0), pulses(1, 60), pulses(1, 60)});
    // An unusable time stamp stops events until the next usable one; the interval record seen
    // meanwhile leaves no flag, while the dose alarm pending before it is kept.
    ASSERT_EQ(events.size(), 3u);
    // The overflow recorded before the first interval goes to that interval.
    EXPECT_EQ(events[0].flags(), flagsWith(&F::overflow));
    expectEvents(
        {events[1], events[2]},
        {{u + 60s, 60, {}, flagsWith(&F::doseAlarm, &F::dateChanged)}, {u + 120s, 60, {}, {}}});
}

TEST(ProtocolWalk, FlagsGoToTheNextIntervalOnly) {
    const Date t = utc(2021, 12, 24, 12, 0, 0);
    auto events = walk({newTime(2021, 12, 24, 12, 0, 0, 0), record::NewInterval{60}, pulses(1, 60),
                        record::TruncatedInterval{20}, record::TruncatedInterval{20}, pulses(1, 20),
                        pulses(1, 60), record::Overflow{}, record::DoseAlarm{},
                        record::DoseRateAlarm{}, pulses(1, 60), pulses(1, 60)});
    // Two truncated-interval records give a single incompleteInterval flag, and the duration comes
    // from the pulses record: 60 + 20 = 80 s.
    expectEvents(events,
                 {{t + 60s, 60, {}, flagsWith(&F::newInterval)},
                  {t + 80s, 20, {}, flagsWith(&F::incompleteInterval)},
                  {t + 140s, 60, {}, {}},
                  {t + 200s, 60, {}, flagsWith(&F::overflow, &F::doseAlarm, &F::doseRateAlarm)},
                  {t + 260s, 60, {}, {}}});
}

TEST(ProtocolWalk, CalibrationSetStaysInForceFromItsChange) {
    const Date t = utc(2021, 12, 24, 12, 0, 0);
    auto events = walk({newTime(2021, 12, 24, 12, 0, 0, 0), pulses(1, 60), record::NewCds{3},
                        pulses(1, 60), pulses(1, 60), record::NewCds{0}, pulses(1, 60)});
    // The set stays on every following event, but cdsChanged marks only the first after a change;
    // a change to 0 still counts and gives cds 0, not none.
    expectEvents(events, {{t + 60s, 60, {}, {}},
                          {t + 120s, 60, 3, flagsWith(&F::cdsChanged)},
                          {t + 180s, 60, 3, {}},
                          {t + 240s, 60, 0, flagsWith(&F::cdsChanged)}});
}

TEST(ProtocolWalk, UnknownDoseRateIsKeptAsNaN) {
    auto events = walk({newTime(2021, 12, 24, 12, 0, 0, 0), pulses(5, 60, std::nanf(""))});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::isnan(events[0].doseRate()));
    // A NaN dose rate is printed as "NaN" with no unit.
    EXPECT_NE(events[0].stringRepresentation().find("dH/dt = NaN\n"), std::string::npos);
}

TEST(ProtocolWalk, DatesNearTheEndOfTimeDoNotWrapAround) {
    auto events =
        walk({newTime(2262, 4, 11, 0, 0, 0, 0), pulses(1, 0xFFFFFFFFu), pulses(1, 0xFFFFFFFFu)});
    // Adding 4294967295 s twice to a start near the end of Date's range would overflow; the walk
    // stops at Date::max instead of wrapping.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].startDate(), Date::max());
    EXPECT_EQ(events[1].endDate(), Date::max());
}

// ---------------------------------------------------------------------------------------------
// Events through the parser

TEST(ProtocolEvents, ParsedDumpIsDatedInTheComputersZone) {
    // Device clock readings in winter and in summer: Berlin is one and two hours ahead.
    using trtest::Records;
    auto protocol = TRProtocol::initWithDeviceDump(dump709(Records()
                                                               .interval(11)  // 60 s
                                                               .time6(2021, 12, 24, 12, 0, 0)
                                                               .pulses(60)
                                                               .alarms(1)  // overflow
                                                               .pulses(60)
                                                               .cdsCode(0xEB)  // set 1
                                                               .time6(2021, 7, 1, 7, 30, 0)
                                                               .pulses(120)));
    ASSERT_TRUE(protocol);
    Error error;
    auto events = protocol->protocolEventsError(&error);
    ASSERT_TRUE(events) << error.localizedDescription();
    const Date t = local(2021, 12, 24, 12, 0, 0), u = local(2021, 7, 1, 7, 30, 0);
    // Events start one 60 s interval after each time stamp; the overflow alarm goes to the next
    // event, and the set change arrives together with the new time stamp.
    expectEvents(*events, {{t + 60s, 60, {}, {}},
                           {t + 120s, 60, {}, flagsWith(&F::overflow)},
                           {u + 60s, 60, 1, flagsWith(&F::dateChanged, &F::cdsChanged)}});
    EXPECT_EQ((*events)[2].pulses(), 120u);
    EXPECT_FLOAT_EQ((*events)[0].doseRate(), 256.0f);
    // These two lines confirm that local() gives the Berlin offsets in Berlin and UTC elsewhere.
    EXPECT_EQ(t, utc(2021, 12, 24, inBerlin() ? 11 : 12, 0, 0));
    EXPECT_EQ(u, utc(2021, 7, 1, inBerlin() ? 5 : 7, 30, 0));
}

TEST(ProtocolEvents, EventPointersKeepTheWholeBlockAlive) {
    auto protocol = TRProtocol::initWithDeviceDump(
        dump709(trtest::Records().interval(11).time6(2021, 12, 24, 12, 0, 0).pulses(1).pulses(2)));
    ASSERT_TRUE(protocol);
    TRProtocolEventList events = protocol->protocolEventsError();
    ASSERT_TRUE(events);
    // Each pointer shares ownership of the whole list while pointing at one of its events.
    auto pointers = eventPointers(events);
    ASSERT_EQ(pointers.size(), 2u);
    EXPECT_EQ(pointers[1].get(), &(*events)[1]);
    // With the list pointer released, the event pointers alone keep the events alive.
    events.reset();  // the pointers alone hold the block now
    EXPECT_EQ(pointers[0]->pulses(), 1u);
    EXPECT_EQ(pointers[1]->pulses(), 2u);
    // A null list gives no pointers.
    EXPECT_TRUE(eventPointers(nullptr).empty());
}

TEST(ProtocolEvents, DumpWithoutIntervalsGivesAnEmptyList) {
    auto protocol = TRProtocol::initWithDeviceDump(
        dump709(trtest::Records().interval(11).time6(2021, 12, 24, 12, 0, 0).alarms(7)));
    ASSERT_TRUE(protocol);
    Error error;
    auto events = protocol->protocolEventsError(&error);
    ASSERT_TRUE(events) << error.localizedDescription();
    // Alarms with no intervals give an empty list, not an error.
    EXPECT_TRUE(events->empty());
}

TEST(ProtocolEvents, IntervalsBeforeTheFirstTimeStampAreDropped) {
    auto protocol = TRProtocol::initWithDeviceDump(dump709(trtest::Records()
                                                               .interval(11)
                                                               .pulses(5)
                                                               .alarms(7)
                                                               .pulses(5)
                                                               .time6(2021, 12, 24, 12, 0, 0)
                                                               .pulses(5)));
    ASSERT_TRUE(protocol);
    auto events = protocol->protocolEventsError();
    ASSERT_TRUE(events);
    // Only the interval after the time stamp survives, starting one interval later at 12:01.
    expectEvents(*events, {{local(2021, 12, 24, 12, 1, 0), 60, {}, {}}});
}

TEST(ProtocolEvents, ParserErrorGivesNoListAndTheParsersError) {
    // A pulse record before any interval record.
    auto protocol = TRProtocol::initWithDeviceDump(
        dump709(trtest::Records().time6(2021, 12, 24, 12, 0, 0).pulses(5)));
    ASSERT_TRUE(protocol);
    Error error;
    EXPECT_FALSE(protocol->protocolEventsError(&error));
    EXPECT_EQ(error.domain(), TRProtocolParserErrorDomain);
    EXPECT_EQ(error.code(), 1);
    // The message is the parser's own text, passed through unchanged.
    EXPECT_EQ(error.localizedDescription(), "parse_prot: protocol interval undefined");
    // Without an out-parameter the failure shows only as an empty result.
    EXPECT_FALSE(protocol->protocolEventsError());  // no out-parameter: just no list
}

// ---------------------------------------------------------------------------------------------
// The text form of an event

TEST(ProtocolEvent, TextFormShowsEachFlagInItsLine) {
    const Date start = local(2021, 12, 24, 12, 10, 0);
    // The date is printed as day.month.year with two spaces before the time.
    const std::string at = "24.12.2021  12:10:00";
    struct Case {
        F flags;
        float doseRate;
        std::string expected;
    } cases[] = {
        {{}, 0.1234567f, at + "  42 pulses in 600s, dH/dt = 0.123457 uSv/h\n"},
        {flagsWith(&F::dateChanged), 2.5f,
         "24.12.2021  12:00:00  New timestamp\n" + at +
             "  42 pulses in 600s, dH/dt = 2.500000 uSv/h\n"},
        {flagsWith(&F::incompleteInterval, &F::newInterval), 0.0f,
         at + "  OOB protocol interval of 600 sec\n" +
             "                      Protocol interval now 600 sec\n" + at +
             "  42 pulses in 600s, dH/dt = 0.000000 uSv/h\n"},
        {flagsWith(&F::overflow, &F::doseAlarm, &F::doseRateAlarm), std::nanf(""),
         "\t\t      dH/dt overflowed\n\t\t      H alarm fired\n\t\t      dH/dt alarm fired\n" + at +
             "  42 pulses in 600s, dH/dt = NaN\n"},
        {flagsWith(&F::cdsChanged), 1.0f, at + "  42 pulses in 600s, dH/dt = 1.000000 uSv/h\n"},
    };
    auto check = [&] {
        for (const auto& c : cases) {
            // Arguments are start, 42 pulses, the dose rate, 600 s duration, calibration set 3 and
            // the flags.
            TRProtocolEvent event(start, 42, c.doseRate, 600, 3, c.flags);
            EXPECT_EQ(event.stringRepresentation(), c.expected);
        }
    };
    check();
    CommaLocale comma;  // the text is not localized: a decimal point in every locale
    if (comma.active()) check();
}

TEST(ProtocolEvent, EndIsStartPlusDuration) {
    const Date start = utc(2021, 1, 1, 0, 0, 0);
    // 86400 s is one day, so the end falls at midnight of the next day.
    TRProtocolEvent event(start, 1, 0.f, 86400, std::nullopt, {});
    EXPECT_EQ(event.endDate(), utc(2021, 1, 2, 0, 0, 0));
    EXPECT_FALSE(event.pulseRate());
    EXPECT_FALSE(event.cds());
}

// ---------------------------------------------------------------------------------------------
// File device

TEST(FileDevice, TakesTheProtocolsInfoAndFixedState) {
    auto withInfo =
        TRProtocol::initWithDeviceDump("v\r\nVersion 7.03LB07 12345 0100 24.12.21 13:05:09\r\n");
    auto withoutInfo = TRProtocol::initWithDeviceDump("v\r\nStandard\r\n");
    ASSERT_TRUE(withInfo && withInfo->info() && withoutInfo && !withoutInfo->info());
    // A null protocol is accepted too; info then is null.
    for (const auto& protocol : {withInfo, withoutInfo, std::shared_ptr<TRProtocol>()}) {
        auto device = TRFileDevice::initWithProtocol(protocol);
        EXPECT_EQ(device->info().get(), protocol ? protocol->info() : nullptr);
        EXPECT_EQ(device->protocol(), protocol);
        // The file device reports itself connected and idle, and every other state is false or
        // empty.
        EXPECT_TRUE(device->connected().get());
        EXPECT_FALSE(device->busy().get());
        EXPECT_FALSE(device->failed().get());
        EXPECT_FALSE(device->onlineMode().get());
        EXPECT_FALSE(device->onlineValue().get());
        EXPECT_FALSE(device->onlineUnit().get());
        EXPECT_FALSE(device->error().get());
        EXPECT_FALSE(device->progress().get());
        EXPECT_FALSE(device->canSetTime().get());
        EXPECT_FALSE(device->usbConnected().get());
    }
}

TEST(FileDevice, AnswersItsProtocolAtOnceOnTheCallingThread) {
    auto protocol = TRProtocol::initWithDeviceDump("v\r\nStandard\r\n");
    for (const auto& held : {protocol, std::shared_ptr<TRProtocol>()}) {
        TRFileDevice device(held);
        for (int round = 0; round < 2; ++round) {
            int calls = 0;
            const auto caller = std::this_thread::get_id();
            // The handler runs synchronously on the caller's thread, once per request, with the
            // held pointer and no error.
            device.getProtocol([&](std::shared_ptr<TRProtocol> answer, std::optional<Error> error) {
                ++calls;
                EXPECT_EQ(std::this_thread::get_id(), caller);
                EXPECT_EQ(answer, held);  // the same object every time
                EXPECT_FALSE(error);
            });
            EXPECT_EQ(calls, 1);
        }
    }
    TRFileDevice device(nullptr);
    // setProtocol replaces the held protocol after construction.
    device.setProtocol(protocol);
    EXPECT_EQ(device.protocol(), protocol);
}

TEST(FileDevice, OtherOperationsDoNothingAndCallNoHandler) {
    auto device =
        TRFileDevice::initWithProtocol(TRProtocol::initWithDeviceDump("v\r\nStandard\r\n"));
    int notifications = 0;
    std::vector<Observation> observations;
    // The observations are stored so the observers stay registered for the rest of the test.
    observations.push_back(device->busy().observe([&] { ++notifications; }));
    observations.push_back(device->failed().observe([&] { ++notifications; }));
    observations.push_back(device->connected().observe([&] { ++notifications; }));
    observations.push_back(device->info().observe([&] { ++notifications; }));
    bool called = false;
    device->getDeviceInfo();
    device->setDate(utc(2021, 1, 1, 0, 0, 0), [&](bool, std::optional<Error>) { called = true; });
    device->startRateMode();
    device->startDoseMode();
    device->stopOnlineMode([&] { called = true; });
    // None of these operations calls its handler or changes an observed value.
    EXPECT_FALSE(called);
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(device->connected().get());
    EXPECT_FALSE(device->busy().get());
}

// ---------------------------------------------------------------------------------------------
// Sample dumps

namespace {
struct FlagCounts {
    int dateChanged = 0, newInterval = 0, incompleteInterval = 0, overflow = 0, doseAlarm = 0,
        doseRateAlarm = 0, cdsChanged = 0;
    // The defaulted comparison checks all seven counts at once.
    bool operator==(const FlagCounts&) const = default;
};

struct Sample {
    const char* file;
    const char* versionLine;
    std::size_t events;
    std::uint64_t pulses;
    // Total of all event durations in seconds.
    std::uint64_t seconds;
    Date firstStart;
    std::uint32_t firstDuration;
    std::uint64_t firstPulses;
    Date lastStart;
    std::uint32_t lastDuration;
    std::uint64_t lastPulses;
    FlagCounts flags;
};

}  // namespace

TEST(Samples, EverySampleParsesIntoItsEventsAndIsWrittenBackUnchanged) {
    // The dates are device-clock readings, so they are wall-clock times in the local zone.
    const Sample samples[] = {
        {"fw5.30-memory-image.dat",
         "Version 5.30LB",
         851,
         226936,
         576600,
         local(2024, 3, 4, 9, 0, 0),
         3600,
         1265,
         local(2024, 3, 11, 0, 10, 0),
         600,
         204,
         {3, 4, 2, 1, 0, 0, 0}},
        {"fw6.84-calibration.dat",
         "Version 6.84LB05 31452 0E37 21.06.24 12:03:37",
         1789,
         413345,
         924780,
         local(2024, 6, 10, 18, 40, 0),
         600,
         183,
         local(2024, 6, 21, 12, 0, 0),
         600,
         171,
         {4, 5, 3, 1, 0, 3, 0}},
        {"fw7.03-hw-statc.dat",
         "Version 7.03LB07 60417 12F0 03.02.25 09:29:44",
         2315,
         666581,
         1215690,
         local(2025, 1, 20, 7, 52, 10),
         600,
         237,
         local(2025, 2, 3, 9, 22, 52),
         600,
         217,
         {5, 5, 4, 2, 0, 3, 0}},
        {"fw7.09-two-calibration-sets.dat",
         "Version 7.09LB07 73205 31A7 22.09.25 08:01:35",
         6204,
         616270,
         1808580,
         local(2025, 9, 1, 9, 17, 30),
         300,
         88,
         local(2025, 9, 22, 8, 0, 0),
         300,
         91,
         {5, 6, 5, 1, 1, 2, 5}},
        {"fw6.95-full-memory.dat",
         "Version 6.95LB07 HW40 52318 FFFF 27.01.26 11:57:41",
         32629,
         840741,
         1912670,
         local(2026, 1, 5, 8, 16, 0),
         60,
         16,
         local(2026, 1, 27, 11, 57, 0),
         60,
         17,
         {4, 4, 2, 1, 0, 2, 0}},
    };
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.file);
        // TR_SAMPLES_DIR is supplied by the build.
        const std::string text = readFile(std::string(TR_SAMPLES_DIR) + "/" + sample.file);
        ASSERT_FALSE(text.empty());
        auto protocol = TRProtocol::initWithDeviceDump(text);
        ASSERT_TRUE(protocol);
        // Each sample must come back byte for byte before its events are checked.
        EXPECT_EQ(protocol->deviceDump(), text);
        ASSERT_TRUE(protocol->info());
        EXPECT_EQ(protocol->info()->versionString(), sample.versionLine);

        Error error;
        auto events = protocol->protocolEventsError(&error);
        ASSERT_TRUE(events) << error.localizedDescription();
        ASSERT_EQ(events->size(), sample.events);
        // 64-bit sums keep totals of hundreds of thousands of pulses and seconds exact.
        std::uint64_t pulses = 0, seconds = 0;
        FlagCounts flags;
        for (const auto& event : *events) {
            pulses += event.pulses();
            seconds += event.duration();
            flags.dateChanged += event.dateChanged();
            flags.newInterval += event.newInterval();
            flags.incompleteInterval += event.incompleteInterval();
            flags.overflow += event.overflow();
            flags.doseAlarm += event.doseAlarm();
            flags.doseRateAlarm += event.doseRateAlarm();
            flags.cdsChanged += event.cdsChanged();
        }
        EXPECT_EQ(pulses, sample.pulses);
        EXPECT_EQ(seconds, sample.seconds);
        // The flag counts are compared as a whole; failures print both structures.
        EXPECT_EQ(flags, sample.flags);
        const auto& first = events->front();
        const auto& last = events->back();
        EXPECT_EQ(first.startDate(), sample.firstStart);
        EXPECT_EQ(first.duration(), sample.firstDuration);
        EXPECT_EQ(first.pulses(), sample.firstPulses);
        EXPECT_EQ(last.startDate(), sample.lastStart);
        EXPECT_EQ(last.duration(), sample.lastDuration);
        EXPECT_EQ(last.pulses(), sample.lastPulses);
    }
}

namespace {
std::string trimmed(const std::string& text) {
    // Only space, tab, CR and LF are trimmed: " \r\nab \r\n" becomes "ab".
    const char* space = " \t\r\n";
    std::size_t first = text.find_first_not_of(space);
    // Text made only of these characters gives an empty string.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}
}  // namespace

// A transfer keeps each block trimmed at both ends and writes the dump text anew; for every
// firmware family that text must give the same events as the file the device's output makes.
TEST(Samples, TransferredPartsGiveTheSameEventsAsTheFile) {
    for (const char* file :
         {"fw5.30-memory-image.dat", "fw6.84-calibration.dat", "fw7.03-hw-statc.dat",
          "fw7.09-two-calibration-sets.dat", "fw6.95-full-memory.dat"}) {
        SCOPED_TRACE(file);
        const std::string text = readFile(std::string(TR_SAMPLES_DIR) + "/" + file);
        auto fromFile = TRProtocol::initWithDeviceDump(text);
        ASSERT_TRUE(fromFile);

        std::map<std::string, std::string> blocks;
        std::string marker;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find("\r\n", pos);
            // Lines are split at CRLF only; the last line without a CRLF runs to the end of the
            // text.
            std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
            pos = end == std::string::npos ? text.size() : end + 2;
            // A one-letter line starts a block only the first time its marker appears, so a later
            // data line that happens to be a marker letter stays data.
            if (line.size() == 1 && std::string("vhscb").find(line) != std::string::npos &&
                !blocks.count(line)) {
                marker = line;
                blocks[marker];
                if (marker == "b") {  // the header line is not part of the protocol text
                    // The line after "b" is the fixed header, which the transfer writes itself, so
                    // it is skipped.
                    pos = text.find("\r\n", pos) + 2;
                }
                continue;
            }
            // Lines before any marker collect under the empty key, which part() never asks for.
            blocks[marker] += line + "\r\n";
        }
        auto part = [&](const char* m) -> std::optional<std::string> {
            if (!blocks.count(m)) return std::nullopt;
            return trimmed(blocks[m]);
        };
        // The "v" block is not passed on; the info parsed from the file stands in for it.
        auto transferred = TRProtocol::initWithDeviceInfo(fromFile->info(), part("h"), part("s"),
                                                          part("c"), part("b"), platform::now());

        Error error;
        auto expected = fromFile->protocolEventsError();
        auto events = transferred->protocolEventsError(&error);
        ASSERT_TRUE(expected);
        ASSERT_TRUE(events) << error.localizedDescription();
        ASSERT_EQ(events->size(), expected->size());
        for (std::size_t i = 0; i < events->size(); ++i) {
            // Events are compared by start and pulse count, which together pin down the walk's
            // result.
            ASSERT_EQ((*events)[i].startDate(), (*expected)[i].startDate()) << i;
            ASSERT_EQ((*events)[i].pulses(), (*expected)[i].pulses()) << i;
        }
    }
}
