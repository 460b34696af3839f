// The workbook export, read back with a real spreadsheet reader: tests/xlsx_check.py (openpyxl)
// compares each written file with the expectations this program writes next to it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Localization.h"
#include "ProcessSetup.h"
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

// The rows of threeIntervals(): 60 pulses in 600 s: scaled rate 6, 3 µSv/h; 300 pulses: 0.5 per
// second, 16 µSv/h; 2000 pulses in 300 s lie beyond the calibration. Dates are the device clock's
// readings.
std::vector<Row> threeIntervalRows() {
    return {{1, 600, local("2024-03-01 12:10:00"), local("2024-03-01 12:20:00"), 60, 3.0, ""},
            {2, 600, local("2024-03-01 14:10:00"), local("2024-03-01 14:20:00"), 300, 16.0,
             L("export.xlsx.footer.note1.short") + " " + L("export.xlsx.footer.note3.short")},
            {3, 300, local("2024-03-01 14:15:00"), local("2024-03-01 14:20:00"), 2000, NAN,
             L("export.xlsx.footer.note2.short")}};
}

// The largest sample: its worksheet is far larger than its packed archive.
std::shared_ptr<TRProtocol> largestSample() {
    fs::path largest;
    for (const auto& entry : fs::directory_iterator(TR_SAMPLES_DIR))
        if (entry.path().extension() == ".dat" &&
            (largest.empty() || entry.file_size() > fs::file_size(largest)))
            largest = entry.path();
    std::ifstream in(largest, std::ios::binary);
    return TRProtocol::initWithDeviceDump(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::string formatted(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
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

    EXPECT_TRUE(readsBackAsExpected(Expectation{target, threeIntervalRows()}));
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

    Expectation e{target, threeIntervalRows()};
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

// Qt sets the process locale from the environment; under a decimal-comma locale the C library
// prints "0,5", and a workbook written that way is refused by every reader.
TEST_F(Export, NumbersAreWrittenTheSameUnderADecimalCommaLocale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    struct Restore {
        std::string locale;
        ~Restore() { std::setlocale(LC_ALL, locale.c_str()); }
    } restore{previous};
    ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8"))
        << "the locale de_DE.UTF-8 is missing; scripts/install-deps generates it";
    ASSERT_EQ(formatted(0.5), "0,5");

    // Another thread keeps formatting while the export runs; its locale must stay the process's.
    std::atomic<bool> stop{false}, otherSawPoint{false};
    std::thread other([&] {
        while (!stop)
            if (formatted(0.5) != "0,5") otherSawPoint = true;
    });
    const fs::path target = folder / "Tavon-Relik Protokoll.xlsx";
    Error error;
    const bool written = XLSXExporter(threeIntervals()).writeToURL(URL::fileURL(target), &error);
    stop = true;
    other.join();
    EXPECT_EQ(formatted(0.5), "0,5");  // the calling thread has its locale back
    EXPECT_FALSE(otherSawPoint);
    std::setlocale(LC_ALL, previous.c_str());

    ASSERT_TRUE(written) << error.localizedDescription();
    EXPECT_TRUE(readsBackAsExpected(Expectation{target, threeIntervalRows()}));
}

// The library packs its scratch files without looking at how their writes went; a part cut short
// must not reach the target. Each case keeps an older target byte for byte and leaves nothing
// else behind.
class FullDisk : public Export {
protected:
    void expectFailureKeepingTheOlderTarget(const fs::path& target, const std::string& reason) {
        const std::string older = "an older workbook";
        std::ofstream(target) << older;
        Error error;
        EXPECT_FALSE(XLSXExporter(largestSample()).writeToURL(URL::fileURL(target), &error));
        restoreLimit();
        EXPECT_EQ(error.domain(), TRXLSXExporterErrorDomain);
        EXPECT_EQ(error.code(), LXW_ERROR_ZIP_FILE_OPERATION);
        EXPECT_EQ(error.localizedDescription(),
                  "Zip generic error ZIP_ERRNO while creating the xlsx file.");
        EXPECT_EQ(error.userInfo().localizedFailureReason.value_or("(none)"), reason);
        expectOnlyTheOlderTarget(target, older);
    }
    // The target as it was, and no scratch file beside it.
    static void expectOnlyTheOlderTarget(const fs::path& target, const std::string& older) {
        EXPECT_TRUE(contents(target) == older) << "the older target was replaced";
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(target.parent_path()))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>{target.filename().string()});
    }
    void limitFileSize(rlim_t bytes) {
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);  // a short write instead of a signal
        rlimit limited = previous;
        limited.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        limit_ = previous;
    }
    void restoreLimit() {
        if (!limit_) return;
        ::setrlimit(RLIMIT_FSIZE, &*limit_);
        std::signal(SIGXFSZ, previousSignal_);
        limit_.reset();
    }
    void TearDown() override {
        restoreLimit();
        Export::TearDown();
    }

private:
    std::optional<rlimit> limit_;
    void (*previousSignal_)(int) = SIG_DFL;
};

// The library's scratch files go beside the target, so a full disk there fails the archive's own
// writes too: the library's code 5 with the system's reason.
TEST_F(FullDisk, ScratchFilesOnAFullDiskFailTheExport) {
    const fs::path small = folder / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                     << "); ScratchFileCutShortIsFound covers the short write";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    expectFailureKeepingTheOlderTarget(small / "Tavon-Relik Protokoll.xlsx", std::strerror(ENOSPC));
}

// A scratch file cut short while the archive still fits: the library reports success. A file
// size limit does that to any user, with the system's "File too large".
TEST_F(FullDisk, ScratchFileCutShortIsFound) {
    limitFileSize(96 * 1024);  // above the packed archive, far below the worksheet
    expectFailureKeepingTheOlderTarget(folder / "Tavon-Relik Protokoll.xlsx", std::strerror(EFBIG));
}

// The limit as a user meets it (prlimit --fsize=16384), with the program's own process set-up
// and nothing of the test's: the write past the limit fails instead of the process ending on
// SIGXFSZ, and the export fails as on a full disk. In a child, since both hold for the process.
TEST_F(FullDisk, UnderAFileSizeLimitTheProgramsSetUpFailsTheExportNotTheProcess) {
    const fs::path target = folder / "Tavon-Relik Protokoll.xlsx";
    const std::string older = "an older workbook";
    std::ofstream(target) << older;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        platform::setUpProcess();
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 16384;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Error error;
        const bool written = XLSXExporter(largestSample()).writeToURL(URL::fileURL(target), &error);
        const std::string text =
            written ? std::string("written")
                    : error.domain() + "|" + error.userInfo().localizedFailureReason.value_or("");
        [[maybe_unused]] auto sent = ::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
    EXPECT_EQ(text, std::string(TRXLSXExporterErrorDomain) + "|" + std::strerror(EFBIG));
    expectOnlyTheOlderTarget(target, older);
}

// The check that a written file passes before it replaces the target, on a sound workbook and on
// the kinds of damage a failed write leaves.
TEST_F(Export, DamagedWorkbooksAreFound) {
    const fs::path sound = folder / "sound.xlsx";
    ASSERT_TRUE(XLSXExporter(largestSample()).writeToURL(URL::fileURL(sound)));
    const std::string bytes = contents(sound);
    // The library's fault as it was met: the worksheet's scratch file cut at 4096 bytes and packed
    // into an archive that is itself complete.
    const fs::path cut = folder / "cut.xlsx";
    const std::string repack =
        "/usr/bin/python3 -c \"import sys, zipfile\n"
        "src = zipfile.ZipFile(sys.argv[1])\n"
        "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as out:\n"
        "    for name in src.namelist():\n"
        "        data = src.read(name)\n"
        "        out.writestr(name, data[:4096] if name == 'xl/worksheets/sheet1.xml' else data)\n"
        "\" '" +
        sound.string() + "' '" + cut.string() + "'";
    ASSERT_EQ(std::system(repack.c_str()), 0);
    std::string flipped = bytes;
    flipped[bytes.size() / 3] ^= 0x55;

    struct Case {
        const char* what;
        std::string data;
        const char* damage;
    } cases[] = {
        {"sound", bytes, nullptr},
        {"a worksheet cut short", contents(cut), "part xl/worksheets/sheet1.xml is incomplete"},
        {"an archive cut short", bytes.substr(0, bytes.size() / 2),
         "the archive has no end record"},
        {"the last byte missing", bytes.substr(0, bytes.size() - 1),
         "the archive has no end record"},
        {"a byte changed", flipped, nullptr},  // some part: only that it is found
        {"an empty file", std::string(), "the archive has no end record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = folder / "check.xlsx";
        std::ofstream(file, std::ios::binary) << c.data;
        auto damage = XLSXExporter::damageOfWorkbook(file);
        if (c.damage) {
            EXPECT_EQ(damage.value_or("(whole)"), c.damage);
        } else if (c.data == bytes) {
            EXPECT_FALSE(damage) << *damage;
        } else {
            EXPECT_TRUE(damage);
        }
    }
    EXPECT_EQ(XLSXExporter::damageOfWorkbook(folder / "none.xlsx").value_or("(whole)"),
              "the written file cannot be read");
}

// A link keeps pointing where it did, at the new workbook; a link to a file not yet there creates
// it.
TEST_F(Export, WritesThroughSymbolicLinks) {
    fs::create_directory(folder / "data");
    std::ofstream(folder / "data" / "real.xlsx") << "older";
    fs::create_symlink("data/real.xlsx", folder / "link.xlsx");
    fs::create_symlink(folder / "link.xlsx", folder / "chain.xlsx");
    fs::create_symlink("data/new.xlsx", folder / "dangling.xlsx");
    for (const char* name : {"chain.xlsx", "dangling.xlsx"}) {
        SCOPED_TRACE(name);
        Error error;
        ASSERT_TRUE(XLSXExporter(threeIntervals()).writeToURL(URL::fileURL(folder / name), &error))
            << error.localizedDescription();
    }
    EXPECT_EQ(fs::read_symlink(folder / "chain.xlsx"), folder / "link.xlsx");
    EXPECT_EQ(fs::read_symlink(folder / "link.xlsx"), "data/real.xlsx");
    EXPECT_EQ(fs::read_symlink(folder / "dangling.xlsx"), "data/new.xlsx");
    EXPECT_EQ(entries(),
              (std::set<std::string>{"chain.xlsx", "data", "dangling.xlsx", "link.xlsx"}));
    for (const char* name : {"real.xlsx", "new.xlsx"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "data" / name)));
        EXPECT_EQ(XLSXExporter::damageOfWorkbook(folder / "data" / name), std::nullopt);
    }
}

// The new workbook takes the older file's permission bits; a new file gets the usual ones.
TEST_F(Export, KeepsThePermissionBitsOfTheReplacedFile) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (mode_t mode : {0600, 0640, 0604, 0660, 0755, 02664}) {
        SCOPED_TRACE(mode);
        const fs::path target = folder / "old.xlsx";
        std::ofstream(target) << "older";
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        Error error;
        ASSERT_TRUE(XLSXExporter(threeIntervals()).writeToURL(URL::fileURL(target), &error))
            << error.localizedDescription();
        struct stat status {};
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        fs::remove(target);
    }
    const fs::path fresh = folder / "new.xlsx";
    ASSERT_TRUE(XLSXExporter(threeIntervals()).writeToURL(URL::fileURL(fresh)));
    struct stat status {};
    ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
}

// A file or folder the user may not write is not replaced behind their back: the library's code 2,
// as it would give writing in place. Root may write anything, so as root the export runs with the
// effective user "nobody".
TEST_F(Export, TargetTheUserMayNotWriteFails) {
    const fs::path open = folder / "open", closed = folder / "closed";
    fs::create_directories(open);
    fs::create_directories(closed);
    std::ofstream(open / "protected.xlsx") << "older";
    std::ofstream(closed / "writable.xlsx") << "older";
    ::chmod(folder.c_str(), 0755);
    ::chmod(open.c_str(), 0777);
    ::chmod(closed.c_str(), 0555);
    ::chmod((open / "protected.xlsx").c_str(), 0644);
    ::chmod((closed / "writable.xlsx").c_str(), 0666);
    const uid_t user = ::geteuid();
    if (user == 0) {
        if (::seteuid(65534) != 0)
            GTEST_SKIP() << "running as root without the right to become another user ("
                         << std::strerror(errno) << ")";
        if (::access((closed / "writable.xlsx").c_str(), W_OK) != 0) {
            ::seteuid(0);
            GTEST_SKIP() << "the user nobody cannot reach " << folder;
        }
    } else {
        ::chmod((open / "protected.xlsx").c_str(),
                0444);  // the owner may change it back, not write
    }
    struct BackToUser {
        uid_t user;
        ~BackToUser() {
            if (user == 0 && ::seteuid(0) != 0) std::abort();
        }
    } back{user};

    for (const fs::path& target : {open / "protected.xlsx", closed / "writable.xlsx"}) {
        SCOPED_TRACE(target.string());
        Error error;
        EXPECT_FALSE(XLSXExporter(threeIntervals()).writeToURL(URL::fileURL(target), &error));
        EXPECT_EQ(error.domain(), TRXLSXExporterErrorDomain);
        EXPECT_EQ(error.code(), LXW_ERROR_CREATING_XLSX_FILE);
        EXPECT_EQ(error.localizedDescription(),
                  "Error creating output xlsx file. Usually a permissions error.");
        EXPECT_EQ(error.userInfo().localizedFailureReason.value_or("(none)"),
                  std::strerror(EACCES));
        EXPECT_TRUE(contents(target) == "older") << "the older target was replaced";
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
    }
}
