#pragma once

#include <filesystem>
#include <string>

// A resource locator that knows whether it names a local file. The workbook writer and the dump
// commands accept only file URLs.
class URL {
public:
    URL() = default;
    // Parses "scheme:rest"; a text without a scheme is taken as a file path.
    static URL fromString(const std::string& text);
    static URL fileURL(const std::filesystem::path& path);

    const std::string& scheme() const { return scheme_; }
    bool isFileURL() const { return scheme_ == "file"; }
    // The local path of a file URL; empty for any other scheme.
    std::filesystem::path path() const;
    std::string string() const;

    bool operator==(const URL&) const = default;

private:
    std::string scheme_;
    std::string rest_;  // for file URLs: the absolute path, percent-decoded
};
