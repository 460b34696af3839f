/*
 * Emulates a dosimeter behind a USB serial converter by answering the driver's calls (list, open,
 * configure, write, read) from a text dump of a real device's replies, so the device link can run
 * without hardware. Each driver call goes through call(), which counts it, applies any scripted
 * failure from faults_, then builds a Session at the runtime clock's present and runs the call's
 * body under mutex_. The Session first brings the device up to that moment: readings due, noise,
 * scripted unplugs, and bytes reaching the host. Bytes the host writes reach Session::receive,
 * which interprets the commands and queues replies as Segments that arrive at the device's baud
 * rate for read() to drain. A shared Alive block lets delayed main-queue work reach the emulator
 * only while it exists.
 */
#include "EmulatedDosimeter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include "Log.h"

namespace platform::d2xx {

namespace {

// The device is listed and opened only after setVIDPID has selected exactly this vendor and
// product pair.
constexpr DWORD kVendor = 0x0403;
constexpr DWORD kProduct = 0xD678;
// The "b" reply always starts with this line; fromDumpText removes it from the stored block so
// that it is not sent twice.
constexpr const char* kProtocolHeader = "TAVON-RELIK Protokoll";
// As a command, this byte drops every byte still on the wire and stops any streaming.
constexpr char kEsc = 0x1B;
// Streamed readings come once per period; after "R" or "D" the first one comes a full period
// later.
constexpr auto kReadingPeriod = std::chrono::seconds(1);
// Noise stops piling up once this many unread bytes wait at the host, which bounds memory when
// nobody reads.
constexpr std::size_t kNoiseCapacity = 64 * 1024;
// Noise cycles through these characters; sizeof minus one leaves out the terminating zero.
constexpr char kNoise[] = "~#?%";

// Guards only the listener. notifyUnplug copies the listener under it and calls the copy after
// releasing it.
std::mutex listenerMutex;
std::function<void()> unplugListener;

// Handles are tokens, never addresses, so that a handle of a closed device can never name a
// device opened later at the same place.
std::atomic<std::uintptr_t> nextHandle{0x7E5700};

// A string of blanks only yields an empty string.
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Lines end in CR LF, CR or LF; the text after the last line end is a line too.
std::vector<std::string> splitLines(const std::string& text) {
    // Example: "a\r\nb\n\nc" gives "a", "b", "", "c". A final line end adds no empty line, but
    // blank lines in between are kept.
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            // A CR directly followed by LF is one line end, not two.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// False when the range runs past the end of the string; a count of zero is true.
bool isDigits(const std::string& s, std::size_t from, std::size_t count) {
    if (from + count > s.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The caller must have checked both characters are digits; "07" gives 7.
int twoDigits(const std::string& s, std::size_t at) {
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// year_month_day::ok rejects impossible dates such as 30.02.24. Hours, minutes and seconds are
// checked only against their upper bounds, because callers build them from digits and they are
// never negative.
std::optional<std::chrono::local_seconds> makeClock(int fullYear, int month, int day, int hour,
                                                    int minute, int second) {
    using namespace std::chrono;
    const year_month_day date{year{fullYear}, std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return local_days{date} + hours{hour} + minutes{minute} + seconds{second};
}

// Where the version line's clock words stand: "dd.MM.yy" (or "dd.MM.yyyy") then "HH:mm:ss" as
// its last two words.
struct ClockWords {
    std::size_t date = 0;
    std::size_t dateLength = 0;
    std::size_t time = 0;
};

// Collects the start of every word and checks the last two. Example: "... 05.03.24 14:07:09" gives
// a date word of length 8 and a time word of length 8. A line with fewer than two words, or with
// other shapes, gives nothing.
std::optional<ClockWords> findClockWords(const std::string& line) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const bool blank = line[i] == ' ' || line[i] == '\t';
        const bool prevBlank = i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t';
        if (!blank && prevBlank) starts.push_back(i);
    }
    if (starts.size() < 2) return std::nullopt;
    const std::size_t d = starts[starts.size() - 2];
    const std::size_t t = starts.back();
    const auto wordLength = [&](std::size_t at) {
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        return end - at;
    };
    const auto shaped = [&](std::size_t at, char sep, std::size_t lastField) {
        return isDigits(line, at, 2) && line[at + 2] == sep && isDigits(line, at + 3, 2) &&
               line[at + 5] == sep && isDigits(line, at + 6, lastField);
    };
    // The last date field has dateLength - 6 digits: 2 for "yy", 4 for "yyyy".
    const std::size_t dateLength = wordLength(d);
    if ((dateLength != 8 && dateLength != 10) || !shaped(d, '.', dateLength - 6) ||
        wordLength(t) != 8 || !shaped(t, ':', 2))
        return std::nullopt;
    return ClockWords{d, dateLength, t};
}

std::optional<std::chrono::local_seconds> clockFromWords(const std::string& line,
                                                         const ClockWords& w) {
    // The year field starts at offset 6, the month at 3 and the day at 0. Two-digit years are
    // taken as 20yy, so "05.03.24" becomes 5 March 2024.
    const int year = std::stoi(line.substr(w.date + 6, w.dateLength - 6));
    return makeClock(w.dateLength == 8 ? 2000 + year : year, twoDigits(line, w.date + 3),
                     twoDigits(line, w.date), twoDigits(line, w.time), twoDigits(line, w.time + 3),
                     twoDigits(line, w.time + 6));
}

// Writes the date with the dump word's width, so the version line keeps its length. Example: 5
// March 2024 at length 8 gives "05.03.24" (year % 100, two digits); at length 10 it gives
// "05.03.2024".
std::string formatDate(std::chrono::local_seconds clock, std::size_t length) {
    using namespace std::chrono;
    const year_month_day date{floor<days>(clock)};
    const int year = static_cast<int>(date.year());
    char text[16];
    std::snprintf(text, sizeof text, "%02u.%02u.%0*d", static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(date.month()), length == 8 ? 2 : 4,
                  length == 8 ? year % 100 : year);
    return text;
}

std::string formatTime(std::chrono::local_seconds clock) {
    using namespace std::chrono;
    // The time of day is what is left after subtracting the start of the day.
    const hh_mm_ss<seconds> time{clock - floor<days>(clock)};
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// Fixed notation with a decimal comma, independent of the process locale.
std::string decimalComma(double value, int decimals) {
    // std::to_chars ignores the locale, so the only decimal point to replace is the one it writes.
    // Example: 0.5 with 2 decimals gives "0,50".
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    std::string s(text, result.ptr);
    std::replace(s.begin(), s.end(), '.', ',');
    return s;
}

// Values are held in microsievert; for the "rem" unit they are multiplied by 100. Example: 15 with
// "Sv" gives "15,00 uSv\r\n"; 15 with "rem" is 1500, at least 1000, so it gives "1,500 mrem\r\n".
std::string readingLine(double microSievert, const std::string& unit) {
    const double value = unit == "rem" ? microSievert * 100.0 : microSievert;
    if (value < 1000.0) return decimalComma(value, 2) + " u" + unit + "\r\n";
    return decimalComma(value / 1000.0, 3) + " m" + unit + "\r\n";
}

// Every line, the last one included, ends in CR LF; no lines give an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

std::size_t callIndex(Call call) {
    return static_cast<std::size_t>(call);
}
// The calls array is sized on the rule that GetQueueStatus is the highest Call value.
constexpr std::size_t kCallCount = static_cast<std::size_t>(Call::GetQueueStatus) + 1;

}  // namespace

// The version line plus each block's lines as they stood in the dump, keyed by the marker that
// opened it.
struct EmulatedDosimeter::Dump {
    std::string versionLine;
    std::map<char, std::vector<std::string>> blocks;  // 'h', 's', 'c', 'b' (without its header)
};

namespace {

// Bytes on their way to the host: the i-th byte (from 0) arrives at start + (i + 1) character
// times of the device's baud rate.
struct Segment {
    TimePoint start;
    std::uint32_t baud;
    std::string bytes;
    std::size_t delivered = 0;

    // One character is 10 bits, so chars = elapsed ns * baud / 10^10, counted in 128 bits so that
    // the product cannot overflow. Example: at 9600 baud, 5 ms gives 5e6 * 9600 / 1e10 = 4.8, so 4
    // bytes. The result never exceeds the segment's size.
    std::size_t arrivedBy(TimePoint now) const {
        if (now <= start) return 0;
        const auto elapsed = static_cast<unsigned __int128>((now - start).count());
        const auto chars = elapsed * baud / 10'000'000'000ULL;
        return static_cast<std::size_t>(std::min<unsigned __int128>(chars, bytes.size()));
    }
    // Rounds up, so the last byte has surely arrived by end(). Example: 10 bytes at 9600 baud
    // gives 1e11 / 9600 = 10416666.7, so 10416667 ns.
    TimePoint end() const {
        const auto ns =
            (static_cast<unsigned __int128>(bytes.size()) * 10'000'000'000ULL + baud - 1) / baud;
        return start + Duration(static_cast<Duration::rep>(ns));
    }
};

}  // namespace

// All mutable device state. The methods here read and change it only while holding mutex_, either
// inside a Session or in a test hook.
struct EmulatedDosimeter::State {
    bool started = false;
    DWORD vid = kVendor;
    DWORD pid = 0x6001;  // the driver's own default, which does not list our converter
    // Counts createDeviceInfoList calls, so that the first faults_.emptyListCalls of them can
    // report no device.
    int listCalls = 0;
    // Per-call counters; call() matches them against each scripted failure's nth and times.
    std::array<int, kCallCount> calls{};

    bool unplugged = false;
    // Set by pullPlug and consumed once, after the lock, by call(), catchUp() or unplug(), so each
    // unplug is announced once.
    bool unplugNoticePending = false;
    std::optional<TimePoint> unplugDue;
    // call() hands this to the main queue, so a due unplug is noticed even when no driver call
    // comes.
    std::optional<TimePoint> lookAt;  // a look to schedule on the main queue
    FT_HANDLE handle = nullptr;

    // Stays 0 until setBaudRate, and 0 never matches the device, so nothing is heard before the
    // host sets a rate.
    std::uint32_t hostBaud = 0;
    UCHAR wordLength = FT_BITS_8;
    UCHAR stopBits = FT_STOP_BITS_1;
    UCHAR parity = FT_PARITY_NONE;

    std::string rx;  // arrived at the host, not yet read
    // Segments queue in order; wireEnd is when the last one finishes, and new bytes start no
    // earlier than that.
    std::deque<Segment> wire;
    TimePoint wireEnd{};

    bool pcMode = false;
    bool silent = false;
    bool noise = false;
    TimePoint noiseClock{};  // noise is accounted up to here
    std::size_t noiseSent = 0;
    // 'R' or 'D' while the device streams readings, empty otherwise.
    std::optional<char> online;
    // A device found streaming at the first call ignores "X" until "P" stops it.
    bool streamingFromStart = false;
    TimePoint nextReading{};
    // Each index cycles through its list of readings independently.
    std::size_t rateIndex = 0;
    std::size_t doseIndex = 0;

    // True between a "t" in PC mode and the byte that ends the clock text.
    bool clockText = false;
    std::string clockDigits;
    std::optional<std::chrono::local_seconds> clockSetTo;
    // With clockSetTo, the device clock runs on from this moment in whole seconds.
    TimePoint clockSetAt{};

    // Recorded for tests: every byte written, heard or not, and the commands the device heard.
    std::size_t bytesWritten = 0;
    std::string written;
    std::vector<std::string> commands;
    std::map<char, int> arrivals;
    OnlineReadings readings;
};

// --- Construction ---------------------------------------------------------------------------

struct EmulatedDosimeter::Alive {
    // Shared with delayed main-queue tasks. The emulator pointer is cleared under this mutex when
    // the emulator is destroyed.
    std::mutex mutex;
    EmulatedDosimeter* emulator = nullptr;
};

EmulatedDosimeter::EmulatedDosimeter(std::unique_ptr<Dump> dump)
    : dump_(std::move(dump)), state_(std::make_unique<State>()), alive_(std::make_shared<Alive>()) {
    alive_->emulator = this;
}

// A delayed task either finishes its catchUp before destruction continues or finds the pointer
// null afterwards.
EmulatedDosimeter::~EmulatedDosimeter() {
    std::lock_guard lock(alive_->mutex);
    alive_->emulator = nullptr;
}

// Returns nullptr when no usable version line follows a "v" marker; otherwise the blocks after
// that version line are read.
std::unique_ptr<EmulatedDosimeter> EmulatedDosimeter::fromDumpText(const std::string& text) {
    const auto lines = splitLines(text);
    auto dump = std::make_unique<Dump>();

    // The version line follows the first "v" marker; a "Standard" line there means the real
    // version block comes later.
    std::size_t cursor = 0;
    bool found = false;
    while (cursor < lines.size()) {
        if (trim(lines[cursor]) != "v") {
            ++cursor;
            continue;
        }
        // A "v" on the last line ends the search with no version line.
        if (cursor + 1 >= lines.size()) break;
        if (trim(lines[cursor + 1]) == "Standard") {
            cursor += 2;
            continue;
        }
        dump->versionLine = trim(lines[cursor + 1]);
        cursor += 2;
        found = true;
        break;
    }
    if (!found) return nullptr;

    // A marker is a line holding only one of these letters, blanks aside.
    const auto isMarker = [](const std::string& line) {
        const auto t = trim(line);
        return t == "h" || t == "s" || t == "c" || t == "b" || t == "v";
    };
    std::optional<char> current;
    for (; cursor < lines.size(); ++cursor) {
        const auto& line = lines[cursor];
        // A protocol line is never a single letter, so the protocol block runs to the end.
        if (current != 'b' && isMarker(line)) {
            const char marker = trim(line)[0];
            // A "v" or a marker already seen closes the current block, and lines are dropped until
            // a new marker, so the first block of each letter wins.
            current = (marker == 'v' || dump->blocks.count(marker)) ? std::nullopt
                                                                    : std::optional<char>(marker);
            // Creates the block even if it stays empty, so a later repeat of the marker is
            // recognised.
            if (current) dump->blocks[*current];
            continue;
        }
        if (current) dump->blocks[*current].push_back(line);
    }
    // Trailing blank lines would otherwise be sent as empty CR LF lines at the end of a reply.
    for (auto& [marker, block] : dump->blocks) {
        while (!block.empty() && trim(block.back()).empty()) block.pop_back();
        if (marker == 'b' && !block.empty() && trim(block.front()) == kProtocolHeader)
            block.erase(block.begin());
    }
    return std::unique_ptr<EmulatedDosimeter>(new EmulatedDosimeter(std::move(dump)));
}

std::unique_ptr<EmulatedDosimeter> EmulatedDosimeter::fromFile(const std::string& path,
                                                               Error* error) {
    // Binary mode keeps every CR, so that splitLines sees the dump's own line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        setError(error, Error("TREmulatedDosimeter", 1, "Cannot read dump file " + path));
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Error code 1 means the file could not be read, 2 that no version line was found.
    auto device = fromDumpText(text.str());
    if (!device) setError(error, Error("TREmulatedDosimeter", 2, "No version line in " + path));
    return device;
}

EmulatedDosimeter* EmulatedDosimeter::active() {
    // Null when backend() is not an EmulatedDosimeter; the pointer form of dynamic_cast does not
    // throw.
    return dynamic_cast<EmulatedDosimeter*>(&backend());
}

// Replaces any earlier listener; an empty function turns notification off.
void setUnplugListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex);
    unplugListener = std::move(listener);
}

// --- The device's side ----------------------------------------------------------------------

// The device at one moment of one locked call: the dialogue and the wire.
class EmulatedDosimeter::Session {
public:
    // Lives only inside one locked section, with its time fixed at now_, so every step of one call
    // sees the same moment.
    Session(EmulatorFaults& faults, State& s, const Dump& dump, TimePoint now)
        : faults_(faults), s_(s), dump_(dump), now_(now) {}

    // Brings the wire, the readings and the scripted unplug up to the present.
    void advance() {
        // The first call, not construction, starts the device's timeline, including any streaming
        // and noise present at start.
        if (!s_.started) {
            s_.started = true;
            s_.wireEnd = now_;
            if (faults_.streamingAtStart) {
                s_.online = faults_.streamingAtStart;
                s_.streamingFromStart = true;
                s_.nextReading = now_;
            }
            if (faults_.noiseAtHostBaud && !faults_.noiseFromCommand) startNoise();
        }
        addNoise();
        // Both the fixed-time unplug and the one scheduled after a command take effect as soon as
        // their time has passed.
        if (faults_.unplugAt && now_ >= *faults_.unplugAt) pullPlug();
        if (s_.unplugDue && now_ >= *s_.unplugDue) pullPlug();
        // Catches up on every reading that fell due, each stamped at its own due time. Example:
        // 3.5 s after "R", readings at 1 s, 2 s and 3 s are emitted, and the next falls due at 4
        // s.
        while (s_.online && !s_.silent && !s_.unplugged && s_.nextReading <= now_) {
            emit(nextReading(), s_.nextReading);
            s_.nextReading += kReadingPeriod;
        }
        // Delivery comes last, so bytes emitted above that have already arrived reach rx in this
        // same call.
        deliver();
    }

    // Idempotent. Bytes still in flight are lost and streaming stops; the notice flag is set only
    // on the first pull.
    void pullPlug() {
        if (s_.unplugged) return;
        s_.unplugged = true;
        s_.unplugNoticePending = true;
        s_.wire.clear();
        s_.online.reset();
    }

    // The device speaks 7 data bits, even parity and one stop bit at faults_.deviceBaudRate. Under
    // any other host setting, bytes in both directions are lost.
    bool lineMatches() const {
        return s_.hostBaud == faults_.deviceBaudRate && s_.wordLength == FT_BITS_7 &&
               s_.parity == FT_PARITY_EVEN && s_.stopBits == FT_STOP_BITS_1;
    }

    // Every byte counts toward bytesWritten and written; only bytes on a matching line reach the
    // dialogue.
    void receive(char c) {
        ++s_.bytesWritten;
        s_.written += c;
        if (lineMatches() && !s_.unplugged) {
            // With a limit N, byte N + 1 and later find the device silent: they are still recorded
            // as commands, but nothing replies.
            if (faults_.silentAfterBytesWritten &&
                s_.bytesWritten > *faults_.silentAfterBytesWritten)
                silence();
            if (s_.clockText)
                clockTextByte(c);
            else
                command(c);
        }
        // Byte N itself is still processed before the plug is pulled, and write() then stops
        // sending.
        if (faults_.unplugAfterBytesWritten && s_.bytesWritten >= *faults_.unplugAfterBytesWritten)
            pullPlug();
        if (s_.unplugDue && now_ >= *s_.unplugDue) pullPlug();
    }

    // Static so that the versionLine() hook can use it without a Session. After the clock has been
    // set, the dump's date and time words show the set time plus the whole seconds since it was
    // set.
    static std::string versionLineAt(const Dump& dump, const State& s, TimePoint now) {
        if (!s.clockSetTo) return dump.versionLine;
        const auto words = findClockWords(dump.versionLine);
        if (!words) return dump.versionLine;
        const auto clock =
            *s.clockSetTo + std::chrono::floor<std::chrono::seconds>(now - s.clockSetAt);
        std::string line = dump.versionLine;
        // The time word comes after the date, so replacing it first leaves the date's offset valid
        // even if a width changed.
        line.replace(words->time, 8, formatTime(clock));
        line.replace(words->date, words->dateLength, formatDate(clock, words->dateLength));
        return line;
    }

    // Queues behind whatever is still on the wire. Example: a reply emitted now, while the
    // previous one finishes 3 ms from now, starts in 3 ms. Empty text and a pulled plug emit
    // nothing.
    void emit(const std::string& bytes, TimePoint at) {
        if (bytes.empty() || s_.unplugged) return;
        const TimePoint start = std::max(at, s_.wireEnd);
        s_.wire.push_back(Segment{start, faults_.deviceBaudRate, bytes});
        s_.wireEnd = s_.wire.back().end();
    }

private:
    void startNoise() {
        // Noise started twice keeps its first clock.
        if (s_.noise) return;
        s_.noise = true;
        s_.noiseClock = now_;
    }

    // The host hears noise only at the noise baud rate, with the device open and plugged in, and
    // before faults_.noiseUntil.
    bool hearsNoise(TimePoint at) const {
        return s_.noise && s_.hostBaud == faults_.noiseAtHostBaud && s_.handle && !s_.unplugged &&
               (!faults_.noiseUntil || at < *faults_.noiseUntil);
    }

    // Adds noise only in whole characters and advances noiseClock by exactly their time, so a
    // leftover fraction carries to the next call. Example: 9600 baud over 2.5 ms gives 2.4, so 2
    // characters, and noiseClock moves 2 * 1e10 / 9600 = 2083333 ns.
    void addNoise() {
        if (!s_.noise) return;
        const TimePoint until = faults_.noiseUntil ? std::min(now_, *faults_.noiseUntil) : now_;
        if (until <= s_.noiseClock) return;
        // An interval that begins unheard is skipped whole, so noise during a closed handle or
        // another rate is lost, not stored.
        if (!hearsNoise(s_.noiseClock)) {
            s_.noiseClock = until;
            return;
        }
        // Characters per nanosecond as a fraction: the host's rate is baud / 10 per second.
        const unsigned __int128 rate =
            faults_.noiseBytesPerSecond ? *faults_.noiseBytesPerSecond : s_.hostBaud;
        const unsigned __int128 per =
            faults_.noiseBytesPerSecond ? 1'000'000'000ULL : 10'000'000'000ULL;
        if (rate == 0) return;
        const auto elapsed = static_cast<unsigned __int128>((until - s_.noiseClock).count());
        const auto chars = static_cast<std::size_t>(elapsed * rate / per);
        if (chars == 0) return;
        s_.noiseClock += Duration(static_cast<Duration::rep>(chars * per / rate));
        // Characters beyond the room left under kNoiseCapacity are dropped, but noiseClock still
        // advances past them.
        const std::size_t room = s_.rx.size() < kNoiseCapacity ? kNoiseCapacity - s_.rx.size() : 0;
        for (std::size_t i = 0; i < std::min(chars, room); ++i)
            s_.rx += kNoise[s_.noiseSent++ % (sizeof kNoise - 1)];
    }

    // Bytes arriving while the line does not match or noise is heard still count as delivered and
    // are lost. Delivery stops at the first segment not fully arrived.
    void deliver() {
        while (!s_.wire.empty()) {
            auto& segment = s_.wire.front();
            const auto arrived = segment.arrivedBy(now_);
            // Bytes sent at a rate the host does not listen at come out as nothing usable.
            if (arrived > segment.delivered && lineMatches() && !hearsNoise(now_))
                s_.rx.append(segment.bytes, segment.delivered, arrived - segment.delivered);
            segment.delivered = arrived;
            if (arrived < segment.bytes.size()) break;
            s_.wire.pop_front();
        }
    }

    // Also clears streamingFromStart, so a silent device no longer waits for "P".
    void silence() {
        s_.silent = true;
        s_.online.reset();
        s_.streamingFromStart = false;
    }

    // Only called while online is set. An empty list gives an empty string, which emit ignores.
    std::string nextReading() {
        const auto& values = *s_.online == 'D' ? s_.readings.doses : s_.readings.doseRates;
        auto& index = *s_.online == 'D' ? s_.doseIndex : s_.rateIndex;
        if (values.empty()) return {};
        const double value = values[index % values.size()];
        ++index;
        return readingLine(value, s_.readings.unit);
    }

    // Scripted replies for a command are used oldest first, in place of the normal text, until
    // used up; a scripted empty string sends nothing.
    void reply(char command, const std::string& normal) {
        if (s_.silent) return;
        auto scripted = faults_.replies.find(command);
        if (scripted != faults_.replies.end() && !scripted->second.empty()) {
            const std::string text = scripted->second.front();
            scripted->second.pop_front();
            emit(text, now_);
            return;
        }
        emit(normal, now_);
    }

    void command(char c) {
        // Counts arrivals of each command from 1, for silentFromOccurrence.
        const int arrival = ++s_.arrivals[c];
        if (faults_.noiseAtHostBaud && faults_.noiseFromCommand == c) startNoise();
        // Only the first matching command schedules the unplug; lookAt makes call() schedule a
        // main-queue catchUp at that time.
        if (faults_.unplugAfterCommand == c && !s_.unplugDue) {
            s_.unplugDue = now_ + faults_.unplugDelayAfterCommand;
            s_.lookAt = s_.unplugDue;
        }
        if (faults_.silentFromCommand == c && arrival >= faults_.silentFromOccurrence) silence();
        // A "t" that opens a clock text is recorded with the whole text once it ends.
        if (c != 't' || !s_.pcMode || s_.silent) s_.commands.push_back(std::string(1, c));
        if (s_.silent) return;

        switch (c) {
            case 'X':
                // A device caught streaming at connection does not hear "X"; only "P" stops it.
                if (s_.streamingFromStart) return;
                s_.online.reset();
                s_.pcMode = false;
                reply('X', "X\r\nPC-Mode beendet\r\n");
                return;
            case 'P':
                if (s_.streamingFromStart) {
                    // Readings already on their way come out before the "P" reply,
                    // faults_.readingsBeforePReply of them.
                    for (int i = 0; i < faults_.readingsBeforePReply; ++i)
                        emit(nextReading(), now_);
                    s_.streamingFromStart = false;
                }
                s_.online.reset();
                s_.pcMode = true;
                reply('P', "P\r\nPC-Mode gestartet\r\n");
                return;
            case 'v':
                // Outside PC mode "v" and the block commands below are ignored.
                if (s_.pcMode) reply('v', "v\r\n" + versionLineAt(dump_, s_, now_) + "\r\n");
                return;
            case 'c':
            case 'h':
            case 's': {
                if (!s_.pcMode) return;
                const auto block = dump_.blocks.find(c);
                // A block missing from the dump gives an empty normal reply, so nothing is sent
                // unless a reply is scripted.
                reply(c, block == dump_.blocks.end() ? std::string() : joinLines(block->second));
                return;
            }
            case 'b': {
                if (!s_.pcMode) return;
                const auto block = dump_.blocks.find('b');
                reply('b',
                      std::string("b\r\n") + kProtocolHeader + "\r\n" +
                          (block == dump_.blocks.end() ? std::string() : joinLines(block->second)));
                return;
            }
            // No reply yet; clockTextByte takes the following bytes and replies when the text
            // ends.
            case 't':
                if (!s_.pcMode) return;
                s_.clockText = true;
                s_.clockDigits.clear();
                return;
            // Streaming leaves PC mode. The first reading comes one period later and follows any
            // reply still on the wire.
            case 'R':
            case 'D':
                s_.pcMode = false;
                s_.streamingFromStart = false;
                s_.online = c;
                s_.nextReading = now_ + kReadingPeriod;
                return;
            // Bytes already in rx stay; the next reply starts at once because wireEnd is now.
            case kEsc:
                s_.wire.clear();
                s_.wireEnd = now_;
                s_.online.reset();
                s_.streamingFromStart = false;
                return;
            default:
                return;
        }
    }

    // The clock text "t" ddMMyyHHmmss CR LF arrives one byte at a time; a byte that does not
    // belong to it ends it and is taken as a command of its own.
    void clockTextByte(char c) {
        // Digits and CR are collected; LF ends the text, and any other byte aborts it.
        if ((c >= '0' && c <= '9') || c == '\r') {
            s_.clockDigits += c;
            return;
        }
        s_.clockText = false;
        if (c != '\n') {
            // The aborted text is recorded as it stood, and the byte is handled as a command.
            s_.commands.push_back("t" + s_.clockDigits);
            command(c);
            return;
        }
        const std::string text = s_.clockDigits;
        s_.commands.push_back("t" + text + "\n");
        std::optional<std::chrono::local_seconds> clock;
        // Only exactly 12 digits plus CR count. Example: "050324140709\r" gives day 05, month 03,
        // year 2024, 14:07:09.
        if (text.size() == 13 && isDigits(text, 0, 12) && text[12] == '\r')
            clock = makeClock(2000 + twoDigits(text, 4), twoDigits(text, 2), twoDigits(text, 0),
                              twoDigits(text, 6), twoDigits(text, 8), twoDigits(text, 10));
        // A silent device records the text but neither sets its clock nor replies.
        if (s_.silent) return;
        if (clock) {
            s_.clockSetTo = clock;
            s_.clockSetAt = now_;
        }
        reply('t', clock ? "Datum und Zeit gestellt\r\n" : "Datum ungueltig\r\n");
    }

    EmulatorFaults& faults_;
    State& s_;
    const Dump& dump_;
    TimePoint now_;
};

// --- Locked calls ---------------------------------------------------------------------------

namespace {

// Calling outside listenerMutex lets a listener replace itself; callers also release mutex_ before
// calling this.
void notifyUnplug() {
    std::function<void()> listener;
    {
        std::lock_guard lock(listenerMutex);
        listener = unplugListener;
    }
    if (listener) listener();
}

}  // namespace

// Counts the call, applies a scripted failure, brings the device up to the present, then runs
// the call. The unplug listener is told after the lock is gone.
FT_STATUS EmulatedDosimeter::call(Call call, const std::function<FT_STATUS(Session&)>& body) {
    // The first matching failure wins; times 0 fails every call from the nth on. Example: nth 2
    // and times 3 fail calls 2, 3 and 4.
    FT_STATUS status = FT_OK;
    bool notify = false;
    std::optional<TimePoint> lookAt;
    {
        std::lock_guard lock(mutex_);
        const int n = ++state_->calls[callIndex(call)];
        bool failed = false;
        for (const auto& failure : faults_.failures) {
            if (failure.call == call && n >= failure.nth &&
                (failure.times == 0 || n < failure.nth + failure.times)) {
                status = failure.status;
                failed = true;
                break;
            }
        }
        // The device advances even when the call fails, so time keeps running for readings and
        // unplugs.
        Session session(faults_, *state_, *dump_, platform::clock().now());
        session.advance();
        if (!failed) status = body(session);
        notify = std::exchange(state_->unplugNoticePending, false);
        lookAt = std::exchange(state_->lookAt, std::nullopt);
    }
    if (notify) notifyUnplug();
    // Nothing may call the driver when the unplug falls due; the main queue looks then.
    if (lookAt) {
        // A due time already past gives a delay of zero.
        const Duration delay = std::max(Duration(0), *lookAt - platform::clock().now());
        // Captures the shared Alive block, not this, so that the task can run after the emulator
        // is gone.
        platform::mainQueue().after(delay, [alive = alive_] {
            std::lock_guard lock(alive->mutex);
            if (alive->emulator) alive->emulator->catchUp();
        });
    }
    return status;
}

// Only advances the device, so that a due unplug happens and is announced without any driver call.
void EmulatedDosimeter::catchUp() {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        Session session(faults_, *state_, *dump_, platform::clock().now());
        session.advance();
        notify = std::exchange(state_->unplugNoticePending, false);
    }
    if (notify) notifyUnplug();
}

#define TR_EMULATED_CALL(which, ...) \
    call(which, [&]([[maybe_unused]] Session & device) -> FT_STATUS __VA_ARGS__)

// A call on a handle: the open handle answers, after unplugging only with the unplug status.
#define TR_CHECK_HANDLE(handle)                                                  \
    if (handle == nullptr || handle != state_->handle) return FT_INVALID_HANDLE; \
    if (state_->unplugged) return faults_.unplugStatus;

// Any pair is accepted, but only kVendor with kProduct makes the device visible.
FT_STATUS EmulatedDosimeter::setVIDPID(DWORD vid, DWORD pid) {
    return TR_EMULATED_CALL(Call::SetVIDPID, {
        state_->vid = vid;
        state_->pid = pid;
        return FT_OK;
    });
}

// Example: with emptyListCalls 2, the first two calls report 0 devices and the third reports 1.
FT_STATUS EmulatedDosimeter::createDeviceInfoList(LPDWORD numDevs) {
    return TR_EMULATED_CALL(Call::CreateDeviceInfoList, {
        if (!numDevs) return FT_INVALID_PARAMETER;
        const bool listed = ++state_->listCalls > faults_.emptyListCalls;
        *numDevs =
            (listed && !state_->unplugged && state_->vid == kVendor && state_->pid == kProduct) ? 1
                                                                                                : 0;
        return FT_OK;
    });
}

// The node is written only when the caller's *numDevs allows one; the count of present devices is
// always written back.
FT_STATUS EmulatedDosimeter::getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, LPDWORD numDevs) {
    return TR_EMULATED_CALL(Call::GetDeviceInfoList, {
        if (!list || !numDevs) return FT_INVALID_PARAMETER;
        const bool present =
            !state_->unplugged && state_->vid == kVendor && state_->pid == kProduct;
        if (present && *numDevs >= 1) {
            FT_DEVICE_LIST_INFO_NODE node{};
            node.Flags = state_->handle ? 1 : 0;  // opened
            node.Type = 5;                        // a single-channel USB UART
            node.ID = (kVendor << 16) | kProduct;
            node.LocId = 0x1011;
            std::snprintf(node.SerialNumber, sizeof node.SerialNumber, "%s", "EMU00001");
            std::snprintf(node.Description, sizeof node.Description, "%s", "Dosimeter (emulated)");
            node.ftHandle = state_->handle;
            list[0] = node;
        }
        *numDevs = present ? 1 : 0;
        return FT_OK;
    });
}

// Only device 0 exists, and a second open fails while a handle is open. Each open gets a new
// handle and resets the unread bytes and line settings, so the host must set the baud rate and
// characteristics again before the device hears it.
FT_STATUS EmulatedDosimeter::open(int deviceNumber, FT_HANDLE* handle) {
    return TR_EMULATED_CALL(Call::Open, {
        if (!handle) return FT_INVALID_PARAMETER;
        if (deviceNumber != 0 || state_->unplugged || state_->vid != kVendor ||
            state_->pid != kProduct)
            return FT_DEVICE_NOT_FOUND;
        if (state_->handle) return FT_DEVICE_NOT_OPENED;
        state_->handle = reinterpret_cast<FT_HANDLE>(nextHandle.fetch_add(0x10));
        state_->rx.clear();
        state_->hostBaud = 0;
        state_->wordLength = FT_BITS_8;
        state_->stopBits = FT_STOP_BITS_1;
        state_->parity = FT_PARITY_NONE;
        *handle = state_->handle;
        return FT_OK;
    });
}

// After an unplug, close still releases the handle but reports faults_.unplugStatus.
FT_STATUS EmulatedDosimeter::close(FT_HANDLE handle) {
    return TR_EMULATED_CALL(Call::Close, {
        if (handle == nullptr || handle != state_->handle) return FT_INVALID_HANDLE;
        state_->handle = nullptr;
        state_->rx.clear();
        return state_->unplugged ? faults_.unplugStatus : FT_OK;
    });
}

// Only the receive side holds anything, because writes are taken in at once.
FT_STATUS EmulatedDosimeter::purge(FT_HANDLE handle, ULONG mask) {
    return TR_EMULATED_CALL(Call::Purge, {
        TR_CHECK_HANDLE(handle)
        if (mask & FT_PURGE_RX) state_->rx.clear();
        return FT_OK;
    });
}

FT_STATUS EmulatedDosimeter::setFlowControl(FT_HANDLE handle, USHORT, UCHAR, UCHAR) {
    return TR_EMULATED_CALL(Call::SetFlowControl, {
        TR_CHECK_HANDLE(handle)
        return FT_OK;
    });
}

// A timer of 0 is rejected.
FT_STATUS EmulatedDosimeter::setLatencyTimer(FT_HANDLE handle, UCHAR timerMs) {
    return TR_EMULATED_CALL(Call::SetLatencyTimer, {
        TR_CHECK_HANDLE(handle)
        return timerMs >= 1 ? FT_OK : FT_INVALID_PARAMETER;
    });
}

// Rates from 1 to 3000000 are accepted, but only faults_.deviceBaudRate lets the device hear.
FT_STATUS EmulatedDosimeter::setBaudRate(FT_HANDLE handle, ULONG baudRate) {
    return TR_EMULATED_CALL(Call::SetBaudRate, {
        TR_CHECK_HANDLE(handle)
        if (baudRate == 0 || baudRate > 3000000) return FT_INVALID_BAUD_RATE;
        state_->hostBaud = baudRate;
        return FT_OK;
    });
}

FT_STATUS EmulatedDosimeter::setTimeouts(FT_HANDLE handle, ULONG, ULONG) {
    return TR_EMULATED_CALL(Call::SetTimeouts, {
        TR_CHECK_HANDLE(handle)
        return FT_OK;
    });
}

// Parity values above 4 are rejected; of the accepted settings only 7 bits, even parity and one
// stop bit let the device hear.
FT_STATUS EmulatedDosimeter::setDataCharacteristics(FT_HANDLE handle, UCHAR wordLength,
                                                    UCHAR stopBits, UCHAR parity) {
    return TR_EMULATED_CALL(Call::SetDataCharacteristics, {
        TR_CHECK_HANDLE(handle)
        if ((wordLength != FT_BITS_7 && wordLength != FT_BITS_8) ||
            (stopBits != FT_STOP_BITS_1 && stopBits != FT_STOP_BITS_2) || parity > 4)
            return FT_INVALID_PARAMETER;
        state_->wordLength = wordLength;
        state_->stopBits = stopBits;
        state_->parity = parity;
        return FT_OK;
    });
}

FT_STATUS EmulatedDosimeter::write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite,
                                   LPDWORD bytesWritten) {
    // A failing call, scripted ones included, reports nothing done.
    if (bytesWritten) *bytesWritten = 0;
    // Bytes are taken in at once and handled one by one; replies arrive later over the wire.
    return TR_EMULATED_CALL(Call::Write, {
        TR_CHECK_HANDLE(handle)
        if (!buffer && bytesToWrite) return FT_INVALID_PARAMETER;
        const auto* bytes = static_cast<const char*>(buffer);
        DWORD sent = 0;
        // A plug pulled in the middle of a write leaves the rest unsent.
        while (sent < bytesToWrite && !state_->unplugged) device.receive(bytes[sent++]);
        if (bytesWritten) *bytesWritten = sent;
        return FT_OK;
    });
}

FT_STATUS EmulatedDosimeter::read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead,
                                  LPDWORD bytesReturned) {
    // A failing call, scripted ones included, reports nothing done.
    if (bytesReturned) *bytesReturned = 0;
    // Never waits: it returns what has arrived by now, possibly nothing, whatever the timeouts.
    return TR_EMULATED_CALL(Call::Read, {
        TR_CHECK_HANDLE(handle)
        if ((!buffer && bytesToRead) || !bytesReturned) return FT_INVALID_PARAMETER;
        const auto n = std::min<std::size_t>(bytesToRead, state_->rx.size());
        std::memcpy(buffer, state_->rx.data(), n);
        state_->rx.erase(0, n);
        *bytesReturned = static_cast<DWORD>(n);
        return FT_OK;
    });
}

FT_STATUS EmulatedDosimeter::getQueueStatus(FT_HANDLE handle, DWORD* rxBytes) {
    // A failing call, scripted ones included, reports nothing done.
    if (rxBytes) *rxBytes = 0;
    return TR_EMULATED_CALL(Call::GetQueueStatus, {
        TR_CHECK_HANDLE(handle)
        if (!rxBytes) return FT_INVALID_PARAMETER;
        *rxBytes = static_cast<DWORD>(state_->rx.size());
        return FT_OK;
    });
}

#undef TR_CHECK_HANDLE
#undef TR_EMULATED_CALL

// --- Test hooks -----------------------------------------------------------------------------

void EmulatedDosimeter::updateFaults(const std::function<void(EmulatorFaults&)>& change) {
    // Faults change under the same mutex as calls, so each call sees either all of a change or
    // none of it.
    std::lock_guard lock(mutex_);
    change(faults_);
}

void EmulatedDosimeter::setOnlineReadings(OnlineReadings readings) {
    std::lock_guard lock(mutex_);
    state_->readings = std::move(readings);
}

// Advances first, so that everything due before the pull is delivered, then pulls the plug and
// announces it after the lock.
void EmulatedDosimeter::unplug() {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        Session session(faults_, *state_, *dump_, platform::clock().now());
        session.advance();
        session.pullPlug();
        notify = std::exchange(state_->unplugNoticePending, false);
    }
    if (notify) notifyUnplug();
}

bool EmulatedDosimeter::unplugged() const {
    std::lock_guard lock(mutex_);
    return state_->unplugged;
}

// Injects bytes from the device's side, queued behind the wire from now. They reach rx only at a
// later call, because delivery here ran before the emit.
void EmulatedDosimeter::send(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    const auto now = platform::clock().now();
    Session session(faults_, *state_, *dump_, now);
    session.advance();
    session.emit(bytes, now);
}

// Every byte the host wrote, including bytes the device did not hear.
std::string EmulatedDosimeter::written() const {
    std::lock_guard lock(mutex_);
    return state_->written;
}

std::vector<std::string> EmulatedDosimeter::commands() const {
    std::lock_guard lock(mutex_);
    return state_->commands;
}

int EmulatedDosimeter::callCount(Call call) const {
    std::lock_guard lock(mutex_);
    return state_->calls[callIndex(call)];
}

bool EmulatedDosimeter::isOpen() const {
    std::lock_guard lock(mutex_);
    return state_->handle != nullptr;
}

std::uint32_t EmulatedDosimeter::hostBaudRate() const {
    std::lock_guard lock(mutex_);
    return state_->hostBaud;
}

bool EmulatedDosimeter::pcMode() const {
    std::lock_guard lock(mutex_);
    return state_->pcMode;
}

std::optional<char> EmulatedDosimeter::onlineMode() const {
    std::lock_guard lock(mutex_);
    return state_->online;
}

// A clock that has been set runs on in whole seconds; otherwise it is the clock in the dump's
// version line, or nothing if that line has none.
std::optional<std::chrono::local_seconds> EmulatedDosimeter::deviceClock() const {
    std::lock_guard lock(mutex_);
    if (state_->clockSetTo)
        return *state_->clockSetTo + std::chrono::floor<std::chrono::seconds>(
                                         platform::clock().now() - state_->clockSetAt);
    const auto& line = dump_->versionLine;
    const auto words = findClockWords(line);
    if (!words) return std::nullopt;
    return clockFromWords(line, *words);
}

void EmulatedDosimeter::setDeviceClock(std::chrono::local_seconds clock) {
    std::lock_guard lock(mutex_);
    state_->clockSetTo = clock;
    state_->clockSetAt = platform::clock().now();
}

void EmulatedDosimeter::setDeviceClockOffset(std::chrono::seconds offset) {
    using namespace std::chrono;
    std::lock_guard lock(mutex_);
    // The device's seconds turn with the computer's, the device a fraction of a second ahead:
    // what the reader works out from the version line is then the offset plus up to a second,
    // less the time the line took to reach it. A device set 91 s behind is always seen more
    // than 90 s away, and one set 91 s ahead as long as the line takes less than a second.
    const TimePoint now = platform::clock().now();
    // Works from the whole second, so the device's seconds change together with the computer's.
    const auto whole = floor<seconds>(now);
    const std::time_t wholeTime = system_clock::to_time_t(whole);
    std::tm local{};
    localtime_r(&wholeTime, &local);
    // Example: at 12:00:00.400 local time with an offset of -91 s, the device is set to 11:58:30
    // at 12:00:00, so it reads 90.4 s behind.
    state_->clockSetTo =
        local_seconds(whole.time_since_epoch() + seconds(local.tm_gmtoff)) + 1s + offset;
    state_->clockSetAt = whole;
}

std::string EmulatedDosimeter::versionLine() const {
    std::lock_guard lock(mutex_);
    // The same line a "v" command would send now, clock words included.
    return Session::versionLineAt(*dump_, *state_, platform::clock().now());
}

}  // namespace platform::d2xx
