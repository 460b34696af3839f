#pragma once

#include <memory>

#include "LogFormatter.h"

// What the device-traffic log writes: the raw serial traffic (context 80) and nothing else.
class TRDeviceFileFormatter : public trlog::LogFormatter {
public:
    static std::shared_ptr<TRDeviceFileFormatter> deviceLogFormatter();
    std::optional<std::string> formatLogMessage(const trlog::Message& message) const override;
};
