#include "TRProtocolParser.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string_view>

#include "Log.h"
#include "trprotparse.h"

const char* const TRProtocolParserErrorDomain = "org.tavonrelik.reader.ProtocolParser";

namespace {

// The working state exists once; every entry point holds this lock from its first step to its
// last, because the core's buffers are shared.
std::mutex g_parserMutex;

struct WorkingState {
    std::optional<ParserInfo> info;
    std::optional<std::vector<EventRecord>> events;
    // Set while records go to a sink instead of `events`. A pulse record waits in `pending` for
    // its dose rate, which the core reports right after it.
    const RecordSink* sink = nullptr;
    std::optional<record::Pulses> pending;
};
WorkingState g_state;

ParserInfo& info() {
    if (!g_state.info) g_state.info.emplace();
    return *g_state.info;
}

void flushPending() {
    if (!g_state.pending) return;
    const EventRecord record(std::in_place_type<record::Pulses>, *g_state.pending);
    g_state.pending.reset();
    g_state.sink->record(g_state.sink->context, record);
}

template <typename R, typename... Args>
void appendRecord(Args&&... args) {
    if (g_state.sink) {
        flushPending();
        const EventRecord record(std::in_place_type<R>, std::forward<Args>(args)...);
        g_state.sink->record(g_state.sink->context, record);
        return;
    }
    if (!g_state.events) g_state.events.emplace();
    g_state.events->emplace_back(std::in_place_type<R>, std::forward<Args>(args)...);
}

void setText(std::optional<std::string> ParserInfo::*entry, const char* text) {
    info().*entry = std::string(text ? text : "");
}

template <std::optional<std::string> ParserInfo::*Entry>
void textCallback(void*, const char* text) {
    setText(Entry, text);
}

void cbBadData(void*, BD_E kind, std::uint8_t sanitized) {
    TRLogError("Bad Data: %d sanitized: %u\n", int(kind), unsigned(sanitized));
}

void cbValidBytes(void*, std::uint16_t bytes) {
    info().valid_bytes = bytes;
    // Every pulse record takes two of the protocol's bytes.
    if (g_state.sink && g_state.sink->hint)
        g_state.sink->hint(g_state.sink->context, std::size_t(bytes) / 2);
}
void cbOverflow(void*) {
    appendRecord<record::Overflow>();
}
void cbDoseAlarm(void*) {
    appendRecord<record::DoseAlarm>();
}
void cbDoseRateAlarm(void*) {
    appendRecord<record::DoseRateAlarm>();
}
void cbTruncatedInterval(void*, std::uint32_t seconds) {
    appendRecord<record::TruncatedInterval>(record::TruncatedInterval{seconds});
}
void cbNewInterval(void*, std::uint32_t seconds) {
    appendRecord<record::NewInterval>(record::NewInterval{seconds});
}
void cbNewCds(void*, std::uint8_t set) {
    appendRecord<record::NewCds>(record::NewCds{set});
}

void cbNewTime(void*, std::int64_t instant) {
    // The device clock's reading was taken as UTC, so breaking it down in UTC gives it back.
    std::time_t t = static_cast<std::time_t>(instant);
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::tm local{};
    localtime_r(&t, &local);
    record::NewTime time;
    time.year = utc.tm_year + 1900;
    time.month = utc.tm_mon + 1;
    time.day = utc.tm_mday;
    time.hour = utc.tm_hour;
    time.minute = utc.tm_min;
    time.second = utc.tm_sec;
    time.offset = local.tm_gmtoff;
    time.timezone = record::ZoneName(local.tm_zone);
    appendRecord<record::NewTime>(time);
}

void cbPulses(void*, std::uint64_t pulses, std::uint32_t seconds) {
    const record::Pulses r{pulses, seconds, std::numeric_limits<float>::quiet_NaN()};
    if (g_state.sink) {
        flushPending();
        g_state.pending = r;
        return;
    }
    appendRecord<record::Pulses>(r);
}

void cbDoseRate(void*, float doseRate) {
    record::Pulses* pulses = nullptr;
    if (g_state.sink)
        pulses = g_state.pending ? &*g_state.pending : nullptr;
    else if (g_state.events && !g_state.events->empty())
        pulses = std::get_if<record::Pulses>(&g_state.events->back());
    if (!pulses) return;
    // A dose rate below zero means none could be computed.
    pulses->doseRate = doseRate < 0 ? std::numeric_limits<float>::quiet_NaN() : doseRate;
    if (g_state.sink) flushPending();
}

const parser_callbacks& callbacks() {
    static const parser_callbacks table = [] {
        parser_callbacks cb;
        cb.cb_sw_version = textCallback<&ParserInfo::sw_version>;
        cb.cb_bad_data = cbBadData;
        cb.cb_version_line = [](void*, const char*) {};
        cb.cb_fw_version = textCallback<&ParserInfo::fw_version>;
        cb.cb_fw_tube = textCallback<&ParserInfo::fw_tube>;
        cb.cb_type = textCallback<&ParserInfo::type>;
        cb.cb_features = textCallback<&ParserInfo::features>;
        cb.cb_serial_number = textCallback<&ParserInfo::serial_number>;
        cb.cb_date = textCallback<&ParserInfo::date>;
        cb.cb_time = textCallback<&ParserInfo::time>;
        cb.cb_hw_info = textCallback<&ParserInfo::hw_info>;
        cb.cb_statc = textCallback<&ParserInfo::statc>;
        cb.cb_cal_tube = [](void*, const char*) {};
        cb.cb_valid_bytes = cbValidBytes;
        cb.cb_overflow = cbOverflow;
        cb.cb_dose_alarm = cbDoseAlarm;
        cb.cb_dose_rate_alarm = cbDoseRateAlarm;
        cb.cb_truncated_interval = cbTruncatedInterval;
        cb.cb_new_interval = cbNewInterval;
        cb.cb_new_time = cbNewTime;
        cb.cb_new_cds = cbNewCds;
        cb.cb_pulses = cbPulses;
        cb.cb_dose_rate = cbDoseRate;
        return cb;
    }();
    return table;
}

Error parserError(const char* text) {
    return Error(TRProtocolParserErrorDomain, 1, std::string(text));
}

bool isBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// Stores one line of the dump, cut at its first zero byte already; false when splitting must
// stop after it.
bool storeLine(std::string_view text, std::uint16_t& count) {
    bool stop = false;
    if (text.size() == kParserMaxLineLength) {
        TRLogError("Input line %d too long", int(count) + 1);
        stop = true;
    }
    while (!text.empty() && isBlankOrTab(text.back())) text.remove_suffix(1);
    while (!text.empty() && isBlankOrTab(text.front())) text.remove_prefix(1);
    parser_store_text(count, text.data(), text.size());
    ++count;
    if (count >= kParserMaxLines) {
        TRLogError("More than %d lines of input", int(kParserMaxLines));
        stop = true;
    }
    return !stop;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Nonzero when one of the eight bytes is zero (exact for the question "any?").
std::uint64_t zeroBytes(std::uint64_t word) {
    return (word - kOnes) & ~word & kHighBits;
}

// Whether eight bytes hold anything the splitter must look at: CR, LF, a zero byte or a byte
// outside ASCII (where the Unicode line ends start).
bool needsALook(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return ((word & kHighBits) | zeroBytes(word) | zeroBytes(word ^ (kOnes * '\n')) |
            zeroBytes(word ^ (kOnes * '\r'))) != 0;
}

// Splits the text at LF, CR, CR LF, U+0085, U+2028 and U+2029 (in UTF-8) into the line table.
std::uint16_t splitLines(std::string_view text) {
    std::uint16_t count = 0;
    const char* const data = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        std::size_t end = n, next = n;
        // The slot is read as a C text: an embedded zero byte ends the line.
        std::size_t zero = n;
        bool ascii = true;
        while (i < n) {
            // Dump lines are plain ASCII: skip eight bytes at a time while nothing needs a look.
            while (i + 8 <= n && !needsALook(data + i)) i += 8;
            if (i >= n) break;
            const unsigned char c = static_cast<unsigned char>(data[i]);
            if (c == '\n') {
                end = i, next = i + 1;
                break;
            }
            if (c == '\r') {
                end = i, next = (i + 1 < n && data[i + 1] == '\n') ? i + 2 : i + 1;
                break;
            }
            if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(data[i + 1]) == 0x85) {
                end = i, next = i + 2;
                break;
            }
            if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(data[i + 2]) == 0xA8 ||
                 static_cast<unsigned char>(data[i + 2]) == 0xA9)) {
                end = i, next = i + 3;
                break;
            }
            if (c >= 0x80) {
                // Such a line ends the input, wherever it ends itself.
                ascii = false;
                break;
            }
            if (c == 0 && zero == n) zero = i;
            ++i;
        }
        // A line outside ASCII or longer than a slot ends the input before it, silently.
        if (!ascii || end - start > kParserMaxLineLength) break;
        const std::size_t textEnd = zero < end ? zero : end;
        if (!storeLine(std::string_view(data + start, textEnd - start), count)) break;
        i = next;
    }
    return count;
}

}  // namespace

std::optional<ParserInfo> parseVersion(const std::string& versionLine, Error* error) {
    std::lock_guard lock(g_parserMutex);
    g_state.info.emplace();
    std::string copy = versionLine;  // parse_v cuts its input into words in place
    double fwVersion = 0;
    std::uint16_t protocolLength = 0;
    const char* failure = parse_v(&callbacks(), copy.data(), &fwVersion, &protocolLength);
    if (failure) {
        TRLogError("Error: %s\n", failure);
        setError(error, parserError(failure));
        g_state.info.reset();
        g_state.events.reset();
        return std::nullopt;
    }
    g_state.info->protocol_length = protocolLength;
    return *g_state.info;  // a copy: later calls never touch the caller's result
}

namespace {

// One parse under the lock the caller holds; nullptr or the core's error text.
const char* runParse(const std::string& dumpText) {
    TRLogInfo("Tavon-Relik(tm) Protocol Parser:\n");
    TRLogInfo("%s\n", parser_revision_banner);
    TRLogInfo("Starting to parse...");
    std::uint16_t lineCount = splitLines(dumpText);
    if (!g_state.sink) {
        g_state.events.emplace();
        // A dump line holds 32 bytes, mostly two-byte pulse records: room for the usual case.
        g_state.events->reserve(std::size_t(lineCount) * 16);
    }
    g_state.info.emplace();
    // Time stamps carry the computer's zone at each instant; pick up a changed zone.
    tzset();
    const char* failure = parse_dump(&callbacks(), lineCount);
    if (failure) {
        TRLogError("Error: %s\n", failure);
    }
    return failure;
}

}  // namespace

std::optional<std::vector<EventRecord>> parseProtocol(const std::string& dumpText, Error* error,
                                                      ParserInfo* infoOut) {
    std::lock_guard lock(g_parserMutex);
    const char* failure = runParse(dumpText);
    std::optional<std::vector<EventRecord>> result;
    if (failure)
        setError(error, parserError(failure));
    else
        result = std::move(*g_state.events);
    g_state.events.reset();
    if (infoOut) *infoOut = *g_state.info;
    return result;
}

bool parseProtocolInto(const std::string& dumpText, const RecordSink& sink, Error* error) {
    std::lock_guard lock(g_parserMutex);
    g_state.events.reset();
    g_state.pending.reset();
    g_state.sink = &sink;
    struct Detach {
        ~Detach() {
            g_state.sink = nullptr;
            g_state.pending.reset();
        }
    } detach;
    const char* failure = runParse(dumpText);
    flushPending();
    if (failure) setError(error, parserError(failure));
    return !failure;
}
