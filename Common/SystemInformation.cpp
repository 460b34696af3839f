/*
 * Answers version texts for the start line. The application id and versions are macros the build
 * must define, or compilation stops. The system version is the kernel release from uname, cut down
 * to three dot-separated numbers.
 */
#include "SystemInformation.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdio>

#ifndef TR_APP_VERSION
#error "TR_APP_VERSION comes from the build (project version)"
#endif
#ifndef TR_APP_ID
#error "TR_APP_ID comes from the build"
#endif
#ifndef TR_BUILD_VERSION
#error "TR_BUILD_VERSION comes from the build (cache setting TR_BUILD_VERSION)"
#endif

std::string SystemInformation::bundleIdentifier() {
    return TR_APP_ID;
}

std::string SystemInformation::shortVersion() {
    return TR_APP_VERSION;
}

std::string SystemInformation::buildVersion() {
    return TR_BUILD_VERSION;
}

std::string SystemInformation::appVersion() {
    return shortVersion() + " (" + buildVersion() + ")";
}

// For "6.1.0-18-amd64" the parts become 6, 1, 0; "5.15" gives 5.15.0; text not starting with a
// digit gives 0.0.0.
std::string SystemInformation::osVersionFromRelease(const std::string& release) {
    long parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (pos >= release.size() || !std::isdigit(static_cast<unsigned char>(release[pos]))) break;
        long value = 0;
        while (pos < release.size() && std::isdigit(static_cast<unsigned char>(release[pos]))) {
            // Digits past the ninth are read but not added, which keeps the value inside a long.
            if (value < 100000000) value = value * 10 + (release[pos] - '0');
            ++pos;
        }
        parts[i] = value;
        // Only a dot continues the version: "6.1.0-18-amd64" stops at the hyphen.
        if (pos >= release.size() || release[pos] != '.') break;
        ++pos;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%ld.%ld.%ld", parts[0], parts[1], parts[2]);
    return text;
}

std::string SystemInformation::osVersion() {
    struct utsname name {};
    // A failing uname yields the same all-zero text as an unreadable release.
    if (uname(&name) != 0) return "0.0.0";
    return osVersionFromRelease(name.release);
}
