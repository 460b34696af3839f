#pragma once

#include <string>

// The crash-reporting service of this platform: a handler for fatal signals that writes a
// report (signal, time, version, backtrace) into a folder and lets the signal end the process
// as it would have. Started only with an application secret; without one nothing is installed.
namespace platform::crash {

// A secret is a UUID text: 36 characters, 8-4-4-4-12 hexadecimal digits with hyphens.
bool isValidSecret(const std::string& secret);

// Installs the handler once; later calls, and calls with an invalid secret, do nothing and
// answer false. The folder is created when missing. Reports are named
// "crash <yyyy-MM-dd--HH-mm-ss> <pid>.txt" (UTC).
bool start(const std::string& secret, const std::string& reportFolder, const std::string& version);
bool started();

}  // namespace platform::crash
