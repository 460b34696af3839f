// Setting the dosimeter's clock: the command in local time, the dialogue and its progress, every
// failure, and the handler that is called exactly once.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "Localization.h"
#include "ProcessActivity.h"
#include "UsbDeviceTestSupport.h"

using namespace std::chrono_literals;
using platform::d2xx::Call;
using platform::d2xx::EmulatorFaults;

namespace {

// The device clock keeps local time: pin a zone with summer time.
const bool zonePinned = [] {
    // setenv followed by tzset makes the C library's local-time conversions use this zone. Running
    // it in a namespace-scope initialiser sets it before any test body runs.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
}();

using trtest::localDate;

// The command expected for the date start() sends: 't', then day, month, two-digit year, hour,
// minute and second, then CR LF, as the ClockCommand rows show.
const std::string kCommand = "t050324140709\r\n";
const char* kSample = "fw7.03-hw-statc.dat";

bool activityActive(const std::string& reason) {
    auto reasons = platform::ProcessActivity::activeReasons();
    return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

class Clock : public trtest::UsbDeviceTest {
public:
    // Counts handler calls, so a handler called twice shows up as calls == 2.
    int calls = 0;
    bool success = false;
    std::optional<Error> error;

    // Referring to zonePinned ties every test of the fixture to the pinned zone.
    void SetUp() override { ASSERT_TRUE(zonePinned); }

    void connectSample() { UsbDeviceTest::connectSample(kSample); }
    void start() {
        device->setDate(localDate(2024, 3, 5, 14, 7, 9), [this](bool ok, std::optional<Error> e) {
            ++calls;
            success = ok;
            error = std::move(e);
        });
    }
    void runSetting() {
        start();
        ASSERT_TRUE(runUntil([&] { return calls > 0; }));
        // The handler can fire before the dialogue's last steps end, so settle lets the remaining
        // work finish before the checks.
        settle();
    }

    // Runs `action` once, on the driver call's thread, after the byte was written.
    void afterWrite(std::uint8_t byte, std::function<void()> action) {
        // The flag sits in shared state so the action fires only on the first matching write;
        // exchange makes this hold even when the hook runs on several threads.
        auto done = std::make_shared<std::atomic<bool>>(false);
        backend->after = [byte, action, done](Call call, std::uint8_t b) {
            if (call == Call::Write && b == byte && !done->exchange(true)) action();
        };
    }
    void failNext(Call call, FT_STATUS status = FT_IO_ERROR) {
        // The fault targets the call number one past the calls made so far, which is the very next
        // call of that kind.
        int next = emulator->callCount(call) + 1;
        emulator->updateFaults([&](EmulatorFaults& f) {
            f.failures.push_back({call, next, status, 1});
        });
    }
};

TEST(ClockCommand, LocalTimeInTwoDigitFields) {
    struct Row {
        Date date;
        const char* command;
    };
    for (const Row& row : {Row{localDate(2024, 3, 5, 14, 7, 9), "t050324140709\r\n"},
                           Row{localDate(2024, 12, 31, 0, 0, 5), "t311224000005\r\n"},
                           Row{localDate(2024, 7, 1, 9, 8, 7), "t010724090807\r\n"},
                           Row{localDate(2031, 1, 9, 23, 59, 59), "t090131235959\r\n"}}) {
        EXPECT_EQ(TRUSBDeviceLink::clockCommand(row.date), row.command);
        // Adding 999 ms keeps the same command, so fractional seconds are dropped rather than
        // rounded.
        EXPECT_EQ(TRUSBDeviceLink::clockCommand(row.date + 999ms), row.command);
    }
}

TEST_F(Clock, SetsTheClockAndReadsTheVersionLineAgain) {
    connectSample();
    auto oldInfo = device->info().get();
    auto started = runtime.now();
    log.clear();
    start();

    auto progress = device->progress().get();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->totalUnitCount.get(), 34);
    EXPECT_EQ(progress->completedUnitCount.get(), 0);
    EXPECT_FALSE(progress->cancellable.get());
    EXPECT_EQ(progress->localizedDescription.get(), L("device.progress.set_date"));
    EXPECT_TRUE(device->busy().get());
    EXPECT_TRUE(activityActive("time_set"));
    std::vector<std::int64_t> counts;
    auto observation = progress->completedUnitCount.observe(
        [&] { counts.push_back(progress->completedUnitCount.get()); });

    ASSERT_TRUE(runUntil([&] { return calls > 0; }));
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(success);
    EXPECT_FALSE(error);
    EXPECT_FALSE(device->busy().get());
    EXPECT_FALSE(device->failed().get());
    EXPECT_FALSE(activityActive("time_set"));

    // One write per byte of the command.
    EXPECT_EQ(commands(), (std::vector<std::string>{"P", kCommand, "v", "X"}));
    EXPECT_EQ(written(), "P" + kCommand + "vX");
    std::vector<std::int64_t> expected{1};
    // 1 for the "P" write, then 2 to 16 as each of the 15 command bytes goes out, then a jump to
    // 32 at the confirmation and two more steps to 34.
    for (int i = 2; i <= 16; ++i) expected.push_back(i);
    expected.insert(expected.end(), {32, 33, 34});
    EXPECT_EQ(counts, expected);
    // At least 9 s of virtual time pass, which costs no wall time under the virtual clock.
    EXPECT_GE(runtime.now() - started, 9s);

    // The new info carries the clock just set.
    auto info = device->info().get();
    ASSERT_TRUE(info);
    EXPECT_NE(info, oldInfo);
    ASSERT_TRUE(info->date());
    EXPECT_GE(*info->date(), localDate(2024, 3, 5, 14, 7, 9));
    // The version line read after setting carries the device clock, which may have run on by up to
    // 3 s during the dialogue.
    EXPECT_LE(*info->date(), localDate(2024, 3, 5, 14, 7, 12));

    auto lines = traffic();
    // For each command the traffic holds the written line with "\n", its echo with "\r\n", then
    // the reply line.
    std::vector<std::string> want{"P\n",
                                  "P\r\n",
                                  "PC-Mode gestartet\r\n",
                                  kCommand + "\n",
                                  "v\n",
                                  "v\r\n",
                                  info->versionString() + "\r\n",
                                  "X\n",
                                  "X\r\n",
                                  "PC-Mode beendet\r\n"};
    EXPECT_EQ(lines, want);
    EXPECT_TRUE(logged("<- PC-Mode gestartet\r\n"));
    EXPECT_TRUE(logged("<- PC-Mode beendet\r\n"));
}

TEST_F(Clock, LinesBeforeTheConfirmationCountOnTheProgress) {
    connectSample();
    std::string noise;
    for (int i = 0; i < 14; ++i) noise += "x\r\n";
    emulator->faults().replies['t'].push_back(noise + "Datum und Zeit gestellt\r\n");
    start();
    auto progress = device->progress().get();
    std::vector<std::int64_t> counts;
    auto observation = progress->completedUnitCount.observe(
        [&] { counts.push_back(progress->completedUnitCount.get()); });
    ASSERT_TRUE(runUntil([&] { return calls > 0; }));
    settle();
    EXPECT_TRUE(success);
    std::vector<std::int64_t> expected{1};
    for (int i = 2; i <= 16; ++i) expected.push_back(i);
    // The 14 lines read before the confirmation show as 18 to 31, and the confirmation still jumps
    // to 32.
    for (int i = 18; i <= 31; ++i) expected.push_back(i);
    expected.insert(expected.end(), {32, 33, 34});
    EXPECT_EQ(counts, expected);
    // The lines read while waiting are not logged.
    EXPECT_FALSE(logged("x\r\n"));
}

struct Row {
    const char* name;
    std::function<void(Clock&)> script;
    std::optional<long> code;  // none: success
    std::string description;
    std::string written;  // after the connection
};

// Runs CallsTheHandlerExactlyOnce once for each Row, named after the row.
class ClockOutcome : public Clock, public ::testing::WithParamInterface<Row> {};

TEST_P(ClockOutcome, CallsTheHandlerExactlyOnce) {
    const Row& row = GetParam();
    connectSample();
    auto oldInfo = device->info().get();
    // The row's faults are installed after connecting, so they hit only the clock-setting
    // dialogue.
    row.script(*this);
    auto started = runtime.now();
    runSetting();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(success, !row.code);
    EXPECT_EQ(error.has_value(), row.code.has_value());
    if (error && row.code) {
        EXPECT_EQ(error->domain(), TRDeviceErrorDomain);
        EXPECT_EQ(error->code(), *row.code);
        EXPECT_EQ(error->localizedDescription(), row.description);
    }
    EXPECT_EQ(written(), row.written);
    EXPECT_FALSE(device->busy().get());
    EXPECT_EQ(device->failed().get(), row.code.has_value());
    EXPECT_FALSE(device->error().get());
    EXPECT_FALSE(device->progress().get()->cancellable.get());
    EXPECT_FALSE(activityActive("time_set"));
    // The whole command goes out before a time-out of the "P" reply is reported.
    if (std::string(row.name) == "PReplyTimesOut") {
        EXPECT_GE(runtime.now() - started, 8s);
    }
    // A failed write of "v" still ends in success, but the info is not replaced.
    if (std::string(row.name) == "WriteOfV") {
        EXPECT_EQ(device->info().get(), oldInfo);
    }
}

const std::string kP = "P";
const std::string kAll = "P" + kCommand;

INSTANTIATE_TEST_SUITE_P(
    Rows, ClockOutcome,
    ::testing::Values(
        Row{"WriteOfP", [](Clock& c) { c.failNext(Call::Write); }, 4, "Driver return code: 4", ""},
        Row{"ReplyOfP", [](Clock& c) { c.failNext(Call::GetQueueStatus); }, 4,
            "Driver return code: 4", kP},
        Row{"ByteOfTheCommand",
            [](Clock& c) {
                int fifth = c.emulator->callCount(Call::Write) + 5;  // "P", "t", "0", "5", "0"
                // The fifth write fails, so only "Pt05" reaches the device, and the error names
                // the time write rather than the driver code.
                c.emulator->faults().failures.push_back({Call::Write, fifth, FT_IO_ERROR, 1});
            },
            4, "Error writing time", "Pt05"},
        Row{"PReplyTimesOut",
            [](Clock& c) { c.emulator->faults().replies['P'].push_back("P\r\n"); }, -3, "Timeout",
            kAll + "X"},
        Row{"ConfirmationTimesOut",
            [](Clock& c) { c.emulator->faults().replies['t'].push_back(""); }, -3, "Timeout",
            kAll + "X"},
        Row{"DriverErrorWaitingForTheConfirmation",
            [](Clock& c) { c.afterWrite('\n', [&c] { c.failNext(Call::GetQueueStatus); }); }, 4,
            "Driver return code: 4", kAll + "X"},
        Row{"FifteenLinesWithoutConfirmation",
            [](Clock& c) {
                std::string noise;
                // Fifteen lines before the confirmation are one too many: the wait gives up with
                // its own error, while fourteen in the test above still succeed.
                for (int i = 0; i < 15; ++i) noise += "Datum?\r\n";
                c.emulator->faults().replies['t'].push_back(noise + "Datum und Zeit gestellt\r\n");
            },
            -1, "Timeout setting Date", kAll + "X"},
        Row{"WriteOfV", [](Clock& c) { c.afterWrite('\n', [&c] { c.failNext(Call::Write); }); },
            std::nullopt, "", kAll + "X"},
        Row{"ReadAfterV",
            [](Clock& c) { c.afterWrite('v', [&c] { c.failNext(Call::GetQueueStatus); }); }, 4,
            "Driver return code: 4", kAll + "v"},
        Row{"VersionLineDoesNotParse",
            [](Clock& c) { c.emulator->faults().replies['v'].push_back("v\r\nStandard\r\n"); }, -2,
            "Unexpected information Format", kAll + "v"},
        Row{"WriteOfX", [](Clock& c) { c.afterWrite('v', [&c] { c.failNext(Call::Write); }); },
            std::nullopt, "", kAll + "v"},
        Row{"ReadAfterX", [](Clock& c) { c.afterWrite('X', [&c] { c.failNext(Call::Read); }); }, 4,
            "Driver return code: 4", kAll + "vX"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Clock, OnAFailedDeviceThePWriteFails) {
    // An unparsable version reply during connect leaves the device failed. Setting the date then
    // fails on the very first write with an invalid-handle status and writes nothing.
    useSample(kSample);
    emulator->faults().replies['v'].push_back("v\r\nStandard\r\n");
    connect();
    ASSERT_TRUE(device->failed().get());
    markStart();
    runSetting();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(success);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), FT_INVALID_HANDLE);
    EXPECT_EQ(written(), "");
}

}  // namespace
