// The workbook export of the largest sample against a bare library loop that writes the same
// cells with the same formats from values prepared beforehand. The exporter also parses the dump,
// breaks the dates down and replaces the target safely; the goal is at most 1.3 times the loop.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Localization.h"
#include "Log.h"
#include "TRProtocol.h"
#include "XLSXExporter.h"

namespace fs = std::filesystem;

namespace {

// Times two ways of turning the largest sample dump into the same workbook, each repeated for at
// least a second. BM_Exporter hands the parsed protocol to XLSXExporter on every iteration.
// BM_BareLibraryLoop does the parsing, localisation and date breakdown once before timing, then
// builds sheet, formats and cells with libxlsxwriter calls alone. Both write into one per-process
// temporary folder that main deletes at the end. RatioReporter records their times as the runs are
// reported and prints exporter over bare loop once all have finished.
fs::path largestSample() {
    fs::path largest;
    std::uintmax_t largestSize = 0;
    for (const auto& entry : fs::directory_iterator(TR_SAMPLES_DIR)) {
        if (entry.path().extension() != ".dat") continue;
        // The comparison is strict, so among equally large files the first one the directory
        // iteration yields wins; with no .dat file at all the path stays empty, the read gives an
        // empty dump, and both benchmarks skip when that yields no protocol.
        if (entry.file_size() > largestSize) {
            largestSize = entry.file_size();
            largest = entry.path();
        }
    }
    return largest;
}

std::shared_ptr<TRProtocol> sampleProtocol() {
    // The whole file is read as raw bytes, so binary dump contents reach initWithDeviceDump
    // unchanged.
    std::ifstream in(largestSample(), std::ios::binary);
    return TRProtocol::initWithDeviceDump(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

fs::path outputFolder() {
    // The static lambda runs once, so both benchmarks share one folder; the process id in its name
    // keeps concurrent runs on one machine apart.
    static const fs::path folder = [] {
        fs::path f = fs::temp_directory_path() / ("bench_export-" + std::to_string(::getpid()));
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

void BM_Exporter(benchmark::State& state) {
    auto protocol = sampleProtocol();
    if (!protocol) return state.SkipWithError("no sample dump");
    const URL url = URL::fileURL(outputFolder() / "exporter.xlsx");
    // Every iteration writes to the same target, so all but the first replace the file the
    // previous one left behind.
    for (auto _ : state) {
        Error error;
        if (!XLSXExporter(protocol).writeToURL(url, &error))
            return state.SkipWithError(error.localizedDescription().c_str());
    }
    state.counters["events"] = double(protocol->protocolEventsError()->size());
}
BENCHMARK(BM_Exporter)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Everything the timed loop needs is computed in advance, so the loop measures only cell writing
// and workbook closing.
struct PreparedRow {
    double duration, pulses, rate, doseRate;
    lxw_datetime start, end;
    std::string notes;
};

lxw_datetime broken(Date date) {
    // Floors to whole seconds before breaking down in local time; tm counts months from 0 and
    // years from 1900, so tm_mon 0 becomes month 1.
    std::time_t t = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, double(tm.tm_sec)};
}

lxw_format* format(lxw_workbook* wb) {
    return workbook_add_format(wb);
}

void BM_BareLibraryLoop(benchmark::State& state) {
    auto protocol = sampleProtocol();
    if (!protocol) return state.SkipWithError("no sample dump");
    const auto events = protocol->protocolEventsError();
    if (!events) return state.SkipWithError("the sample does not parse");
    // Rows and texts are prepared outside the timed loop, matching work the exporter has to do
    // inside its own.
    std::vector<PreparedRow> rows;
    for (const auto& e : *events) {
        std::string notes;
        // Appends one short localised note, separated by a space from any earlier one, only when
        // its flag is set.
        auto add = [&](bool flag, const char* id) {
            if (!flag) return;
            if (!notes.empty()) notes += ' ';
            notes += L(id);
        };
        add(e.overflow(), "export.xlsx.footer.note1.short");
        add(e.incompleteInterval(), "export.xlsx.footer.note2.short");
        add(e.dateChanged(), "export.xlsx.footer.note3.short");
        add(e.cdsChanged(), "export.xlsx.footer.note4.short");
        // The pulse rate is pulses per second: 600 pulses over 60 seconds give 10; a zero duration
        // gives an infinite or NaN value.
        rows.push_back({double(e.duration()), double(e.pulses()),
                        double(e.pulses()) / double(e.duration()), double(e.doseRate()),
                        broken(e.startDate()), broken(e.endDate()), notes});
    }
    // Index 0 names the sheet, 1 is the date format, 2 to 8 are the seven column headers, 9 the
    // notes header, 10 the info text and 11 to 14 the four footer descriptions.
    std::vector<std::string> texts;
    for (const char* id :
         {"export.xlsx.title", "export.xlsx.date_format", "export.xlsx.column.no",
          "export.xlsx.column.interval", "export.xlsx.column.from", "export.xlsx.column.to",
          "export.xlsx.column.pulse", "export.xlsx.column.pulse_rate",
          "export.xlsx.column.dose_rate", "export.xlsx.column.notes", "export.xlsx.info_text",
          "export.xlsx.footer.note1.description", "export.xlsx.footer.note2.description",
          "export.xlsx.footer.note3.description", "export.xlsx.footer.note4.description"})
        texts.push_back(L(id));
    // A resource that cannot be found gives an empty path; the result of inserting that image is
    // not checked.
    const std::string band = platform::findResource("images/Tavon-Relik.png").value_or("");
    const std::string logo = platform::findResource("images/Logo.png").value_or("");
    const std::string file = (outputFolder() / "bare.xlsx").string();

    for (auto _ : state) {
        // Formats belong to a workbook, so each iteration must create them anew along with the
        // sheet.
        lxw_workbook* wb = workbook_new(file.c_str());
        lxw_worksheet* ws = workbook_add_worksheet(wb, texts[0].c_str());
        lxw_format* date = format(wb);
        format_set_num_format(date, texts[1].c_str());
        lxw_format* number = format(wb);
        format_set_num_format(number, "0.000");
        lxw_format* header = format(wb);
        format_set_bold(header);
        format_set_bg_color(header, 0xFFCC00);
        format_set_border(header, LXW_BORDER_THIN);
        format_set_border_color(header, LXW_COLOR_BLACK);
        format_set_font_name(header, "Cambria");
        format_set_font_size(header, 16);
        // Zero-based row 5 holds the headers in columns 1 to 7, taken from texts 2 to 8.
        for (int c = 0; c < 7; ++c)
            worksheet_write_string(ws, 5, lxw_col_t(1 + c), texts[2 + c].c_str(), header);
        // The notes header spans columns 8 and 9, one column wider than the notes cells below it.
        worksheet_merge_range(ws, 5, 8, 5, 9, texts[9].c_str(), header);
        worksheet_set_row(ws, 5, 21, nullptr);
        worksheet_set_column(ws, 0, 0, 3, nullptr);
        worksheet_set_column(ws, 1, 1, 4.5, nullptr);
        worksheet_set_column(ws, 2, 8, 22, nullptr);
        worksheet_set_column(ws, 9, 9, 16, nullptr);
        lxw_format* bandFormat = format(wb);
        format_set_bg_color(bandFormat, 0xFFCC00);
        format_set_left(bandFormat, LXW_BORDER_THICK);
        format_set_right(bandFormat, LXW_BORDER_THICK);
        format_set_top(bandFormat, LXW_BORDER_THICK);
        format_set_border_color(bandFormat, LXW_COLOR_BLACK);
        // The band fills row 1 across columns 1 to 9 with a thick outline on three sides; the
        // image is placed over it with offsets and scaling.
        worksheet_merge_range(ws, 1, 1, 1, 9, "", bandFormat);
        lxw_image_options bandOptions{};
        bandOptions.x_offset = 15;
        bandOptions.y_offset = 20;
        bandOptions.x_scale = 0.9;
        bandOptions.y_scale = 1.0;
        worksheet_insert_image_opt(ws, 1, 1, band.c_str(), &bandOptions);
        lxw_format* info = format(wb);
        format_set_bg_color(info, 0xFFCC00);
        format_set_left(info, LXW_BORDER_THICK);
        format_set_border_color(info, LXW_COLOR_BLACK);
        format_set_align(info, LXW_ALIGN_LEFT);
        // libxlsxwriter keeps horizontal and vertical alignment as separate properties, so this
        // call adds to the left alignment set just before.
        format_set_align(info, LXW_ALIGN_VERTICAL_CENTER);
        format_set_text_wrap(info);
        worksheet_set_row(ws, 1, 61, nullptr);
        worksheet_merge_range(ws, 2, 1, 2, 8, texts[10].c_str(), info);
        worksheet_set_row(ws, 2, 194, nullptr);
        lxw_format* notice = format(wb);
        format_set_bg_color(notice, 0xFFCC00);
        format_set_left(notice, LXW_BORDER_THICK);
        format_set_bottom(notice, LXW_BORDER_THICK);
        format_set_border_color(notice, LXW_COLOR_BLACK);
        format_set_align(notice, LXW_ALIGN_VERTICAL_CENTER);
        format_set_font_size(notice, 9);
        worksheet_merge_range(ws, 3, 1, 3, 8, TR_XLSX_NOTICE, notice);
        worksheet_set_row(ws, 3, 22, nullptr);
        lxw_format* corner = format(wb);
        format_set_bg_color(corner, 0xFFCC00);
        format_set_right(corner, LXW_BORDER_THICK);
        format_set_bottom(corner, LXW_BORDER_THICK);
        format_set_border_color(corner, LXW_COLOR_BLACK);
        // Merging rows 2 and 3 in column 9 closes the right side of the box around the info and
        // notice cells; the logo sits in it, pushed down by its y offset.
        worksheet_merge_range(ws, 2, 9, 3, 9, " ", corner);
        lxw_image_options logoOptions{};
        logoOptions.y_offset = 120;
        logoOptions.x_scale = 0.9;
        logoOptions.y_scale = 1.0;
        worksheet_insert_image_opt(ws, 2, 9, logo.c_str(), &logoOptions);

        // Data starts right below the header row and is numbered from 1.
        lxw_row_t r = 6;
        double n = 1;
        for (auto& row : rows) {
            worksheet_write_number(ws, r, 1, n++, nullptr);
            worksheet_write_number(ws, r, 2, row.duration, nullptr);
            worksheet_write_datetime(ws, r, 3, &row.start, date);
            worksheet_write_datetime(ws, r, 4, &row.end, date);
            worksheet_write_number(ws, r, 5, row.pulses, nullptr);
            worksheet_write_number(ws, r, 6, row.rate, number);
            // Only NaN is unequal to itself, so a dose rate that is NaN becomes a blank cell that
            // still carries the number format.
            if (row.doseRate == row.doseRate)
                worksheet_write_number(ws, r, 7, row.doseRate, number);
            else
                worksheet_write_blank(ws, r, 7, number);
            if (!row.notes.empty()) worksheet_write_string(ws, r, 8, row.notes.c_str(), nullptr);
            ++r;
        }
        // The four footer descriptions follow in column 8 directly below the last data row.
        for (int i = 0; i < 4; ++i)
            worksheet_write_string(ws, r++, 8, texts[11 + i].c_str(), nullptr);
        // A failed close stops the benchmark rather than timing an unwritten file.
        if (workbook_close(wb) != LXW_NO_ERROR) return state.SkipWithError("workbook_close failed");
    }
    state.counters["events"] = double(rows.size());
}
BENCHMARK(BM_BareLibraryLoop)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Prints the two times' ratio after the usual table: of the medians when the run is repeated
// (--benchmark_repetitions=N), which the shared machines of CI need, else of the single runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // With repetitions every iteration run overwrites the same single_ entry, so single_ holds the
    // last run and median_ the aggregate; failed runs are left out of both.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                median_[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                single_[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Medians win as soon as any were reported: 13 ms for the exporter against 10 ms for the
        // loop prints 1.300.
        const auto& times = median_.empty() ? single_ : median_;
        auto exporter = times.find("BM_Exporter");
        auto bare = times.find("BM_BareLibraryLoop");
        if (exporter != times.end() && bare != times.end())
            std::printf("exporter / bare library loop%s: %.3f (goal: at most 1.3)\n",
                        median_.empty() ? "" : " (medians)", exporter->second / bare->second);
    }

private:
    std::map<std::string, double> median_, single_;
};

// The parser's progress messages would only interleave with the table.
class QuietSink : public trlog::Sink {
public:
    // Drops every message, so nothing interleaves with the benchmark table.
    void write(const trlog::Message&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    // Registered before any benchmark runs, so parsing during setup is quiet as well.
    trlog::addSink(std::make_shared<QuietSink>());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    trlog::flush();
    // outputFolder creates the folder if no benchmark ran, so the removal always has a folder to
    // remove.
    fs::remove_all(outputFolder());
    return 0;
}
