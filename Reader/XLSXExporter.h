#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Error.h"
#include "TRProtocol.h"
#include "TRProtocolEvent.h"
#include "URL.h"

// The spreadsheet library's objects, declared here so that users of the exporter need not see
// its header.
struct lxw_worksheet;
struct lxw_format;

// Errors of the workbook export: 100 for a URL that is not a file, 101 for a protocol without
// logged intervals, and the spreadsheet library's own codes (1 to 26) with its texts.
extern const char* const TRXLSXExporterErrorDomain;

// Writes the logged intervals of one protocol as an XLSX workbook with one worksheet in a fixed
// layout. One exporter serves one export; it runs on the main thread.
class XLSXExporter {
public:
    explicit XLSXExporter(std::shared_ptr<TRProtocol> protocol = nullptr);
    static std::shared_ptr<XLSXExporter> initWithProtocol(std::shared_ptr<TRProtocol> protocol);

    XLSXExporter(const XLSXExporter&) = delete;
    XLSXExporter& operator=(const XLSXExporter&) = delete;

    std::shared_ptr<TRProtocol> protocol() const { return protocol_; }
    // The formats of the workbook being written; they belong to it and are null outside an
    // export, since the workbook frees them when it is closed or dropped.
    lxw_format* date_format() const { return dateFormat_.load(); }
    lxw_format* number_format() const { return numberFormat_.load(); }

    // Writes the workbook to the URL's file, through a symbolic link to the file it names, with
    // the permission bits of the file it replaces. Numbers are written the same under every
    // locale. On failure the file at the URL, if there was one, is left as it was and no other
    // file stays behind; a failed write carries the system's reason as failure reason.
    bool writeToURL(const URL& url, Error* error = nullptr);

    // Writes one event into the given 0-based row; false with the library's error when a cell
    // is refused.
    bool writeProtocolEvent(const TRProtocolEvent& event, std::int32_t number, std::int32_t row,
                            lxw_worksheet* worksheet, Error* error = nullptr);

    // Fills `error`, when given, with the library's code and its text for that code.
    static void reportLxwError(Error* error, std::int64_t code);
    // The same with the system's reason (such as "No space left on device") as failure reason.
    static void reportLxwError(Error* error, std::int64_t code, const std::string& reason);
    static void reportError(Error* error, std::int64_t code, const std::string& description);

    // What is wrong with a written workbook, or nothing: the archive must be complete, every part
    // must unpack to its recorded size and checksum, and every XML part must end with its root
    // element closed. The file replaces the target only when nothing is wrong.
    static std::optional<std::string> damageOfWorkbook(const std::filesystem::path& file);

private:
    std::shared_ptr<TRProtocol> protocol_;
    std::atomic<lxw_format*> dateFormat_{nullptr};
    std::atomic<lxw_format*> numberFormat_{nullptr};
};
