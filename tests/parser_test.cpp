// The parser's frame: entry points, line splitting, error wrapping, logging, hex fields.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Log.h"
#include "parser_test_support.h"

using namespace parsertest;
using trtest::DeviceImage;
using trtest::DumpBuilder;
using trtest::Records;

namespace {

// A small dump of firmware 7.03 with two protocol lines: interval 60 s and 38 pulse records.
DeviceImage smallDevice() {
    // One interval record and 29 pulse records make the 30 records the parse tests expect.
    DeviceImage d;
    Records r;
    r.interval(11);
    for (int i = 0; i < 29; ++i) r.pulses(300);
    d.protocol = r.bytes();  // 60 bytes: two dump lines
    return d;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // Searching again after the inserted text keeps a replacement that contains `from` from being
    // replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(HexField, PairsAreLittleEndianAndInvalidPairsGiveTheirLeadingDigits) {
    struct Case {
        const char* text;
        unsigned n;
        std::uint32_t expected;
    };
    // Pairs are read little-endian: for example, "3412" gives the bytes 0x34 and 0x12, which
    // combine to 0x1234. In "zz34" only the second pair counts, which puts 0x34 at bit 8 and gives
    // 0x3400.
    for (const Case& c : {
             Case{"3412", 4, 0x1234},
             Case{"3412", 0, 0x1234},             // 0: the whole text
             Case{"123", 0, 0},                   // whole text of odd length
             Case{"1234", 3, 0},                  // odd count
             Case{"", 0, 0},                      // nothing
             Case{"ff", 2, 0xFF},                 // lower case
             Case{"1G", 2, 0x01},                 // leading digit of an invalid pair
             Case{"G1", 2, 0x00},                 // no leading digit
             Case{"zz34", 4, 0x3400},             // only the bad pair is lost
             Case{" 1", 2, 0x00},                 // a blank is no digit
             Case{"-1", 2, 0x00},                 // nor a sign
             Case{"0102030405", 10, 0x04030201},  // pairs beyond the fourth are lost
             Case{"123456", 4, 0x3412},           // only n characters are read
             Case{"12", 4, 0x12},                 // missing characters count as absent
             Case{"1", 2, 0x01},
         }) {
        EXPECT_EQ(hex_field(c.text, c.n), c.expected) << c.text << " n=" << c.n;
    }
}

TEST(ParserError, CutsMessagesTo255Characters) {
    // The 23-character prefix plus 400 x's makes 423 characters, which the message cuts to 255.
    std::string longWord(400, 'x');
    const char* text = parser_error("parse_v: dump too old: %s", longWord.c_str());
    EXPECT_EQ(std::strlen(text), 255u);
    EXPECT_EQ(std::string(text).substr(0, 23), "parse_v: dump too old: ");
}

TEST(ParseProtocol, EmptyTextReportsEndOfDumpAsParserError) {
    trlog::ScopedCapture capture;
    Error error;
    // Empty input reaches the end of the dump before any block, and the failure comes back as a
    // parser-domain error with code 1.
    EXPECT_FALSE(parseProtocol("", &error));
    EXPECT_EQ(error.domain(), "org.tavonrelik.reader.ProtocolParser");
    EXPECT_EQ(error.domain(), TRProtocolParserErrorDomain);
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.localizedDescription(), "end of dump reached");
    EXPECT_TRUE(capture.contains("Error: end of dump reached\n"));
    // Without an out-parameter the failure is still logged.
    capture.clear();
    // Text without any marker ends the same way as empty text.
    EXPECT_FALSE(parseProtocol("garbage"));
    EXPECT_TRUE(capture.contains("Error: end of dump reached\n"));
}

TEST(ParseProtocol, AnnouncesItselfInThreeInfoMessages) {
    trlog::ScopedCapture capture;
    // Only the first three logged messages are checked, in their order.
    parseProtocol(smallDevice().dumpText());
    std::vector<std::string> texts = capture.texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Tavon-Relik(tm) Protocol Parser:\n");
    EXPECT_EQ(texts[1], std::string(parser_revision_banner) + "\n");
    EXPECT_EQ(texts[2], "Starting to parse...");
    EXPECT_NE(std::string(parser_revision_banner).find("trprotparse"), std::string::npos);
    EXPECT_NE(std::string(parser_revision_banner).find("1.27"), std::string::npos);
    EXPECT_NE(std::string(parser_revision_banner).find("2021/01/10 12:30:45"), std::string::npos);
}

TEST(ParseProtocol, GivesTheInfoOfTheDumpToDiagnostics) {
    Parsed p = parse(smallDevice().dumpText());
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_EQ(p.info.sw_version, parser_revision_banner);
    EXPECT_EQ(p.info.fw_version, "7.03LB07");
    EXPECT_EQ(p.info.hw_info, "Hardware 3.1 (c) TAVON-RELIK");
    EXPECT_EQ(p.info.statc, "0001 0002 0003");
    // 60 is the length of the record bytes written in smallDevice.
    EXPECT_EQ(p.info.valid_bytes, 60);
    EXPECT_FALSE(p.info.protocol_length);  // only parseVersion sets it
    EXPECT_EQ(p.records->size(), 30u);
}

TEST(ParseProtocol, EveryLineTerminatorSplitsTheSameWay) {
    const std::string crlf = smallDevice().dumpText();
    Parsed reference = parse(crlf);
    ASSERT_TRUE(reference.ok()) << reference.message();
    // Each line end is checked by comparing the described records with the CRLF reference, not
    // just by whether parsing succeeds.
    for (const char* eol : {"\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        Parsed p = parse(replaceAll(crlf, "\r\n", eol));
        ASSERT_TRUE(p.ok()) << p.message();
        EXPECT_EQ(describe(*p.records), describe(*reference.records));
    }
    // A trailing terminator adds no line, and blank lines between blocks are passed over.
    EXPECT_TRUE(parse(crlf + "\r\n").ok());
    // An extra blank line goes in just before the "h" marker line.
    EXPECT_TRUE(parse(replaceAll(crlf, "\r\nh\r\n", "\r\n\n\r\nh\r\n")).ok());
}

TEST(ParseProtocol, MarkersAreTrimmedOfBlanksAndTabs) {
    DumpBuilder b = smallDevice().builder();
    std::string text = replaceAll(b.text(), "\r\nb\r\n", "\r\n \t b\t \r\n");
    text = replaceAll(text, "TAVON-RELIK Protokoll", "TAVON-RELIK Protokoll   ");
    // The dump's first three characters are replaced by a marker line with a blank in front and a
    // tab after it.
    EXPECT_TRUE(parse(" v\t\r\n" + text.substr(3)).ok());
}

TEST(ParseProtocol, ALineOutsideAsciiEndsTheInputSilently) {
    DeviceImage d = smallDevice();
    std::vector<std::string> lines = d.builder().lineList();
    trlog::ScopedCapture capture;
    // In the last protocol line: the input ends before it.
    lines.back() += "\xC3\xBC";
    Parsed p = parse(DumpBuilder().lines(lines).text());
    EXPECT_EQ(p.message(), "end of dump reached");
    // No "too long" message is logged; the line is dropped without a message.
    for (const std::string& t : capture.texts()) EXPECT_EQ(t.find("too long"), std::string::npos);
    // After the dump: nothing is lost.
    lines.back().resize(66);
    lines.push_back(
        "Gr\xC3\xBC\xC3\x9F"
        "e");
    EXPECT_TRUE(parse(DumpBuilder().lines(lines).text()).ok());
}

TEST(ParseProtocol, ALineOf122CharactersIsStoredAndEndsTheInput) {
    DeviceImage d = smallDevice();
    std::vector<std::string> lines = d.builder().lineList();
    // The last two lines of the dump are the protocol lines.
    const std::size_t first = lines.size() - 2;  // the first of the two protocol lines
    struct Case {
        std::size_t line;
        std::size_t padTo;
        const char* expectedError;
        bool tooLongLogged;
    };
    for (const Case& c : {
             // The last needed line, padded with blanks: stored, trimmed, success.
             Case{first + 1, 122, "", true},
             // The first protocol line: stored, but the second line is never read.
             Case{first, 122, "end of dump reached", true},
             Case{first, 121, "", false},
             // 123 characters cannot be converted: the input ends before the line.
             Case{first + 1, 123, "end of dump reached", false},
         }) {
        std::vector<std::string> padded = lines;
        padded[c.line].resize(c.padTo, ' ');
        trlog::ScopedCapture capture;
        Parsed p = parse(DumpBuilder().lines(padded).text());
        EXPECT_EQ(p.message(), c.expectedError) << c.line << "/" << c.padTo;
        // The log counts lines from 1, hence the +1.
        std::string message = "Input line " + std::to_string(c.line + 1) + " too long";
        EXPECT_EQ(capture.contains(message), c.tooLongLogged) << c.line << "/" << c.padTo;
    }
}

TEST(ParseProtocol, ReadsAtMost2485Lines) {
    const std::string dump = smallDevice().dumpText();
    {
        // Lines after the dump are cut off; the dump itself is whole.
        trlog::ScopedCapture capture;
        // The dump comes first, followed by 3000 short lines past the limit.
        std::string text = dump + "\r\n";
        for (int i = 0; i < 3000; ++i) text += "x\r\n";
        EXPECT_TRUE(parse(text).ok());
        EXPECT_TRUE(capture.contains("More than 2485 lines of input"));
    }
    {
        // A dump that starts beyond the table is never reached.
        trlog::ScopedCapture capture;
        std::string text;
        // 2485 empty lines use up the whole table before the dump's first line.
        for (int i = 0; i < 2485; ++i) text += "\r\n";
        EXPECT_EQ(parse(text + dump).message(), "end of dump reached");
        EXPECT_TRUE(capture.contains("More than 2485 lines of input"));
    }
}

TEST(ParseProtocol, ProtocolWithoutRecordsGivesAnEmptyList) {
    DeviceImage d;
    d.firmware = "5.00";
    d.letters = "";
    // Firmware 5.00 with no letters gives a protocol that holds no records.
    Parsed p = parse(d.dumpText());  // "dumpline5" with end pointer 0x100
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_TRUE(p.records->empty());
}

TEST(ParseProtocol, BadDataIsLoggedAndNeverAnError) {
    DeviceImage d = smallDevice();
    // This serial counts as one bad item in the log, yet the parse succeeds and keeps the value.
    d.serial = "6239";
    trlog::ScopedCapture capture;
    Parsed p = parse(d.dumpText());
    EXPECT_TRUE(p.ok()) << p.message();
    EXPECT_EQ(p.info.serial_number, "6239");
    EXPECT_TRUE(capture.contains("Bad Data: 1 sanitized: 0\n"));
}

TEST(ParseVersion, AnswersTheInfoWithProtocolLength) {
    Error error;
    std::optional<ParserInfo> info =
        parseVersion("Version 7.03LB07 12345 0100 17.03.2021 12:34:56", &error);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fw_version, "7.03LB07");
    EXPECT_EQ(info->protocol_length, 256);
    EXPECT_EQ(info->serial_number, "12345");
    EXPECT_FALSE(info->sw_version);
    EXPECT_FALSE(info->statc);
    EXPECT_FALSE(info->valid_bytes);
    EXPECT_FALSE(info->hw_info);  // from 7.0215 the "h" block holds it
    // A line without length gives 0.
    EXPECT_EQ(parseVersion("Version 6.01LB07")->protocol_length, 0);
}

TEST(ParseVersion, FailureIsLoggedAndWrapped) {
    trlog::ScopedCapture capture;
    Error error;
    // A misspelt magic word fails with the same domain and code as the dump parser.
    EXPECT_FALSE(parseVersion("Versio 7.03", &error));
    EXPECT_EQ(error.domain(), TRProtocolParserErrorDomain);
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.localizedDescription(), "parse_v: magic missing");
    EXPECT_TRUE(capture.contains("Error: parse_v: magic missing\n"));
    // The second failure is logged with its own message, which shows it stopped at the missing
    // version.
    EXPECT_FALSE(parseVersion("Version"));  // no out-parameter: only the result tells
    EXPECT_TRUE(capture.contains("Error: parse_v: version missing\n"));
}

TEST(Parser, CallsFromSeveralThreadsAreSerialised) {
    const std::string dump = smallDevice().dumpText();
    // The expected result comes from a single-threaded parse done before any thread starts.
    const std::vector<std::string> expected = describe(*parseProtocol(dump));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // Even-numbered threads parse the dump and odd-numbered ones parse a version line, 50
        // times each. The failure counter is atomic because all four threads write to it.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 2 == 0) {
                    auto records = parseProtocol(dump);
                    if (!records || describe(*records) != expected) ++failures;
                } else {
                    auto info = parseVersion("Version 6.90CA12 HW 12345 0100 d t");
                    if (!info || info->hw_info != "HW" || info->protocol_length != 256) ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Every input that once broke the parser stays here and must parse without harm.
TEST(Parser, RegressionFixturesParseWithoutHarm) {
    namespace fs = std::filesystem;
    const fs::path dir = TR_PARSER_FIXTURES;
    // The test is skipped rather than failed when the fixture folder is missing.
    if (!fs::exists(dir)) GTEST_SKIP() << "no fixtures";
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        // .md files and anything that is not a regular file are passed over.
        if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        Error error;
        auto records = parseProtocol(content.str(), &error);
        if (!records) {
            // A failing fixture passes as long as the error has code 1; any other code fails the
            // test.
            EXPECT_EQ(error.code(), 1) << entry.path();
        }
        // The result is ignored: the same bytes only have to go through parseVersion without harm.
        parseVersion(content.str());
    }
}

// Writes the fuzzer's seed dumps when TR_PARSER_SEEDS_DIR names a folder: one dump of each
// firmware family, built the same way as the cases above.
TEST(Parser, WritesFuzzSeedsOnRequest) {
    const char* dir = std::getenv("TR_PARSER_SEEDS_DIR");
    if (!dir) GTEST_SKIP() << "TR_PARSER_SEEDS_DIR not set";
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(std::filesystem::path(dir) / name, std::ios::binary) << text;
        // Files whose names start with "version" need not parse as a dump; rfind at position 0
        // works as a prefix test.
        EXPECT_TRUE(parseProtocol(text) || name.rfind("version", 0) == 0) << name;
    };
    auto family = [](const char* firmware, const trtest::Bytes& bytes) {
        DeviceImage d;
        d.firmware = firmware;
        d.protocol = padShortProtocol(d.version(), bytes);
        return d;
    };
    Records modern;
    // A single protocol with time stamps, a cut-short interval, alarms, a diagnostic block and
    // calibration-set changes.
    modern.interval(11)
        .time6(2021, 3, 17, 12, 0, 0)
        .pulses(300)
        .truncated(3)
        .pulses(20)
        .alarms(7)
        .diagnostic(4)
        .cdsCode(0xEB)
        .pulses(4000)
        .cdsCode(0xEA)
        .pulses(1);
    DeviceImage d709 = family("7.09", modern);
    d709.calibration.table1 = {trtest::Cdi{2000, 100, 60000, 500, true}, trtest::Cdi{}};
    write("dump-7.09.dat", d709.dumpText());
    write("dump-7.03.dat",
          family("7.03", Records().interval(11).pulses(60).time6(1999, 12, 31, 23, 59, 30))
              .dumpText());
    write("dump-6.95.dat",
          family("6.95", Records().interval(10).time5(2005, 5, 5, 5, 5).pulses(7).raw({0xFA}))
              .dumpText());
    write("dump-6.50.dat",
          family("6.50", Records().interval(10).pulses(100).raw({0xF5, 0xF3})).dumpText());
    write("dump-6.03.dat", family("6.03", Records().interval(9).pulses(99)).dumpText());
    DeviceImage d602 = family("6.02", Records().interval(9).pulses(5));
    d602.calibration.table1 = {trtest::Cdi{10, 0, 1000, 1}, trtest::Cdi{}};
    write("dump-6.02.dat", d602.dumpText());
    DeviceImage d530 = family("5.30", Records()
                                          .oldInterval(0xF4)
                                          .pulses(300)
                                          .oldTruncated(2)
                                          .pulses(3)
                                          .oldTime(1998, 2, 3, 4, 5)
                                          .raw({0xFC}));
    // Version 5.30 gets no firmware letters and a set feature byte in its memory image.
    d530.letters = "";
    d530.image5.feature1 = 0x5A;
    write("dump-5.30.dat", d530.dumpText());
    trtest::MemoryImage5 image;
    image.protocol = Records().oldInterval(0xF3).pulses(10);
    // Version 1.99 is written straight from a memory image rather than from a DeviceImage.
    write("dump-1.99.dat", DumpBuilder().protocol5(image).text());
    // The two version-only seeds are written as single lines.
    write("version-6.90.txt", "Version 6.90CA012 HW1.2 12345 1FFF 17.03.2021 12:34:56");
    write("version-2.0c.txt", "Version 2.0c");
}
