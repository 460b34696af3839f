#pragma once

#include <string>

// Version texts of the program and of the system it runs on, for the start line.
class SystemInformation {
public:
    // "<short version> (<build version>)", both from the build's configuration.
    static std::string appVersion();
    static std::string shortVersion();
    static std::string buildVersion();
    // The application id in reverse-DNS form; it names the application log's files.
    static std::string bundleIdentifier();
    // The running kernel's release as "major.minor.patch" (missing parts are 0).
    static std::string osVersion();
    // The same from a release text such as "6.1.0-18-amd64"; exposed for tests.
    static std::string osVersionFromRelease(const std::string& release);
};
