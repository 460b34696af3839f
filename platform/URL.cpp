#include "URL.h"

#include <cctype>

namespace {

// A "%" that is not followed by two hex digits is copied as is, so "a%2Fb" gives "a/b" while
// "100%" stays unchanged.
std::string percentDecode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

URL URL::fromString(const std::string& text) {
    auto colon = text.find(':');
    // colon > 1 demands a scheme of at least two characters, so "C:\data" is taken as a path and
    // not as a scheme.
    bool hasScheme = colon != std::string::npos && colon > 1 &&
                     std::isalpha(static_cast<unsigned char>(text[0]));
    for (std::size_t i = 0; hasScheme && i < colon; ++i) hasScheme = isSchemeChar(text[i]);
    if (!hasScheme) return fileURL(text);
    URL url;
    for (std::size_t i = 0; i < colon; ++i)
        url.scheme_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
    std::string rest = text.substr(colon + 1);
    if (url.scheme_ == "file") {
        if (rest.rfind("//", 0) == 0) {
            auto slash = rest.find('/', 2);
            rest = slash == std::string::npos ? "/" : rest.substr(slash);
        }
        rest = percentDecode(rest);
    }
    url.rest_ = rest;
    return url;
}

URL URL::fileURL(const std::filesystem::path& path) {
    URL url;
    url.scheme_ = "file";
    url.rest_ = std::filesystem::absolute(path).lexically_normal().string();
    return url;
}

std::filesystem::path URL::path() const { return isFileURL() ? std::filesystem::path(rest_) : std::filesystem::path(); }

std::string URL::string() const { return isFileURL() ? "file://" + rest_ : scheme_ + ":" + rest_; }
