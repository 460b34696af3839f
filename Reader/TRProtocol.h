#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Date.h"
#include "Error.h"
#include "TRDeviceInfo.h"
#include "TRProtocolEvent.h"
#include "TRProtocolParser.h"

// One read-out of the dosimeter. Either the parts of a transfer, or the whole text of an
// opened dump file; immutable after creation.
class TRProtocol {
public:
    // From a transfer; any of the four texts may be absent.
    static std::shared_ptr<TRProtocol> initWithDeviceInfo(
        std::shared_ptr<TRDeviceInfo> info, std::optional<std::string> hwInfo,
        std::optional<std::string> statc, std::optional<std::string> calibrationData,
        std::optional<std::string> protocolData, Date transmissionDate);
    // From a dump file's text; nothing when the text does not begin with the marker line "v".
    static std::shared_ptr<TRProtocol> initWithDeviceDump(const std::string& dumpText);

    std::shared_ptr<TRDeviceInfo> info() const { return info_; }
    std::optional<std::string> serialNumber() const { return std::nullopt; }     // never set
    std::optional<std::string> firmwareVersion() const { return std::nullopt; }  // never set
    const std::optional<std::string>& hwInfo() const { return hwInfo_; }
    const std::optional<std::string>& statc() const { return statc_; }
    const std::optional<std::string>& calibrationData() const { return calibrationData_; }
    const std::optional<std::string>& protocolData() const { return protocolData_; }
    Date transmissionDate() const { return transmissionDate_; }
    const std::optional<std::string>& deviceDumpString() const { return deviceDumpString_; }

    // The dump text: the file's text unchanged, or built from the parts with CR LF line ends.
    std::string parserInput() const;
    std::string deviceDump() const { return parserInput(); }

    // Parses the dump text anew and answers one event per logged interval (possibly none), or
    // null and the parser's error.
    TRProtocolEventList protocolEventsError(Error* error = nullptr) const;
    // The walk behind protocolEventsError: one event per logged interval of the records, dated
    // by the running clock that the time stamps set. Never null.
    TRProtocolEventList eventsFromRecords(const std::vector<EventRecord>& records) const;

    // The moment a time-stamp record names, read at the record's UTC offset.
    std::optional<Date> dateFromComponentDictionary(const record::NewTime& time) const;

private:
    TRProtocol() = default;
    // Old firmware sends its protocol as an addressed memory image instead of checksummed lines.
    bool hasMemoryImageFormat() const;

    std::shared_ptr<TRDeviceInfo> info_;
    std::optional<std::string> hwInfo_, statc_, calibrationData_, protocolData_;
    Date transmissionDate_{};
    std::optional<std::string> deviceDumpString_;
};
