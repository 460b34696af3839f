#include "XLSXExporter.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <system_error>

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

// The library prints its numbers (cell values, column widths, margins) with the C library's
// printf, which follows the numeric locale: under a decimal-comma locale the workbook would hold
// "0,5" where every reader expects "0.5". The calling thread writes with the C conventions for
// the whole export and gets its own locale back on every path; other threads are not touched.
class CNumericLocale {
public:
    CNumericLocale() {
        locale_t base = ::duplocale(::uselocale(locale_t(0)));
        if (!base) return;
        c_ = ::newlocale(LC_NUMERIC_MASK, "C", base);
        if (!c_) {
            ::freelocale(base);
            return;
        }
        previous_ = ::uselocale(c_);
    }
    ~CNumericLocale() {
        if (!c_) return;
        ::uselocale(previous_);
        ::freelocale(c_);
    }
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

    bool active() const { return c_ != locale_t(0); }

private:
    locale_t c_ = locale_t(0);
    locale_t previous_ = locale_t(0);
};

// The file a path names, following symbolic links (relative ones from their own folder), so
// that a link keeps pointing at the new workbook. A loop is given back as it stands; opening it
// fails later as it would for the library.
fs::path followLinks(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code failed;
        if (!fs::is_symlink(fs::symlink_status(path, failed))) return path;
        fs::path link = fs::read_symlink(path, failed);
        if (failed) return path;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return path;
}

std::string systemReason(int number) {
    return std::system_category().message(number);
}

// The library writes only when the workbook is closed, and then straight into the named file.
// It is pointed at a fresh file beside the target instead, which replaces the target only once it
// is complete and checked; any failure removes it, so the target is never left half written or
// destroyed.
class StagingFile {
public:
    explicit StagingFile(const fs::path& target) : target_(target) {
        folder_ = target.parent_path();
        if (folder_.empty()) folder_ = ".";
        std::random_device seed;
        std::mt19937_64 random((std::uint64_t(seed()) << 32) ^ seed() ^ std::uint64_t(::getpid()));
        char name[64];
        std::snprintf(name, sizeof name, ".tavonrelik-export-%016llx.tmp",
                      static_cast<unsigned long long>(random()));
        path_ = folder_ / name;
    }
    ~StagingFile() {
        if (created_) ::unlink(path_.c_str());
    }
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    const fs::path& path() const { return path_; }
    // Where the library keeps its scratch files: on the target's disk, whose space the user
    // chose and can see, rather than a temporary folder that may be small or full.
    const fs::path& folder() const { return folder_; }

    // A target that exists must be one the user may write, as it would have to be for the
    // library writing it in place; its permission bits go to the new file. 0 when it may be
    // replaced, else the system's error number.
    int checkTarget() {
        struct stat status {};
        if (::lstat(target_.c_str(), &status) != 0) return errno == ENOENT ? 0 : errno;
        // Opened without truncation, only to learn whether writing is allowed.
        int fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return errno;
        ::close(fd);
        if (S_ISREG(status.st_mode)) mode_ = status.st_mode & 07777;
        return 0;
    }

    // Claims the name before the library opens it, so that nothing of the same name (a file or
    // a link placed there) is overwritten. 0 or the system's error number.
    int create() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        ::close(fd);
        created_ = true;
        return 0;
    }

    // The written file is flushed to disk before it replaces the target, so that a crash cannot
    // leave an empty file where the old one stood. 0 or the system's error number.
    int commit() {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        int failure = 0;
        if (mode_ && ::fchmod(fd, *mode_) != 0) failure = errno;
        if (!failure && ::fsync(fd) != 0) failure = errno;
        ::close(fd);
        if (failure) return failure;
        if (std::rename(path_.c_str(), target_.c_str()) != 0) return errno;
        created_ = false;
        return 0;
    }

private:
    fs::path target_;
    fs::path folder_;
    fs::path path_;
    std::optional<mode_t> mode_;
    bool created_ = false;
};

// Errors that a short write of the library's scratch files leaves in errno; anything else there
// after a successful close is noise of the calls in between.
bool isWriteFailure(int number) {
    return number == ENOSPC || number == EDQUOT || number == EFBIG || number == EIO;
}

// --- The check of the written file -----------------------------------------------------------

std::uint32_t le16(const std::string& data, std::size_t at) {
    return std::uint32_t(std::uint8_t(data[at])) | std::uint32_t(std::uint8_t(data[at + 1])) << 8;
}
std::uint32_t le32(const std::string& data, std::size_t at) {
    return le16(data, at) | le16(data, at + 2) << 16;
}

// The root element's name, skipping the declaration, comments and white space before it.
std::string rootElement(const std::string& xml) {
    std::size_t at = 0;
    while (at < xml.size()) {
        at = xml.find('<', at);
        if (at == std::string::npos || at + 1 >= xml.size()) return {};
        if (xml[at + 1] != '?' && xml[at + 1] != '!') break;
        at = xml.find('>', at);
        if (at == std::string::npos) return {};
    }
    std::size_t end = at + 1;
    while (end < xml.size() && !std::strchr(" \t\r\n/>", xml[end])) ++end;
    return xml.substr(at + 1, end - at - 1);
}

// A part of the library's XML ends with its root element closed; a scratch file that the disk
// refused to take whole ends anywhere else.
bool xmlIsWhole(const std::string& xml) {
    const std::string root = rootElement(xml);
    if (root.empty()) return false;
    std::size_t last = xml.find_last_not_of(" \t\r\n");
    if (last == std::string::npos) return false;
    const std::string text = xml.substr(0, last + 1);
    const std::string closing = "</" + root + ">";
    if (text.size() >= closing.size() &&
        text.compare(text.size() - closing.size(), closing.size(), closing) == 0)
        return true;
    // A root element with no content closes itself.
    const std::size_t open = text.find("<" + root);
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "/>") == 0 &&
           text.find('>', open) == text.size() - 1;
}

// Inflates one raw deflate stream of exactly `in` into `out`; false unless it ends right there.
bool inflatePart(const char* in, std::size_t size, std::size_t expected, std::string& out) {
    out.assign(expected, '\0');
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    stream.avail_in = uInt(size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(expected);
    int result = inflate(&stream, Z_FINISH);
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0 && stream.avail_out == 0;
    inflateEnd(&stream);
    return whole;
}

std::optional<std::string> checkArchive(const fs::path& file, std::size_t& largestPart) {
    largestPart = 0;
    std::string data;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) return "the written file cannot be read";
        data.assign(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) return "the written file cannot be read";
    }
    // The end record closes the archive; the library writes no archive comment.
    constexpr std::size_t kEndRecord = 22, kCentralEntry = 46, kLocalHeader = 30;
    if (data.size() < kEndRecord || le32(data, data.size() - kEndRecord) != 0x06054b50)
        return "the archive has no end record";
    const std::size_t end = data.size() - kEndRecord;
    const std::size_t entries = le16(data, end + 10);
    const std::size_t directorySize = le32(data, end + 12);
    const std::size_t directoryStart = le32(data, end + 16);
    if (le16(data, end + 4) != 0 || le16(data, end + 6) != 0 || le16(data, end + 8) != entries ||
        directoryStart > end || directorySize != end - directoryStart)
        return "the archive's directory is damaged";

    std::set<std::string> names;
    std::size_t at = directoryStart;
    std::string contents;
    for (std::size_t i = 0; i < entries; ++i) {
        if (at + kCentralEntry > end || le32(data, at) != 0x02014b50)
            return "the archive's directory is damaged";
        const std::uint32_t flags = le16(data, at + 8), method = le16(data, at + 10);
        const std::uint32_t crc = le32(data, at + 16);
        const std::size_t packed = le32(data, at + 20), size = le32(data, at + 24);
        const std::size_t nameLength = le16(data, at + 28);
        const std::size_t extra = le16(data, at + 30), comment = le16(data, at + 32);
        const std::size_t local = le32(data, at + 42);
        if (at + kCentralEntry + nameLength + extra + comment > end)
            return "the archive's directory is damaged";
        const std::string name = data.substr(at + kCentralEntry, nameLength);
        at += kCentralEntry + nameLength + extra + comment;
        names.insert(name);
        largestPart = std::max(largestPart, size);

        if (local + kLocalHeader > directoryStart || le32(data, local) != 0x04034b50 ||
            data.compare(local + kLocalHeader, nameLength, name) != 0)
            return "part " + name + " has no header";
        const std::size_t start =
            local + kLocalHeader + le16(data, local + 26) + le16(data, local + 28);
        if ((flags & 1) || start > directoryStart || packed > directoryStart - start)
            return "part " + name + " is incomplete";
        if (method == 0 && packed == size) {
            contents = data.substr(start, size);
        } else if (method != Z_DEFLATED ||
                   !inflatePart(data.data() + start, packed, size, contents)) {
            return "part " + name + " is incomplete";
        }
        if (crc32(0, reinterpret_cast<const Bytef*>(contents.data()), uInt(contents.size())) != crc)
            return "part " + name + " is damaged";
        const bool xml = name.ends_with(".xml") || name.ends_with(".rels");
        if (xml && !xmlIsWhole(contents)) return "part " + name + " is incomplete";
    }
    if (at != end) return "the archive's directory is damaged";
    for (const char* required :
         {"[Content_Types].xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml"})
        if (!names.count(required)) return std::string("part ") + required + " is missing";
    return std::nullopt;
}

// Why the library's scratch files could not be written whole, asked of the folder itself: room
// for the largest part and then some (a part cut short is recorded with the size it was cut at).
// 0 when the folder takes that much, which leaves the failure without a system reason.
int scratchWriteFailure(const fs::path& folder, std::size_t largestPart) {
    const fs::path probe = folder / ".tavonrelik-export-probe.tmp";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::unlink(probe.c_str());
    const int failure = ::posix_fallocate(fd, 0, off_t(largestPart + 64 * 1024));
    ::close(fd);
    return failure;
}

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

std::optional<std::string> XLSXExporter::damageOfWorkbook(const std::filesystem::path& file) {
    std::size_t largestPart = 0;
    return checkArchive(file, largestPart);
}

XLSXExporter::XLSXExporter(std::shared_ptr<TRProtocol> protocol) : protocol_(std::move(protocol)) {}

std::shared_ptr<XLSXExporter> XLSXExporter::initWithProtocol(std::shared_ptr<TRProtocol> protocol) {
    return std::make_shared<XLSXExporter>(std::move(protocol));
}

void XLSXExporter::reportLxwError(Error* error, std::int64_t code) {
    reportLxwError(error, code, std::string());
}

void XLSXExporter::reportLxwError(Error* error, std::int64_t code, const std::string& reason) {
    if (!error) return;
    // The library's table ends with a text for unknown numbers; no other number may reach it.
    const auto known =
        code >= 0 && code < LXW_MAX_ERRNO ? static_cast<lxw_error>(code) : LXW_MAX_ERRNO;
    ErrorUserInfo info;
    info.localizedDescription = lxw_strerror(known);
    if (!reason.empty()) info.localizedFailureReason = reason;
    *error = Error(TRXLSXExporterErrorDomain, static_cast<long>(code), std::move(info));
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

    const CNumericLocale numbers;
    if (!numbers.active()) {
        reportLxwError(error, LXW_ERROR_MEMORY_MALLOC_FAILED);
        return false;
    }
    StagingFile staging(followLinks(url.path()));
    lxw_workbook_options options{};
    const std::string scratch = staging.folder().string();
    options.tmpdir = const_cast<char*>(scratch.c_str());
    WorkbookPtr workbook(workbook_new_opt(staging.path().c_str(), &options));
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

    // The name is claimed only now, so that no earlier failure ever touches the folder; a target
    // or a folder that refuses it fails as the library's own file creation would.
    if (int refused = staging.checkTarget(); refused || (refused = staging.create())) {
        reportLxwError(error, LXW_ERROR_CREATING_XLSX_FILE, systemReason(refused));
        return false;
    }
    // The library reports failed writes of the archive, with errno telling why, but not those of
    // its scratch files: a part cut short by a full disk is packed as if it were whole. The
    // finished file is read back before it may replace the target.
    errno = 0;
    const lxw_error closed = workbook_close(workbook.release());
    const int closeErrno = errno;
    if (closed) {
        const bool fileError =
            closed == LXW_ERROR_CREATING_XLSX_FILE || closed == LXW_ERROR_CREATING_TMPFILE ||
            closed == LXW_ERROR_READING_TMPFILE || closed == LXW_ERROR_ZIP_FILE_OPERATION;
        reportLxwError(error, closed,
                       fileError && closeErrno ? systemReason(closeErrno) : std::string());
        return false;
    }
    std::size_t largestPart = 0;
    if (auto damage = checkArchive(staging.path(), largestPart)) {
        TRLogError("Workbook export: the written file is not whole: %s", damage->c_str());
        int reason = isWriteFailure(closeErrno) ? closeErrno : 0;
        if (!reason) reason = scratchWriteFailure(staging.folder(), largestPart);
        reportLxwError(error, LXW_ERROR_ZIP_FILE_OPERATION,
                       isWriteFailure(reason) ? systemReason(reason) : *damage);
        return false;
    }
    if (int refused = staging.commit()) {
        reportLxwError(error, LXW_ERROR_CREATING_XLSX_FILE, systemReason(refused));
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
