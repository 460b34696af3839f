// The workbook export, read back with a real spreadsheet reader: tests/xlsx_check.py (openpyxl)
// compares each written file with the expectations this program writes next to it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Localization.h"
#include "TRProtocol.h"
#include "TRProtocolParser.h"
#include "XLSXExporter.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Dumps

// A dump of firmware 6.50 with one calibration piece valid up to a scaled rate of 256 (4 pulses
// per second): below it the dose rate is half the scaled rate, above it there is none.
std::string dump650(const std::vector<unsigned>& protocol) {
    std::string lines;
    for (std::size_t at = 0; at < protocol.size(); at += 32) {
        unsigned sum = 0;
        char hex[3];
        for (std::size_t i = at; i < at + 32; ++i) {
            unsigned byte = i < protocol.size() ? protocol[i] : 0;
            sum += byte;
            std::snprintf(hex, sizeof hex, "%02X", byte);
            lines += hex;
        }
        std::snprintf(hex, sizeof hex, "%02X", sum % 256);
        lines += hex;
        if (at + 32 < protocol.size()) lines += "\r\n";
    }
    char version[80];
    std::snprintf(version, sizeof version, "Version 6.50LA05 12345 %04zX 24.12.21 13:05:09",
                  protocol.size());
    return std::string("v\r\n") + version +
           "\r\nc\r\nB0 01 0000\r\n000100000000E803F401\r\nb\r\nTAVON-RELIK Protokoll\r\n" + lines;
}

std::vector<unsigned> concat(std::initializer_list<std::vector<unsigned>> parts) {
    std::vector<unsigned> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Device clock readings, binary-coded decimal, 20yy.
std::vector<unsigned> stamp(unsigned minute, unsigned hour, unsigned day, unsigned month,
                            unsigned year) {
    return {0xF5, 0xEF, minute, hour, day, month, year};
}
const std::vector<unsigned> kInterval600 = {0xF5, 0x07};
const std::vector<unsigned> kOverflow = {0xFA};
const std::vector<unsigned> kCutTo300s = {0xF5, 0xEE, 0x1E, 0x00};
std::vector<unsigned> pulses(unsigned count) {
    return {count >> 8, count & 0xFF};
}

// Three intervals of 600 s from 1 March 2024 12:00 by the device clock: a plain one, one after
// an overflow and a new time stamp, and one cut short to 300 s whose rate is beyond the
// calibration.
std::shared_ptr<TRProtocol> threeIntervals() {
    return TRProtocol::initWithDeviceDump(dump650(
        concat({kInterval600, stamp(0x00, 0x12, 0x01, 0x03, 0x24), pulses(60), kOverflow,
                stamp(0x00, 0x14, 0x01, 0x03, 0x24), pulses(300), kCutTo300s, pulses(2000)})));
}

// ---------------------------------------------------------------------------------------------
// Expectations for xlsx_check.py

std::string json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string json(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& text : texts) {
        if (out.size() > 1) out += ',';
        out += json(text);
    }
    return out + "]";
}

std::string number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// One event row: dates as local readings ("YYYY-MM-DD HH:MM:SS") or as instants.
struct Row {
    int number;
    std::uint32_t duration;
    std::string start, end;  // already JSON
    std::uint64_t pulses;
    double doseRate;  // NaN: the cell stays empty
    std::string notes;
};

std::string unixSeconds(Date date) {
    return std::to_string(
        std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count());
}

struct Image {
    const char* name;
    const char* cell;
    int dx, dy;
    std::string file;
};

std::vector<Image> bothImages() {
    return {
        {"product band", "B2", 15, 20, std::string(TR_RESOURCE_DIR) + "/images/Tavon-Relik.png"},
        {"logo", "J3", 0, 120, std::string(TR_RESOURCE_DIR) + "/images/Logo.png"}};
}

struct Expectation {
    fs::path file;
    std::vector<Row> rows;
    std::vector<Image> images = bothImages();
    bool layout = true;
};

std::string render(const Expectation& e) {
    const char* tz = std::getenv("TZ");
    std::ostringstream out;
    out << "{\"file\":" << json(e.file.string()) << ",\"tz\":" << json(tz ? tz : "UTC")
        << ",\"layout\":" << (e.layout ? "true" : "false")
        << ",\"formats\":" << (e.layout ? "true" : "false")
        << ",\"title\":" << json(L("export.xlsx.title"))
        << ",\"date_format\":" << json(L("export.xlsx.date_format"))
        << ",\"info\":" << json(L("export.xlsx.info_text"))
        << ",\"notice\":" << json(TR_XLSX_NOTICE) << ",\"header\":"
        << json({L("export.xlsx.column.no"), L("export.xlsx.column.interval"),
                 L("export.xlsx.column.from"), L("export.xlsx.column.to"),
                 L("export.xlsx.column.pulse"), L("export.xlsx.column.pulse_rate"),
                 L("export.xlsx.column.dose_rate"), L("export.xlsx.column.notes")});
    if (e.layout) {
        out << ",\"footer\":"
            << json({L("export.xlsx.footer.note1.description"),
                     L("export.xlsx.footer.note2.description"),
                     L("export.xlsx.footer.note3.description"),
                     L("export.xlsx.footer.note4.description")});
    }
    out << ",\"images\":[";
    for (std::size_t i = 0; i < e.images.size(); ++i) {
        const Image& image = e.images[i];
        out << (i ? "," : "") << "{\"name\":" << json(image.name)
            << ",\"cell\":" << json(image.cell) << ",\"dx\":" << image.dx << ",\"dy\":" << image.dy
            << ",\"path\":" << json(image.file) << "}";
    }
    out << "],\"rows\":[";
    for (std::size_t i = 0; i < e.rows.size(); ++i) {
        const Row& r = e.rows[i];
        out << (i ? ",\n" : "") << "[" << r.number << "," << r.duration << "," << r.start << ","
            << r.end << "," << r.pulses << ","
            << (std::isnan(r.doseRate) ? "null" : number(r.doseRate)) << ","
            << (r.notes.empty() ? "null" : json(r.notes)) << "]";
    }
    out << "]}\n";
    return out.str();
}

// Runs the reader; its findings go to the test's output.
::testing::AssertionResult readsBackAsExpected(const Expectation& e) {
    fs::path expectations = e.file;
    expectations += ".json";
    std::ofstream(expectations) << render(e);
    std::string command =
        "/usr/bin/python3 '" TR_TEST_SOURCE_DIR "/xlsx_check.py' '" + expectations.string() + "'";
    int status = std::system(command.c_str());
    fs::remove(expectations);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "xlsx_check.py found differences in " << e.file << " (status " << status << ")";
}

std::string notesOf(const TRProtocolEvent& event) {
    std::string notes;
    auto add = [&](bool flag, const char* id) {
        if (!flag) return;
        if (!notes.empty()) notes += ' ';
        notes += L(id);
    };
    add(event.overflow(), "export.xlsx.footer.note1.short");
    add(event.incompleteInterval(), "export.xlsx.footer.note2.short");
    add(event.dateChanged(), "export.xlsx.footer.note3.short");
    add(event.cdsChanged(), "export.xlsx.footer.note4.short");
    return notes;
}

// ---------------------------------------------------------------------------------------------

class Export : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        folder = fs::temp_directory_path() /
                 ("export_test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    static std::string contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder;
};

std::string local(const char* reading) {
    return json(reading);
}

}  // namespace

TEST_F(Export, ThreeIntervalsFillTheLayoutRowsAndFooter) {
    const fs::path target = folder / "Tavon-Relik Protokoll.xlsx";
    std::ofstream(target) << "an older file, replaced only by a complete workbook";
    XLSXExporter exporter(threeIntervals());
    Error error;
    ASSERT_TRUE(exporter.writeToURL(URL::fileURL(target), &error)) << error.localizedDescription();
    EXPECT_EQ(entries(), std::set<std::string>{target.filename().string()});
    EXPECT_EQ(exporter.date_format(), nullptr);  // freed with the workbook

    // 60 pulses in 600 s: scaled rate 6, 3 µSv/h; 300 pulses: 0.5 per second, 16 µSv/h; 2000 pulses
    // in 300 s lie beyond the calibration. Dates are the device clock's readings.
    Expectation e{
        target,
        {{1, 600, local("2024-03-01 12:10:00"), local("2024-03-01 12:20:00"), 60, 3.0, ""},
         {2, 600, local("2024-03-01 14:10:00"), local("2024-03-01 14:20:00"), 300, 16.0,
          L("export.xlsx.footer.note1.short") + " " + L("export.xlsx.footer.note3.short")},
         {3, 300, local("2024-03-01 14:15:00"), local("2024-03-01 14:20:00"), 2000, NAN,
          L("export.xlsx.footer.note2.short")}}};
    EXPECT_TRUE(readsBackAsExpected(e));
}

TEST_F(Export, EverySampleReadsBackWithItsEvents) {
    std::vector<fs::path> samples;
    for (const auto& entry : fs::directory_iterator(TR_SAMPLES_DIR))
        if (entry.path().extension() == ".dat") samples.push_back(entry.path());
    ASSERT_FALSE(samples.empty()) << "no samples in " << TR_SAMPLES_DIR;
    std::sort(samples.begin(), samples.end());
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.filename().string());
        auto protocol = TRProtocol::initWithDeviceDump(contents(sample));
        ASSERT_TRUE(protocol);
        auto events = protocol->protocolEventsError();
        ASSERT_TRUE(events && !events->empty());

        const fs::path target = folder / (sample.stem().string() + ".xlsx");
        Error error;
        ASSERT_TRUE(XLSXExporter(protocol).writeToURL(URL::fileURL(target), &error))
            << error.localizedDescription();
        Expectation e{target, {}};
        int n = 1;
        for (const auto& event : *events) {
            e.rows.push_back({n++, event.duration(), unixSeconds(event.startDate()),
                              unixSeconds(event.endDate()), event.pulses(), event.doseRate(),
                              notesOf(event)});
        }
        EXPECT_TRUE(readsBackAsExpected(e));
        fs::remove(target);
    }
}

// Every failure answers false with its error and leaves the folder as it was: an older file at
// the target keeps its bytes and nothing else appears.
TEST_F(Export, FailuresLeaveNoFileBehind) {
    auto emptyLog = TRProtocol::initWithDeviceDump(
        dump650(concat({kInterval600, stamp(0x00, 0x12, 0x01, 0x03, 0x24)})));
    auto badLog = TRProtocol::initWithDeviceDump(dump650(pulses(60)));
    Error parserError;
    ASSERT_FALSE(badLog->protocolEventsError(&parserError));
    const std::string creating = lxw_strerror(LXW_ERROR_CREATING_XLSX_FILE);
    struct Case {
        const char* what;
        std::shared_ptr<TRProtocol> protocol;
        std::string url;  // relative to the folder for file URLs
        const char* domain;
        long code;
        std::string description;
    } cases[] = {
        {"not a file URL", threeIntervals(), "https://example.org/out.xlsx",
         TRXLSXExporterErrorDomain, 100, "XLSXExporter can only write local files"},
        {"no logged interval", emptyLog, "old.xlsx", TRXLSXExporterErrorDomain, 101,
         L("errors.protocol.empty.description")},
        {"parser error passed on", badLog, "old.xlsx", TRProtocolParserErrorDomain, 1,
         parserError.localizedDescription()},
        {"a file where the folder should be", threeIntervals(), "old.xlsx/out.xlsx",
         TRXLSXExporterErrorDomain, LXW_ERROR_CREATING_XLSX_FILE, creating},
        {"a folder at the target", threeIntervals(), "folder.xlsx", TRXLSXExporterErrorDomain,
         LXW_ERROR_CREATING_XLSX_FILE, creating},
    };
    std::ofstream(folder / "old.xlsx") << "old";
    fs::create_directory(folder / "folder.xlsx");
    const auto before = entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const URL url = c.url.find("://") != std::string::npos ? URL::fromString(c.url)
                                                               : URL::fileURL(folder / c.url);
        XLSXExporter exporter(c.protocol);
        Error error;
        EXPECT_FALSE(exporter.writeToURL(url, &error));
        EXPECT_EQ(error.domain(), c.domain);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.localizedDescription(), c.description);
        EXPECT_FALSE(exporter.writeToURL(url, nullptr));  // no out-parameter: just false
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(contents(folder / "old.xlsx"), "old");
        EXPECT_TRUE(fs::is_empty(folder / "folder.xlsx"));
    }
}

TEST_F(Export, WithoutProtocolFailsWithoutError) {
    XLSXExporter exporter;
    Error untouched("unchanged", 7, "unchanged");
    Error error = untouched;
    EXPECT_FALSE(exporter.writeToURL(URL::fileURL(folder / "out.xlsx"), &error));
    EXPECT_EQ(error, untouched);
    EXPECT_TRUE(entries().empty());
}

// The library refuses such a title with no worksheet and no reason; the export asks it why.
TEST_F(Export, TitleThatIsNoSheetNameFails) {
    struct Case {
        std::string title;
        long code;
    } cases[] = {
        {std::string(32, 'x'), LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED},
        {"Log: March", LXW_ERROR_INVALID_SHEETNAME_CHARACTER},
        {"Log [1]", LXW_ERROR_INVALID_SHEETNAME_CHARACTER},
        {"'Log'", LXW_ERROR_SHEETNAME_START_END_APOSTROPHE},
        {"", LXW_ERROR_PARAMETER_VALIDATION},
    };
    const fs::path strings = folder / "title.strings";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::ofstream(strings) << "\"export.xlsx.title\" = \"" << c.title << "\";\n";
        platform::loadStringTable(strings.string());
        Error error;
        EXPECT_FALSE(
            XLSXExporter(threeIntervals()).writeToURL(URL::fileURL(folder / "out.xlsx"), &error));
        platform::loadStringTable("");
        EXPECT_EQ(error.domain(), TRXLSXExporterErrorDomain);
        EXPECT_EQ(error.code(), c.code);
        if (c.code != LXW_ERROR_PARAMETER_VALIDATION) {
            EXPECT_EQ(error.localizedDescription(), lxw_strerror(lxw_error(c.code)));
        }
        EXPECT_FALSE(fs::exists(folder / "out.xlsx"));
    }
    // 31 characters, inner apostrophes and other punctuation are fine.
    std::ofstream(strings) << "\"export.xlsx.title\" = \"" << std::string(29, 'x') << "'s\";\n";
    platform::loadStringTable(strings.string());
    EXPECT_TRUE(XLSXExporter(threeIntervals()).writeToURL(URL::fileURL(folder / "out.xlsx")));
    platform::loadStringTable("");
}

// The library cannot use the logo; the workbook is written all the same, without it.
TEST_F(Export, UnusableLogoIsLeftOut) {
    fs::create_directories(folder / "resources" / "images");
    std::ofstream(folder / "resources" / "images" / "Logo.png");  // empty: no picture
    ::setenv("TAVONRELIK_RESOURCES", (folder / "resources").c_str(), 1);
    const fs::path target = folder / "out.xlsx";
    Error error;
    bool written = XLSXExporter(threeIntervals()).writeToURL(URL::fileURL(target), &error);
    ::unsetenv("TAVONRELIK_RESOURCES");
    ASSERT_TRUE(written) << error.localizedDescription();

    Expectation e{
        target,
        {{1, 600, local("2024-03-01 12:10:00"), local("2024-03-01 12:20:00"), 60, 3.0, ""},
         {2, 600, local("2024-03-01 14:10:00"), local("2024-03-01 14:20:00"), 300, 16.0,
          L("export.xlsx.footer.note1.short") + " " + L("export.xlsx.footer.note3.short")},
         {3, 300, local("2024-03-01 14:15:00"), local("2024-03-01 14:20:00"), 2000, NAN,
          L("export.xlsx.footer.note2.short")}}};
    e.images.pop_back();
    EXPECT_TRUE(readsBackAsExpected(e));
}

// Rows written one by one into a sheet of the test's own: the notes of each flag combination and
// the cells of values that are not numbers.
TEST_F(Export, EventRowsShowTheirNotesAndKeepNonNumbersEmpty) {
    using F = TRProtocolEvent::Flags;
    const std::string n1 = L("export.xlsx.footer.note1.short"),
                      n2 = L("export.xlsx.footer.note2.short"),
                      n3 = L("export.xlsx.footer.note3.short"),
                      n4 = L("export.xlsx.footer.note4.short");
    const Date t = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h;
    struct Case {
        F flags;
        std::uint32_t duration;
        std::uint64_t pulses;
        float doseRate;
        std::string notes;
    } cases[] = {
        {F{}, 600, 300, 0.125f, ""},
        {F{.dateChanged = true, .overflow = true}, 600, 300, 1.5f, n1 + " " + n3},
        {F{.newInterval = true, .doseAlarm = true, .doseRateAlarm = true}, 60, 7, 2.0f, ""},
        {F{true, true, true, true, true, true, true}, 60, 7, 2.0f,
         n1 + " " + n2 + " " + n3 + " " + n4},
        {F{.cdsChanged = true}, 10, 0, NAN, n4},
        {F{.incompleteInterval = true}, 0, 5, 1.0f, n2},  // no length: no rate either
        {F{}, 60, 2047ull << 29, 1e6f, ""},
    };
    const fs::path target = folder / "rows.xlsx";
    lxw_workbook* workbook = workbook_new(target.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, L("export.xlsx.title").c_str());
    XLSXExporter exporter;
    Expectation e{target, {}};
    e.layout = false;
    e.images.clear();
    int number = 1;
    for (const auto& c : cases) {
        TRProtocolEvent event(t, c.pulses, c.doseRate, c.duration, std::nullopt, c.flags);
        Error error;
        EXPECT_TRUE(exporter.writeProtocolEvent(event, number, 5 + number, sheet, &error))
            << error.localizedDescription();
        e.rows.push_back({number, c.duration, unixSeconds(t), unixSeconds(t + c.duration * 1s),
                          c.pulses, c.doseRate, c.notes});
        ++number;
    }
    ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);
    EXPECT_TRUE(readsBackAsExpected(e));
}

TEST(ExportErrors, RowTheLibraryRefusesEndsTheRowWithItsError) {
    lxw_workbook* workbook = workbook_new("never-written.xlsx");
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    TRProtocolEvent event(Date{} + 600s, 1, 1.0f, 600, std::nullopt, {});
    XLSXExporter exporter;
    Error error;
    EXPECT_FALSE(exporter.writeProtocolEvent(event, 1, LXW_ROW_MAX, sheet, &error));
    EXPECT_EQ(error.domain(), TRXLSXExporterErrorDomain);
    EXPECT_EQ(error.code(), LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(error.localizedDescription(), "Worksheet row or column index out of range.");
    EXPECT_FALSE(exporter.writeProtocolEvent(event, 1, LXW_ROW_MAX, sheet, nullptr));
    lxw_workbook_free(workbook);
    EXPECT_FALSE(fs::exists("never-written.xlsx"));

    XLSXExporter::reportError(nullptr, 5, "ignored without an out-parameter");
    XLSXExporter::reportLxwError(&error, LXW_ERROR_CREATING_XLSX_FILE);
    EXPECT_EQ(error.code(), LXW_ERROR_CREATING_XLSX_FILE);
    EXPECT_EQ(error.localizedDescription(),
              "Error creating output xlsx file. Usually a permissions error.");
    for (std::int64_t unknown :
         {std::int64_t(LXW_MAX_ERRNO), std::int64_t(-1), std::int64_t(1) << 40}) {
        XLSXExporter::reportLxwError(&error, unknown);
        EXPECT_EQ(error.code(), unknown);
        EXPECT_EQ(error.localizedDescription(), "Unknown error number.");
    }
}
