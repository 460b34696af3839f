#pragma once

// Sample dumps, whole files and local wall-clock dates: what many test programs need.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trtest {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every dump in samples/, in name order.
inline std::vector<std::filesystem::path> sampleFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(TR_SAMPLES_DIR))
        if (entry.path().extension() == ".dat") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

inline std::string samplePath(const std::string& name) {
    return (std::filesystem::path(TR_SAMPLES_DIR) / name).string();
}

// A wall-clock reading in the computer's time zone, as the device clock shows it.
inline std::chrono::system_clock::time_point localDate(int year, int month, int day, int hour,
                                                       int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace trtest
