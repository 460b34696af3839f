#include "TRDeviceInfo.h"

#include <cctype>
#include <climits>
#include <ctime>

#include "TRProtocolParser.h"

namespace {

// The device link hands over lines as read from the serial port and dump files may carry any
// editor's idea of white space, so trim the whole Unicode white-space-and-newline set.
bool isWhiteSpaceOrNewline(char32_t c) {
    return c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at `pos`; answers its length, 0 when it is no valid sequence.
std::size_t decodeAt(const std::string& s, std::size_t pos, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || pos + len > s.size()) return 0;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    out = c;
    return len;
}

std::string trimmed(const std::string& s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c = 0;
        std::size_t len = decodeAt(s, begin, c);
        if (len == 0 || !isWhiteSpaceOrNewline(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last sequence (at most three bytes for our set).
        std::size_t start = end - 1;
        while (start > begin && end - start < 3 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        char32_t c = 0;
        if (decodeAt(s, start, c) != end - start || !isWhiteSpaceOrNewline(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// The feature code's leading decimal digits as a number, 0 when it begins with anything else
// (a sign included); saturates instead of overflowing.
long long leadingDigits(const std::string& s) {
    long long value = 0;
    for (std::size_t i = 0; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        int digit = s[i] - '0';
        if (value > (LLONG_MAX - digit) / 10) return LLONG_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Two decimal digits at `pos`, or -1.
int twoDigits(const std::string& s, std::size_t pos) {
    if (pos + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[pos])) ||
        !std::isdigit(static_cast<unsigned char>(s[pos + 1])))
        return -1;
    return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

}  // namespace

std::shared_ptr<TRDeviceInfo> TRDeviceInfo::initWithVersionString(const std::string& line) {
    std::string versionString = trimmed(line);
    std::optional<ParserInfo> parsed = parseVersion(versionString);
    if (!parsed) return nullptr;

    std::shared_ptr<TRDeviceInfo> info(new TRDeviceInfo());
    info->versionString_ = std::move(versionString);
    info->firmwareVersion_ = parsed->fw_version;
    info->serialNumber_ = parsed->serial_number;
    info->protocolLength_ = parsed->protocol_length.value_or(0);
    info->dateString_ = parsed->date;
    info->timeString_ = parsed->time;
    info->features_ = parsed->features;

    long long features = info->features_ ? leadingDigits(*info->features_) : 0;
    info->hasOnline_ = (features & 4) != 0;
    info->hasAlert_ = (features & 1) != 0;
    return info;
}

std::optional<Date> TRDeviceInfo::date() const {
    if (!dateString_ || !timeString_) return std::nullopt;
    // "dd.MM.yy HH:mm:ss", nothing more and nothing less.
    const std::string text = *dateString_ + " " + *timeString_;
    if (text.size() != 17 || text[2] != '.' || text[5] != '.' || text[8] != ' ' ||
        text[11] != ':' || text[14] != ':')
        return std::nullopt;
    const int day = twoDigits(text, 0), month = twoDigits(text, 3), year = twoDigits(text, 6);
    const int hour = twoDigits(text, 9), minute = twoDigits(text, 12), second = twoDigits(text, 15);
    if (day < 0 || month < 0 || year < 0 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    // The device clock has two-digit years; the clock comparison needs this century.
    const int fullYear = 2000 + year;
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(fullYear, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;

    std::tm tm{};
    tm.tm_year = fullYear - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;  // let the zone decide whether summer time applies at that reading
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;  // no year of ours maps to -1
    return std::chrono::system_clock::from_time_t(t);
}
