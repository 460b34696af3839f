// Golden check: every result the parser and the events walk give for the samples, the fuzz seeds
// and a set of generated dumps, hashed field by field (doubles and floats by their bits). The
// hashes were taken from the code as it stood before any speed work; a change to any record,
// event, device entry or error text fails here.
//
// To see the hashes of the running code: TR_GOLDEN_PRINT=1 model_golden_test

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DumpBuilder.h"
#include "FuzzInputs.h"
#include "TRProtocol.h"
#include "TRProtocolParser.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;

// FNV-1a, 64 bits: stable across runs and builds.
class Hash {
public:
    // Each byte is XORed into the running value and then multiplied by the 64-bit FNV prime, so
    // the same bytes in a different order give a different hash.
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            value_ ^= p[i];
            value_ *= 0x100000001b3ull;
        }
    }
    // Hashes the raw bytes of the object, so the result also depends on sizeof(T) and on the
    // host's byte order.
    template <typename T>
    void add(const T& v) {
        // Anything that is not trivially copyable, such as a std::string, fails to compile here
        // instead of having its internal pointer hashed.
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(&v, sizeof v);
    }
    // The length goes in before the characters, so "ab" followed by "c" and "a" followed by "bc"
    // give different hashes.
    void add(const std::string& s) {
        add(std::uint64_t(s.size()));
        bytes(s.data(), s.size());
    }
    // A presence flag comes first, so an absent string and an empty string hash differently.
    void add(const std::optional<std::string>& s) {
        add(s.has_value());
        if (s) add(*s);
    }
    // An empty optional adds only one false bool; a present one adds true and then the value's
    // bytes.
    template <typename T>
    void add(const std::optional<T>& v) {
        add(v.has_value());
        if (v) add(*v);
    }
    std::uint64_t value() const { return value_; }

private:
    // The 64-bit FNV-1a offset basis, the starting value of every hash.
    std::uint64_t value_ = 0xcbf29ce484222325ull;
};

// The braced list of pointers needs all ten text fields to have one type. They are hashed in a
// fixed order, followed by the two counts; reordering the list changes every golden hash.
void addInfo(Hash& h, const ParserInfo& i) {
    for (const auto* s : {&i.sw_version, &i.fw_version, &i.fw_tube, &i.type, &i.features,
                          &i.serial_number, &i.date, &i.time, &i.hw_info, &i.statc})
        h.add(*s);
    h.add(i.valid_bytes);
    h.add(i.protocol_length);
}

// The variant's index goes in first, so two alternatives with equal payloads still differ.
// Alternatives that are not named in the if-chain add only that index.
void addRecord(Hash& h, const EventRecord& record) {
    h.add(std::uint64_t(record.index()));
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, record::NewTime>) {
                // The six date parts go in one by one in this order, and the braced list needs
                // them all to have one type.
                for (auto v : {r.year, r.month, r.day, r.hour, r.minute, r.second}) h.add(v);
                h.add(r.offset);
                // The time zone is first turned into a std::string, so its length and characters
                // are hashed rather than anything about where it is stored.
                h.add(std::string(r.timezone));
            } else if constexpr (std::is_same_v<R, record::NewInterval> ||
                                 std::is_same_v<R, record::TruncatedInterval>) {
                h.add(r.seconds);
            } else if constexpr (std::is_same_v<R, record::NewCds>) {
                h.add(r.cds);
            } else if constexpr (std::is_same_v<R, record::Pulses>) {
                h.add(r.pulses);
                h.add(r.interval);
                h.add(r.doseRate);  // by its bits: NaN included
            }
        },
        record);
}

// Start and end dates are hashed as raw tick counts, so the hash depends on the clock's tick unit
// as well as on the instant.
void addEvent(Hash& h, const TRProtocolEvent& e) {
    // Widening to int64 makes each date add eight bytes, whatever the clock's rep type is.
    h.add(std::int64_t(e.startDate().time_since_epoch().count()));
    h.add(std::int64_t(e.endDate().time_since_epoch().count()));
    h.add(e.pulses());
    h.add(e.pulseRate());
    h.add(e.doseRate());
    h.add(e.duration());
    h.add(e.cds());
    const auto& f = e.flags();
    // The seven flags go in as single bools in this fixed order.
    for (bool b : {f.incompleteInterval, f.newInterval, f.dateChanged, f.overflow, f.doseAlarm,
                   f.doseRateAlarm, f.cdsChanged})
        h.add(b);
}

// Domain, code widened to 64 bits, then the message text; a change to any error's wording changes
// the hash.
void addError(Hash& h, const Error& error) {
    h.add(std::string(error.domain()));
    h.add(std::int64_t(error.code()));
    h.add(error.localizedDescription());
}

// Everything the parser and the walk make of one dump text.
// `summary` tells a reader of the printed table what the input gave.
std::uint64_t hashOfDump(const std::string& text, std::string* summary = nullptr) {
    // Adds the parse outcome, then the info, then either the error or the record count and each
    // record. It then adds the events from two separate walks, so a change to the parser or to
    // either walk shows in one number.
    Hash h;
    Error error;
    ParserInfo info;
    auto records = parseProtocol(text, &error, &info);
    h.add(records.has_value());
    // The info is hashed even when parsing fails, so fields filled before the failure still count.
    addInfo(h, info);
    if (!records) {
        addError(h, error);
        // The summary only labels the printed table and never enters the hash.
        if (summary) *summary = error.localizedDescription();
        return h.value();
    }
    if (summary) *summary = std::to_string(records->size()) + " records";
    h.add(std::uint64_t(records->size()));
    for (const auto& r : *records) addRecord(h, r);

    // The walk over the records it was given, and the whole way from a protocol object.
    auto walker = TRProtocol::initWithDeviceInfo(nullptr, {}, {}, {}, {}, Date{});
    // This walker carries no device data and walks exactly the records parsed above. Here only the
    // events are hashed, not their count.
    const TRProtocolEventList walked = walker->eventsFromRecords(*records);
    for (const auto& e : *walked) addEvent(h, e);
    // The text is parsed a second time, this time through the protocol object. If no object comes
    // back, this part adds nothing to the hash.
    if (auto protocol = TRProtocol::initWithDeviceDump(text)) {
        Error walkError;
        auto events = protocol->protocolEventsError(&walkError);
        h.add(bool(events));
        if (events) {
            h.add(std::uint64_t(events->size()));
            for (const auto& e : *events) addEvent(h, e);
        } else {
            addError(h, walkError);
        }
    }
    return h.value();
}

// Adds the outcome flag, then either the version info or the wrapped error.
std::uint64_t hashOfVersionLine(const std::string& line) {
    Hash h;
    Error error;
    auto info = parseVersion(line, &error);
    h.add(info.has_value());
    if (info)
        addInfo(h, *info);
    else
        addError(h, error);
    return h.value();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again. For example, turning "\r\n" into " \t\r\n\t " does not loop forever.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Line ends, padding, stray bytes and odd lengths around a real dump: what the line splitter
// and the hex decoding must keep treating the same way.
std::vector<std::pair<std::string, std::string>> variantsOf(const std::string& name,
                                                            const std::string& text) {
    std::vector<std::pair<std::string, std::string>> v;
    // Each variant swaps every CRLF for another line end; NEL, LS and PS are the UTF-8 forms of
    // U+0085, U+2028 and U+2029.
    v.emplace_back(name + " LF", replaceAll(text, "\r\n", "\n"));
    v.emplace_back(name + " CR", replaceAll(text, "\r\n", "\r"));
    v.emplace_back(name + " NEL", replaceAll(text, "\r\n", "\xC2\x85"));
    v.emplace_back(name + " LS", replaceAll(text, "\r\n", "\xE2\x80\xA8"));
    v.emplace_back(name + " PS+final", replaceAll(text, "\r\n", "\xE2\x80\xA9") + "\n");
    // Blanks and tabs are added on both sides of each line end, which tests the trimming.
    v.emplace_back(name + " padded", replaceAll(text, "\r\n", " \t\r\n\t "));
    // Every upper-case A to F in the whole text becomes lower case, markers and text fields
    // included, not only the hex digits.
    v.emplace_back(name + " lower", [&] {
        std::string t = text;
        for (char& c : t)
            if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
        return t;
    }());
    // Changes placed in the middle and near the end of the protocol lines.
    for (std::size_t fraction : {2u, 4u, 8u}) {
        // For fraction 2 this is the middle of the text, and for 8 it is seven eighths in. For
        // example, a size of 8000 with fraction 4 gives 6000; rfind then finds the CRLF at or
        // before that point.
        const std::size_t at = text.size() - text.size() / fraction;
        const std::size_t line = text.rfind("\r\n", at);
        // The position is skipped when there is no CRLF before it or when that CRLF lies within
        // ten characters of the end. Otherwise p is the 21st character of the line that follows.
        if (line == std::string::npos || line + 10 >= text.size()) continue;
        const std::size_t p = line + 2 + 20;
        const std::string tag = name + " @" + std::to_string(fraction);
        // Each bad character replaces one byte. The two-byte UTF-8 one lengthens the line by one
        // byte, and its tag uses the first byte's value, 195.
        for (const char* bad : {"g", "G", " ", "\t", "-", "x", "\x7f", "\x80", "\xC3\xA4"}) {
            std::string t = text;
            t.replace(p, 1, bad);
            v.emplace_back(tag + " char " + std::to_string(unsigned(bad[0]) & 0xFF), t);
        }
        std::string nul = text;
        // std::string keeps its length, so the NUL stays inside the text instead of ending it.
        nul[p] = '\0';
        v.emplace_back(tag + " NUL", nul);
        v.emplace_back(tag + " cut", text.substr(0, p));
        v.emplace_back(tag + " long", text.substr(0, p) + std::string(130, 'A') + text.substr(p));
        // The whole line is replaced by 122 or 121 zeros. These are the lengths at which, as
        // parser_test shows, a line is stored but ends the input, or still fits.
        v.emplace_back(tag + " 122", text.substr(0, line + 2) + std::string(122, '0') +
                                         text.substr(text.find("\r\n", p)));
        v.emplace_back(tag + " 121", text.substr(0, line + 2) + std::string(121, '0') +
                                         text.substr(text.find("\r\n", p)));
        // One character is added or removed, which gives the line an odd number of hex digits.
        v.emplace_back(tag + " extra", text.substr(0, p) + "0" + text.substr(p));
        v.emplace_back(tag + " gone", text.substr(0, p) + text.substr(p + 1));
    }
    return v;
}

// Pseudo-random record streams for every firmware of the structured fuzz path, from a fixed
// seed: time stamps (some impossible), intervals, cut-short intervals, alarms, set changes,
// diagnostic blocks and pulse counts over the whole range of the calibration curves.
std::vector<std::pair<std::string, std::string>> generatedDumps() {
    std::vector<std::pair<std::string, std::string>> dumps;
    // A fixed seed keeps the generated list the same on every run, which the golden table relies
    // on.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&](std::uint32_t bound) {
        // A 64-bit linear congruential step. Each result takes the bits from 33 up, modulo bound.
        // Every call moves the state, so adding, removing or reordering any next() call changes
        // all later dumps and their hashes.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return std::uint32_t((state >> 33) % bound);
    };
    // Sixteen firmware indices times four lengths give 64 generated dumps.
    for (std::uint8_t firmware = 0; firmware < 16; ++firmware) {
        // Indices into the structured path's firmware list: 0..4 write the one-byte codes
        // (1.99 to 5.99), 5..12 five-byte time stamps (6.00 to 7.00), from 10 on diagnostic
        // blocks, from 13 six-byte stamps and interval code 13 (code 0 is no interval there),
        // 15 calibration-set changes.
        const bool old = firmware <= 4;
        for (std::size_t length : {40u, 700u, 5000u, 20000u}) {
            trtest::Records r;
            if (old)
                r.oldInterval(std::uint8_t(0xF0 + next(5))).oldTime(1999, 3, 17, 12, 0);
            else
                r.interval(std::uint8_t(1 + next(12))).time6(2021, 3, 17, 12, 0, 0);
            // Firmwares 5 to 12 restart with interval 3 and a five-byte stamp on a leap day. The
            // interval drawn just above has still used up its random number.
            if (!old && firmware < 13) r = trtest::Records().interval(3).time5(2004, 2, 29, 23, 59);
            // Records are added until the size reaches at least the target length, so the last
            // record may go past it.
            while (r.size() < length) {
                // Out of every 1000 draws, about 800 are pulse counts and 30 each are interval
                // changes and cut-short intervals. About 40 each are time stamps and alarms, 20
                // each are set changes and diagnostic blocks, and the rest are raw pulse bytes.
                const std::uint32_t kind = next(1000);
                if (kind < 800) {
                    const std::uint64_t m = next(2048);
                    // The count is below 2048 and is shifted left by 0 to 3 bits four times in
                    // five, otherwise by up to 29 bits. The largest value, 2047 shifted by 29,
                    // still fits in 64 bits.
                    r.pulses(m << (next(100) < 80 ? next(4) : next(30)));
                } else if (kind < 830) {
                    if (old)
                        r.oldInterval(std::uint8_t(0xF0 + next(5)));
                    else
                        r.interval(std::uint8_t(firmware < 13 ? next(13) : 1 + next(13)));
                } else if (kind < 860) {
                    if (old)
                        r.oldTruncated(std::uint16_t(next(3)));
                    else
                        r.truncated(std::uint16_t(next(4)));
                } else if (kind < 900) {
                    // Now and then an impossible date or time.
                    const int y = 1990 + int(next(50)), mo = int(next(14)), d = int(next(33));
                    const int hh = int(next(25)), mm = int(next(61)), ss = int(next(61));
                    if (old)
                        r.oldTime(y, mo, d, hh, mm);
                    else if (firmware < 13)
                        r.time5(y, mo, d, hh, mm);
                    else
                        r.time6(y, mo, d, hh, mm, ss);
                } else if (kind < 940) {
                    if (old)
                        r.raw({0xFC});
                    else
                        r.alarms(std::uint8_t(1 + next(7)));
                } else if (kind < 960) {
                    // Only firmware 15 draws a code here; the others add nothing and use no random
                    // number.
                    if (firmware == 15) r.cdsCode(std::uint8_t(0xEA + next(2)));
                } else if (kind < 980) {
                    if (firmware >= 10) r.diagnostic(std::uint8_t(1 + next(6)));
                } else if (kind < 999 || length != 700) {
                    r.pulseBytes(std::uint8_t(next(0xF0)), std::uint8_t(next(256)));
                } else {
                    r.raw({std::uint8_t(next(256))});  // anything, the decoder's errors
                }
            }
            // The layout is firmware index, one random byte, then the record bytes. It is the same
            // input the structured fuzz seeds pass on after their marker byte.
            std::vector<std::uint8_t> input(r.size() + 2);
            input[0] = firmware;
            input[1] = std::uint8_t(next(256));
            std::copy(r.bytes().begin(), r.bytes().end(), input.begin() + 2);
            dumps.emplace_back(
                "generated fw#" + std::to_string(firmware) + " " + std::to_string(length),
                trfuzz::wellFormedDump(input.data(), input.size()));
        }
    }
    return dumps;
}

// One expected entry: the input's name and the hash of everything made from it.
struct Golden {
    const char* name;
    std::uint64_t hash;
};

// clang-format off
const Golden kGolden[] = {
#include "parser_golden_hashes.inc"
};
// clang-format on

}  // namespace

TEST(Golden, EveryResultOfEveryInputIsUnchanged) {
    // Names and hashes are kept in the order the inputs are run, and they are compared to the
    // table by position.
    std::vector<std::pair<std::string, std::uint64_t>> got;
    std::vector<std::string> summaries;
    auto dump = [&](const std::string& name, const std::string& text) {
        // Resizing to the new index also pads with empty strings for the version-line entries,
        // which are added without a summary. This keeps summaries[i] lined up with got[i].
        summaries.resize(got.size() + 1);
        got.emplace_back(name, hashOfDump(text, &summaries.back()));
    };
    for (const auto& path : trtest::sampleFiles()) {
        const std::string name = "sample " + path.filename().string();
        const std::string text = trtest::readFile(path);
        dump(name, text);
        // Only these two samples also get the line-end, padding and damage variants.
        if (path.filename() == "fw6.84-calibration.dat" ||
            path.filename() == "fw5.30-memory-image.dat")
            for (const auto& [variant, t] : variantsOf(name, text)) dump(variant, t);
    }
    std::vector<fs::path> seeds;
    for (const auto& entry : fs::directory_iterator(TR_FUZZ_SEEDS_DIR))
        seeds.push_back(entry.path());
    // directory_iterator gives no fixed order, so the seeds are sorted to keep the positional
    // match stable.
    std::sort(seeds.begin(), seeds.end());
    for (const auto& path : seeds) {
        const std::string name = "seed " + path.filename().string();
        const std::string text = trtest::readFile(path);
        const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
        // Structured seeds start with the marker byte. The rest is turned into a dump, and these
        // seeds get no version-line hashes.
        if (text.size() >= 3 && data[0] == trfuzz::kStructuredMarker) {
            dump(name, trfuzz::wellFormedDump(data + 1, text.size() - 1));
            continue;
        }
        dump(name, text);
        got.emplace_back(name + " version line",
                         hashOfVersionLine(text.substr(0, text.find_first_of("\r\n"))));
        got.emplace_back(name + " version whole", hashOfVersionLine(text));
    }
    for (const auto& [name, text] : generatedDumps()) dump(name, text);

    // Each line is printed in the format the hash table file uses, with the summary as a trailing
    // comment.
    if (std::getenv("TR_GOLDEN_PRINT")) {
        for (std::size_t i = 0; i < got.size(); ++i)
            std::printf("{\"%s\", 0x%016" PRIx64 "ull},  // %s\n", got[i].first.c_str(),
                        got[i].second, summaries[i].c_str());
    }
    // Stops here when the counts differ, so the loop below never reads past the end of kGolden.
    ASSERT_EQ(got.size(), std::size(kGolden));
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Names are checked too, so a renamed or reordered input fails even when the hashes happen
        // to match.
        EXPECT_EQ(got[i].first, kGolden[i].name);
        EXPECT_EQ(got[i].second, kGolden[i].hash) << got[i].first;
    }
}
