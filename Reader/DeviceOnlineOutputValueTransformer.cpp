#include "DeviceOnlineOutputValueTransformer.h"

#include <charconv>
#include <regex>

namespace {

const std::regex& sievertPattern() {
    static const std::regex pattern(R"((\d*,\d*)\s*([um]{0,1})Sv)", std::regex::icase);
    return pattern;
}

const std::regex& remPattern() {
    static const std::regex pattern(R"((\d*,\d*)\s*([um]{0,1})rem)", std::regex::icase);
    return pattern;
}

std::optional<std::smatch> lastMatch(const std::string& line, const std::regex& pattern) {
    std::optional<std::smatch> last;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pattern);
         it != std::sregex_iterator(); ++it)
        last = *it;
    return last;
}

}  // namespace

std::optional<double> DeviceOnlineOutputValueTransformer::parseNumber(const std::string& text) {
    auto comma = text.find(',');
    std::string integral = text.substr(0, comma);
    std::string fraction = comma == std::string::npos ? "" : text.substr(comma + 1);
    if (integral.empty() && fraction.empty()) return std::nullopt;
    for (const std::string* part : {&integral, &fraction})
        for (char c : *part)
            if (c < '0' || c > '9') return std::nullopt;
    // Parsed without the C locale functions: a desktop toolkit sets the user's locale at
    // start-up, and under a comma locale they would stop at the point.
    std::string decimal = (integral.empty() ? "0" : integral) + "." + fraction;
    double value = 0;
    if (std::from_chars(decimal.data(), decimal.data() + decimal.size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

std::optional<double> DeviceOnlineOutputValueTransformer::transformedValue(
    const std::optional<std::string>& line) {
    if (!line) return 0.0;

    // The factor is the unit's share of a sievert, taken at single precision as the device
    // firmware's tables are; a sievert reading anywhere in the line wins over a rem reading.
    double factor = 1.0;
    std::optional<std::smatch> match = lastMatch(*line, sievertPattern());
    std::optional<std::string> unit = "Sv";
    if (!match) {
        match = lastMatch(*line, remPattern());
        unit = "rem";
        factor = static_cast<double>(0.01f);
    }
    if (!match) unit.reset();
    {
        std::lock_guard lock(mutex_);
        unit_ = unit;
    }
    if (!match) return std::nullopt;

    std::optional<double> number = parseNumber((*match)[1].str());
    double v = static_cast<double>(static_cast<float>(number.value_or(0.0)));
    std::string prefix = (*match)[2].str();
    if (prefix == "u") return v * factor;
    if (prefix == "m") return v * 1000.0 * factor;
    if (prefix.empty()) return factor * (v * 1000000.0);
    // An upper-case prefix passes the case-blind match but names no scale the device writes.
    return number;
}

std::optional<std::string> DeviceOnlineOutputValueTransformer::unit() const {
    std::lock_guard lock(mutex_);
    return unit_;
}
