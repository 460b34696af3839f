/*
 * Looks up user-visible texts by identifier in a table read from "*.strings" files. The table is
 * loaded on first use from the first resource root whose strings directory has such files, and it
 * can be replaced at run time. It is shared under a mutex as a pointer to a const table, so a
 * lookup goes on using the table it fetched even if another thread swaps it. The resource search
 * path lists roots from an environment override, the executable's location, the XDG data
 * directories and a built-in directory, and lookups take the first root that matches.
 */
#include "Localization.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "Log.h"

namespace fs = std::filesystem;

namespace {

using Table = std::unordered_map<std::string, std::string>;

constexpr const char* kAppDirectoryName = "tavonrelik-reader";

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty variables both count as absent, so an empty override falls through to the
    // next root.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> executableDirectory() {
    std::error_code ec;
    // Reading this link works only where /proc exists; when it fails, the roots next to the
    // executable are left out.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

// Empty parts are dropped: "a::b:" gives {"a", "b"}, because the parts between adjacent colons and
// after the last colon are empty.
std::vector<std::string> splitColonList(const std::string& list) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = list.find(':', start);
        std::string part = list.substr(start, colon - start);
        if (!part.empty()) parts.push_back(part);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return parts;
}

// Reads one "*.strings" file into the table. A malformed entry is skipped up to the end of its
// line, so one bad line costs that line's text and not the rest of the file.
class StringsReader {
public:
    StringsReader(const std::string& text, const fs::path& file) : text_(text), file_(file) {}

    void readInto(Table& table) {
        if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;  // byte-order mark
        for (;;) {
            skipSpaceAndComments();
            if (pos_ >= text_.size()) return;
            // Remembers where the entry began, so that a failed parse can rewind there whatever it
            // consumed.
            std::size_t entryStart = pos_;
            int entryLine = line_;
            std::string id, value;
            if (readQuoted(id) && expect('=') && readQuoted(value) && expect(';')) {
                // A later definition of the same identifier replaces the earlier one, within a
                // file and across files in their sorted order.
                table[id] = std::move(value);
            } else {
                TRLogWarn("%s:%d: malformed string table entry skipped", file_.c_str(), entryLine);
                pos_ = entryStart;
                line_ = entryLine;
                // Only the entry's first line is skipped; the lines after it are read as further
                // entries.
                skipToNextLine();
            }
        }
    }

private:
    void skipSpaceAndComments() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (text_.compare(pos_, 2, "//") == 0) {
                skipToNextLine();
            } else if (text_.compare(pos_, 2, "/*") == 0) {
                // An unterminated block comment takes up the rest of the text.
                std::size_t end = text_.find("*/", pos_ + 2);
                std::size_t stop = end == std::string::npos ? text_.size() : end + 2;
                // Counts the line breaks inside the comment so that later warnings name the right
                // line.
                line_ +=
                    static_cast<int>(std::count(text_.begin() + static_cast<long>(pos_),
                                                text_.begin() + static_cast<long>(stop), '\n'));
                pos_ = stop;
            } else {
                return;
            }
        }
    }

    void skipToNextLine() {
        std::size_t newline = text_.find('\n', pos_);
        if (newline == std::string::npos) {
            pos_ = text_.size();
        } else {
            pos_ = newline + 1;
            ++line_;
        }
    }

    bool expect(char c) {
        skipSpaceAndComments();
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    // A quoted text on one line; a line break inside it is written \n.
    bool readQuoted(std::string& out) {
        skipSpaceAndComments();
        if (pos_ >= text_.size() || text_[pos_] != '"') return false;
        ++pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') return true;
            // An unescaped line break makes the entry malformed.
            if (c == '\n') {
                --pos_;  // left for skipToNextLine, which counts it
                return false;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash at the very end of the text fails the entry.
            if (pos_ >= text_.size()) return false;
            char escaped = text_[pos_++];
            switch (escaped) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                // A backslash before a line break continues the text on the next line and keeps
                // the break in it.
                case '\n':
                    ++line_;
                    out.push_back('\n');
                    break;
                default:
                    out.push_back(escaped);
                    break;  // \" \\ and anything else stand for
                            // the character itself
            }
        }
        return false;
    }

    // Both are references, so the reader must not outlive the text and path it was given;
    // readStringsFile keeps them alive for the whole read.
    const std::string& text_;
    const fs::path& file_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

void readStringsFile(const fs::path& file, Table& table) {
    // Binary mode keeps each byte as it is; a carriage return between tokens is skipped as white
    // space.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        TRLogWarn("cannot read string table %s", file.c_str());
        return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string contents = text.str();
    StringsReader(contents, file).readInto(table);
}

std::vector<fs::path> stringsFilesIn(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code ec;
    // An error while listing ends the scan with the files found so far; a missing directory gives
    // an empty list.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".strings" && it->is_regular_file(ec)) {
            files.push_back(it->path());
        }
    }
    // A fixed order, so that an identifier defined twice always gets the same text.
    std::sort(files.begin(), files.end());
    return files;
}

// Always answers a table, empty when nothing could be read, never null.
std::shared_ptr<const Table> loadPath(const fs::path& path) {
    auto table = std::make_shared<Table>();
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        for (const auto& file : stringsFilesIn(path)) readStringsFile(file, *table);
    } else if (fs::is_regular_file(path, ec)) {
        readStringsFile(path, *table);
    } else {
        TRLogWarn("no string table at %s", path.c_str());
    }
    return table;
}

std::shared_ptr<const Table> loadDefault() {
    for (const auto& root : platform::resourceSearchPath()) {
        fs::path directory = root / "strings";
        // A root counts only if its strings directory holds at least one ".strings" file; an empty
        // or missing directory falls through to the next root.
        if (!stringsFilesIn(directory).empty()) {
            TRLogDebug("string table: %s", directory.c_str());
            return loadPath(directory);
        }
    }
    TRLogWarn("no string table found; texts show their identifiers");
    // With an empty table, L returns each identifier itself.
    return std::make_shared<Table>();
}

std::mutex tableMutex;
std::shared_ptr<const Table> currentTable;

std::shared_ptr<const Table> table() {
    std::lock_guard lock(tableMutex);
    // Loading happens under the lock, so callers that arrive together load the default table only
    // once.
    if (!currentTable) currentTable = loadDefault();
    return currentTable;
}

}  // namespace

// An identifier without an entry comes back unchanged: L("x") gives "x".
std::string L(const std::string& id) {
    auto strings = table();
    auto it = strings->find(id);
    return it == strings->end() ? id : it->second;
}

namespace platform {

void loadStringTable(const std::string& path) {
    // Reads the files before taking the lock, so lookups are not held up while they load; an empty
    // path clears the table instead.
    std::shared_ptr<const Table> replacement = path.empty() ? nullptr : loadPath(path);
    std::lock_guard lock(tableMutex);
    currentTable = std::move(replacement);  // none: the default table, loaded on next use
}

std::vector<fs::path> resourceSearchPath() {
    std::vector<fs::path> roots;
    if (auto dir = environment("TAVONRELIK_RESOURCES")) roots.emplace_back(*dir);
    if (auto exeDir = executableDirectory()) {
        roots.push_back(*exeDir / "resources");
        // Example: an executable at /opt/app/bin/reader gives /opt/app/bin/resources and
        // /opt/app/share/tavonrelik-reader.
        roots.push_back((*exeDir / ".." / "share" / kAppDirectoryName).lexically_normal());
    }
    // XDG base directories: relative entries are invalid and ignored.
    std::optional<std::string> dataHome = environment("XDG_DATA_HOME");
    if (!dataHome) {
        // HOME is used only when XDG_DATA_HOME is unset or empty; the absolute-path check still
        // applies to the result.
        if (auto home = environment("HOME")) dataHome = *home + "/.local/share";
    }
    if (dataHome && fs::path(*dataHome).is_absolute())
        roots.push_back(fs::path(*dataHome) / kAppDirectoryName);
    for (const auto& dir :
         splitColonList(environment("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share"))) {
        if (fs::path(dir).is_absolute()) roots.push_back(fs::path(dir) / kAppDirectoryName);
    }
    // The built-in directory always comes last.
    roots.emplace_back(TR_RESOURCE_DIR);
    return roots;
}

// The search path is rebuilt on each call, so environment changes take effect. The first candidate
// that exists wins, whether file or directory, and an error while checking counts as missing.
std::optional<fs::path> findResource(const std::string& name) {
    for (const auto& root : resourceSearchPath()) {
        fs::path candidate = root / name;
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace platform
