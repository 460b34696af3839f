#include "XLSXExporter.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>

#include "Localization.h"
#include "Log.h"

#ifndef TR_XLSX_NOTICE
#define TR_XLSX_NOTICE "TavonRelik Reader"
#endif

const char* const TRXLSXExporterErrorDomain = "org.tavonrelik.reader.XLSXExporter";

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kErrorNotLocal = 100;
constexpr std::int64_t kErrorEmptyProtocol = 101;

constexpr lxw_color_t kFill = 0xFFCC00;

struct WorkbookDeleter {
    void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookDeleter>;

// The library writes only when the workbook is closed, and then straight into the named file.
// It is pointed at a fresh file beside the target instead, which replaces the target only once it
// is complete; any failure removes it, so the target is never left half written or destroyed.
class StagingFile {
public:
    explicit StagingFile(const fs::path& target) : target_(target) {
        fs::path folder = target.parent_path();
        if (folder.empty()) folder = ".";
        std::random_device seed;
        std::mt19937_64 random((std::uint64_t(seed()) << 32) ^ seed() ^ std::uint64_t(::getpid()));
        char name[64];
        std::snprintf(name, sizeof name, ".tavonrelik-export-%016llx.tmp",
                      static_cast<unsigned long long>(random()));
        path_ = folder / name;
    }
    ~StagingFile() {
        if (created_) ::unlink(path_.c_str());
    }
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    const fs::path& path() const { return path_; }

    // Claims the name before the library opens it, so that nothing of the same name (a file or
    // a link placed there) is overwritten.
    bool create() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        ::close(fd);
        created_ = true;
        return true;
    }

    // The written file is flushed to disk before it replaces the target, so that a crash cannot
    // leave an empty file where the old one stood.
    bool commit() {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool synced = ::fsync(fd) == 0;
        ::close(fd);
        if (!synced || std::rename(path_.c_str(), target_.c_str()) != 0) return false;
        created_ = false;
        return true;
    }

private:
    fs::path target_;
    fs::path path_;
    bool created_ = false;
};

// A missing picture only leaves a gap in the band; the library's own result is not looked at.
void insertImage(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, const char* name,
                 std::int32_t dx, std::int32_t dy) {
    auto path = platform::findResource(std::string("images/") + name + ".png");
    if (!path) {
        TRLogWarn("Workbook export: image resource \"%s\" not found", name);
        return;
    }
    lxw_image_options options{};
    options.x_offset = dx;
    options.y_offset = dy;
    options.x_scale = 0.9;
    options.y_scale = 1.0;
    worksheet_insert_image_opt(sheet, row, col, path->c_str(), &options);
}

// Broken down to whole seconds in the computer's time zone, as the device's clock readings were
// taken in it.
lxw_datetime localDatetime(Date date) {
    std::time_t seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    std::tm tm{};
    if (!::localtime_r(&seconds, &tm)) return lxw_datetime{1900, 1, 1, 0, 0, 0};
    return lxw_datetime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour,        tm.tm_min,     double(tm.tm_sec)};
}

}  // namespace

XLSXExporter::XLSXExporter(std::shared_ptr<TRProtocol> protocol) : protocol_(std::move(protocol)) {}

std::shared_ptr<XLSXExporter> XLSXExporter::initWithProtocol(std::shared_ptr<TRProtocol> protocol) {
    return std::make_shared<XLSXExporter>(std::move(protocol));
}

void XLSXExporter::reportLxwError(Error* error, std::int64_t code) {
    // The library's table ends with a text for unknown numbers; no other number may reach it.
    const auto known =
        code >= 0 && code < LXW_MAX_ERRNO ? static_cast<lxw_error>(code) : LXW_MAX_ERRNO;
    reportError(error, code, lxw_strerror(known));
}

void XLSXExporter::reportError(Error* error, std::int64_t code, const std::string& description) {
    setError(error, Error(TRXLSXExporterErrorDomain, static_cast<long>(code), description));
}

bool XLSXExporter::writeToURL(const URL& url, Error* error) {
    if (!url.isFileURL()) {
        reportError(error, kErrorNotLocal, "XLSXExporter can only write local files");
        return false;
    }
    // Dates are read in the time zone the computer has now, also when it changed since the last
    // export.
    ::tzset();
    // The formats die with the workbook, whichever way this ends.
    struct FormatsReset {
        XLSXExporter* self;
        ~FormatsReset() {
            self->dateFormat_ = nullptr;
            self->numberFormat_ = nullptr;
        }
    } formatsReset{this};

    StagingFile staging(url.path());
    WorkbookPtr workbook(workbook_new(staging.path().c_str()));
    if (!workbook) {
        reportLxwError(error, LXW_ERROR_MEMORY_MALLOC_FAILED);
        return false;
    }
    // The library gives no worksheet and no reason for a title it refuses; ask for the reason
    // first.
    const std::string title = L("export.xlsx.title");
    if (title.empty()) {
        reportError(error, LXW_ERROR_PARAMETER_VALIDATION, "Worksheet name cannot be empty.");
        return false;
    }
    if (lxw_error refused = workbook_validate_sheet_name(workbook.get(), title.c_str())) {
        reportLxwError(error, refused);
        return false;
    }
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), title.c_str());
    if (!sheet) {
        reportLxwError(error, LXW_ERROR_MEMORY_MALLOC_FAILED);
        return false;
    }

    lxw_error status = LXW_NO_ERROR;
    auto failed = [&](lxw_error result) {
        status = result;
        return result != LXW_NO_ERROR;
    };
    auto fail = [&] {
        reportLxwError(error, status);
        return false;
    };
    auto newFormat = [&]() -> lxw_format* {
        lxw_format* format = workbook_add_format(workbook.get());
        if (!format) status = LXW_ERROR_MEMORY_MALLOC_FAILED;
        return format;
    };

    lxw_format* date = newFormat();
    if (!date) return fail();
    format_set_num_format(date, L("export.xlsx.date_format").c_str());
    dateFormat_ = date;
    lxw_format* number = newFormat();
    if (!number) return fail();
    format_set_num_format(number, "0.000");
    numberFormat_ = number;

    // Header row and column widths.
    lxw_format* header = newFormat();
    if (!header) return fail();
    format_set_bold(header);
    format_set_bg_color(header, kFill);
    format_set_border(header, LXW_BORDER_THIN);
    format_set_border_color(header, LXW_COLOR_BLACK);
    format_set_font_name(header, "Cambria");
    format_set_font_size(header, 16);
    static const char* const kColumns[] = {
        "export.xlsx.column.no",       "export.xlsx.column.interval",
        "export.xlsx.column.from",     "export.xlsx.column.to",
        "export.xlsx.column.pulse",    "export.xlsx.column.pulse_rate",
        "export.xlsx.column.dose_rate"};
    const lxw_row_t headerRow = lxw_name_to_row("B6");
    lxw_col_t column = lxw_name_to_col("B6");
    for (const char* id : kColumns) {
        if (failed(worksheet_write_string(sheet, headerRow, column++, L(id).c_str(), header)))
            return fail();
    }
    if (failed(worksheet_merge_range(sheet, RANGE("I6:J6"), L("export.xlsx.column.notes").c_str(),
                                     header)) ||
        failed(worksheet_set_row(sheet, headerRow, 21, nullptr)) ||
        failed(worksheet_set_column(sheet, COLS("A:A"), 3, nullptr)) ||
        failed(worksheet_set_column(sheet, COLS("B:B"), 4.5, nullptr)) ||
        failed(worksheet_set_column(sheet, COLS("C:I"), 22, nullptr)) ||
        failed(worksheet_set_column(sheet, COLS("J:J"), 16, nullptr)))
        return fail();

    // The framed band: band, info, notice and corner formats draw one thick frame round B2:J4.
    lxw_format* band = newFormat();
    if (!band) return fail();
    format_set_bg_color(band, kFill);
    format_set_left(band, LXW_BORDER_THICK);
    format_set_right(band, LXW_BORDER_THICK);
    format_set_top(band, LXW_BORDER_THICK);
    format_set_border_color(band, LXW_COLOR_BLACK);
    if (failed(worksheet_merge_range(sheet, RANGE("B2:J2"), "", band))) return fail();
    insertImage(sheet, CELL("B2"), "Tavon-Relik", 15, 20);

    lxw_format* info = newFormat();
    if (!info) return fail();
    format_set_bg_color(info, kFill);
    format_set_left(info, LXW_BORDER_THICK);
    format_set_border_color(info, LXW_COLOR_BLACK);
    format_set_align(info, LXW_ALIGN_LEFT);
    format_set_align(info, LXW_ALIGN_VERTICAL_CENTER);
    format_set_text_wrap(info);
    if (failed(worksheet_set_row(sheet, lxw_name_to_row("B2"), 61, nullptr)) ||
        failed(worksheet_merge_range(sheet, RANGE("B3:I3"), L("export.xlsx.info_text").c_str(),
                                     info)) ||
        failed(worksheet_set_row(sheet, lxw_name_to_row("B3"), 194, nullptr)))
        return fail();

    lxw_format* notice = newFormat();
    if (!notice) return fail();
    format_set_bg_color(notice, kFill);
    format_set_left(notice, LXW_BORDER_THICK);
    format_set_bottom(notice, LXW_BORDER_THICK);
    format_set_border_color(notice, LXW_COLOR_BLACK);
    format_set_align(notice, LXW_ALIGN_VERTICAL_CENTER);
    format_set_font_size(notice, 9);
    if (failed(worksheet_merge_range(sheet, RANGE("B4:I4"), TR_XLSX_NOTICE, notice)) ||
        failed(worksheet_set_row(sheet, lxw_name_to_row("B4"), 22, nullptr)))
        return fail();

    lxw_format* corner = newFormat();
    if (!corner) return fail();
    format_set_bg_color(corner, kFill);
    format_set_right(corner, LXW_BORDER_THICK);
    format_set_bottom(corner, LXW_BORDER_THICK);
    format_set_border_color(corner, LXW_COLOR_BLACK);
    if (failed(worksheet_merge_range(sheet, RANGE("J3:J4"), " ", corner))) return fail();
    insertImage(sheet, CELL("J3"), "Logo", 0, 120);

    // An exporter without a protocol has neither events nor an error to give.
    if (!protocol_) return false;
    auto events = protocol_->protocolEventsError(error);
    if (!events) return false;
    if (events->empty()) {
        reportError(error, kErrorEmptyProtocol, L("errors.protocol.empty.description"));
        return false;
    }

    std::int32_t row = std::int32_t(headerRow) + 1;
    std::int32_t eventNumber = 1;
    for (const auto& event : *events) {
        if (!writeProtocolEvent(event, eventNumber++, row++, sheet, error)) return false;
    }

    static const char* const kFooter[] = {
        "export.xlsx.footer.note1.description", "export.xlsx.footer.note2.description",
        "export.xlsx.footer.note3.description", "export.xlsx.footer.note4.description"};
    const lxw_col_t notesColumn = lxw_name_to_col("I1");
    for (const char* id : kFooter) {
        if (failed(worksheet_write_string(sheet, lxw_row_t(row++), notesColumn, L(id).c_str(),
                                          nullptr)))
            return fail();
    }

    // The name is claimed only now, so that no earlier failure ever touches the folder; a folder
    // that refuses it fails as the library's own file creation would.
    if (!staging.create()) {
        reportLxwError(error, LXW_ERROR_CREATING_XLSX_FILE);
        return false;
    }
    if (failed(workbook_close(workbook.release()))) return fail();
    if (!staging.commit()) {
        reportLxwError(error, LXW_ERROR_CREATING_XLSX_FILE);
        return false;
    }
    return true;
}

bool XLSXExporter::writeProtocolEvent(const TRProtocolEvent& event, std::int32_t number,
                                      std::int32_t row, lxw_worksheet* worksheet, Error* error) {
    const lxw_row_t r = lxw_row_t(row);
    lxw_format* date = dateFormat_.load();
    lxw_format* decimals = numberFormat_.load();
    const double duration = double(event.duration());
    const double pulses = double(event.pulses());
    lxw_datetime start = localDatetime(event.startDate());
    lxw_datetime end = localDatetime(event.endDate());

    // A value that is not a number (a dose rate the device could not compute, a rate over an
    // interval of no length) would be written as a text that spreadsheet programs reject as a
    // damaged file; such a cell stays empty but keeps its format.
    auto writeDecimal = [&](lxw_col_t col, double value) {
        if (!std::isfinite(value)) return worksheet_write_blank(worksheet, r, col, decimals);
        return worksheet_write_number(worksheet, r, col, value, decimals);
    };

    lxw_error result = worksheet_write_number(worksheet, r, 1, double(number), nullptr);
    if (!result) result = worksheet_write_number(worksheet, r, 2, duration, nullptr);
    if (!result) result = worksheet_write_datetime(worksheet, r, 3, &start, date);
    if (!result) result = worksheet_write_datetime(worksheet, r, 4, &end, date);
    if (!result) result = worksheet_write_number(worksheet, r, 5, pulses, nullptr);
    if (!result) result = writeDecimal(6, pulses / duration);
    if (!result) result = writeDecimal(7, double(event.doseRate()));
    if (result) {
        reportLxwError(error, result);
        return false;
    }

    std::string notes;
    auto addNote = [&](bool flag, const char* id) {
        if (!flag) return;
        if (!notes.empty()) notes += ' ';
        notes += L(id);
    };
    addNote(event.overflow(), "export.xlsx.footer.note1.short");
    addNote(event.incompleteInterval(), "export.xlsx.footer.note2.short");
    addNote(event.dateChanged(), "export.xlsx.footer.note3.short");
    addNote(event.cdsChanged(), "export.xlsx.footer.note4.short");
    if (!notes.empty()) {
        if ((result = worksheet_write_string(worksheet, r, 8, notes.c_str(), nullptr))) {
            reportLxwError(error, result);
            return false;
        }
    }
    return true;
}
