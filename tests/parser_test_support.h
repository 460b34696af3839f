#pragma once

// Helpers shared by the parser's test files: a callback table that records every call of the
// core, a typed-record printer, and a one-call parse that keeps result, error and info.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "DumpBuilder.h"
#include "TRProtocolParser.h"
#include "trprotparse.h"

namespace parsertest {

// Records each callback of the core as one text, e.g. "fw_tube=LND 712" or "bad_data=4,0".
class CallRecorder {
public:
    CallRecorder() {
        cb_.context = this;
        cb_.cb_sw_version = text<&CallRecorder::sw>;
        cb_.cb_bad_data = [](void* c, BD_E kind, std::uint8_t flag) {
            self(c)->add("bad_data=" + std::to_string(int(kind)) + "," + std::to_string(flag));
        };
        cb_.cb_version_line = text<&CallRecorder::versionLine>;
        cb_.cb_fw_version = text<&CallRecorder::fwVersion>;
        cb_.cb_fw_tube = text<&CallRecorder::fwTube>;
        cb_.cb_type = text<&CallRecorder::type>;
        cb_.cb_features = text<&CallRecorder::features>;
        cb_.cb_serial_number = text<&CallRecorder::serial>;
        cb_.cb_date = text<&CallRecorder::date>;
        cb_.cb_time = text<&CallRecorder::time>;
        cb_.cb_hw_info = text<&CallRecorder::hwInfo>;
        cb_.cb_statc = text<&CallRecorder::statc>;
        cb_.cb_cal_tube = text<&CallRecorder::calTube>;
        cb_.cb_valid_bytes = [](void* c, std::uint16_t n) {
            self(c)->add("valid_bytes=" + std::to_string(n));
        };
        cb_.cb_overflow = [](void* c) { self(c)->add("overflow"); };
        cb_.cb_dose_alarm = [](void* c) { self(c)->add("dose_alarm"); };
        cb_.cb_dose_rate_alarm = [](void* c) { self(c)->add("dose_rate_alarm"); };
        cb_.cb_truncated_interval = [](void* c, std::uint32_t s) {
            self(c)->add("truncated_interval=" + std::to_string(s));
        };
        cb_.cb_new_interval = [](void* c, std::uint32_t s) {
            self(c)->add("new_interval=" + std::to_string(s));
        };
        cb_.cb_new_time = [](void* c, std::int64_t t) {
            self(c)->add("new_time=" + std::to_string(t));
        };
        cb_.cb_new_cds = [](void* c, std::uint8_t s) {
            self(c)->add("new_cds=" + std::to_string(s));
        };
        cb_.cb_pulses = [](void* c, std::uint64_t p, std::uint32_t s) {
            self(c)->add("pulses=" + std::to_string(p) + "/" + std::to_string(s));
        };
        cb_.cb_dose_rate = [](void* c, float r) {
            char text[48];
            std::snprintf(text, sizeof text, "dose_rate=%.9g", double(r));
            self(c)->add(text);
        };
    }
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    const parser_callbacks* table() const { return &cb_; }
    std::vector<std::string> calls;
    // Only the calls that begin with `prefix`.
    std::vector<std::string> with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

private:
    static CallRecorder* self(void* c) { return static_cast<CallRecorder*>(c); }
    void add(std::string s) { calls.push_back(std::move(s)); }
    template <const char* Name()>
    static void text(void* c, const char* t) {
        self(c)->add(std::string(Name()) + "=" + t);
    }
    static const char* sw() { return "sw_version"; }
    static const char* versionLine() { return "version_line"; }
    static const char* fwVersion() { return "fw_version"; }
    static const char* fwTube() { return "fw_tube"; }
    static const char* type() { return "type"; }
    static const char* features() { return "features"; }
    static const char* serial() { return "serial_number"; }
    static const char* date() { return "date"; }
    static const char* time() { return "time"; }
    static const char* hwInfo() { return "hw_info"; }
    static const char* statc() { return "statc"; }
    static const char* calTube() { return "cal_tube"; }

    parser_callbacks cb_;
};

// Puts the lines of `text` (split at LF only) into the line table; answers the count.
inline std::uint16_t storeLines(const std::vector<std::string>& lines) {
    std::uint16_t n = 0;
    for (const std::string& l : lines)
        if (parser_store_line(n, l.data(), l.size())) ++n;
    return n;
}

// Runs the core's dump walk directly on `lines`; answers the error text or "".
inline std::string walk(const std::vector<std::string>& lines, CallRecorder& recorder) {
    const char* error = parse_dump(recorder.table(), storeLines(lines));
    return error ? error : "";
}

// One record as a short text: "interval 60", "pulses 300/60", "time 1999-12-31 23:59:30", ...
inline std::string describe(const EventRecord& r) {
    struct V {
        std::string operator()(const record::NewTime& t) const {
            char s[64];
            std::snprintf(s, sizeof s, "time %04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                          t.hour, t.minute, t.second);
            return s;
        }
        std::string operator()(const record::NewInterval& i) const {
            return "interval " + std::to_string(i.seconds);
        }
        std::string operator()(const record::TruncatedInterval& i) const {
            return "truncated " + std::to_string(i.seconds);
        }
        std::string operator()(const record::Overflow&) const { return "overflow"; }
        std::string operator()(const record::DoseAlarm&) const { return "dose_alarm"; }
        std::string operator()(const record::DoseRateAlarm&) const { return "dose_rate_alarm"; }
        std::string operator()(const record::NewCds& c) const {
            return "cds " + std::to_string(c.cds);
        }
        std::string operator()(const record::Pulses& p) const {
            return "pulses " + std::to_string(p.pulses) + "/" + std::to_string(p.interval);
        }
    };
    return std::visit(V{}, r);
}

inline std::vector<std::string> describe(const std::vector<EventRecord>& records) {
    std::vector<std::string> out;
    for (const EventRecord& r : records) out.push_back(describe(r));
    return out;
}

// The dose rates of the logged intervals, in order.
inline std::vector<float> doseRates(const std::vector<EventRecord>& records) {
    std::vector<float> out;
    for (const EventRecord& r : records)
        if (auto* p = std::get_if<record::Pulses>(&r)) out.push_back(p->doseRate);
    return out;
}

inline bool sameBits(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A version line's protocol length must be above 6 bytes. Short protocols of firmware that
// states its length get a leading record that yields no event: a diagnostic block from 6.9,
// ignored F5 Fx codes below.
inline trtest::Bytes padShortProtocol(double firmware, trtest::Bytes bytes) {
    if (firmware < 6.0195 || bytes.size() > 6) return bytes;
    trtest::Bytes pad = firmware >= 6.9
                            ? trtest::Bytes{0xF8, 0x06, 0, 0, 0, 0, 0}
                            : trtest::Bytes{0xF5, 0xF0, 0xF5, 0xF0, 0xF5, 0xF0, 0xF5, 0xF0};
    bytes.insert(bytes.begin(), pad.begin(), pad.end());
    return bytes;
}

struct Parsed {
    std::optional<std::vector<EventRecord>> records;
    Error error;
    ParserInfo info;
    bool ok() const { return records.has_value(); }
    // The error text, or "" on success.
    std::string message() const { return ok() ? "" : error.localizedDescription(); }
};

inline Parsed parse(const std::string& text) {
    Parsed p;
    p.records = parseProtocol(text, &p.error, &p.info);
    return p;
}

}  // namespace parsertest
