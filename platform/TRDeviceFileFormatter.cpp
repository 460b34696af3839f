/*
 * Passes the text of device-traffic messages through unchanged and drops every other message by
 * returning nothing.
 */
#include "TRDeviceFileFormatter.h"

std::shared_ptr<TRDeviceFileFormatter> TRDeviceFileFormatter::deviceLogFormatter() {
    return std::make_shared<TRDeviceFileFormatter>();
}

std::optional<std::string> TRDeviceFileFormatter::formatLogMessage(
    const trlog::Message& message) const {
    if (message.context != trlog::ContextDeviceTraffic) return std::nullopt;
    return message.text;
}
