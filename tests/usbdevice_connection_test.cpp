// The connection phase of the attached dosimeter, its line reader and its failure path, run
// in virtual time against the emulated dosimeter.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "Localization.h"
#include "UsbDeviceTestSupport.h"

using namespace std::chrono_literals;
using platform::d2xx::Call;
using platform::d2xx::EmulatorFaults;

namespace {

// Adds nothing to the shared USB device fixture; these cases use its emulator, virtual runtime and
// log helpers as they stand.
class Connection : public trtest::UsbDeviceTest {};

// Recorded sample that every case here loads through useSample; once the connection finishes, its
// version line reads as kVersionLine.
const char* kSample = "fw7.03-hw-statc.dat";
const char* kVersionLine = "Version 7.03LB07 60417 12F0 03.02.25 09:29:44";

// Whether some thread of this process carries the name.
bool threadNamed(const std::string& name) {
    // Each entry under /proc/self/task is one thread of this process, and its comm file holds that
    // thread's name; on a system without this directory the answer is simply false.
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        // The "." entry names no comm file, so getline fails and it is skipped; ".." reads the
        // process's own comm, which is the main thread's name and is already listed.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        // Linux keeps at most 15 characters of a thread name, so a name is only found if it fits
        // in that length, as "TRDevice" does.
        if (std::getline(comm, text) && text == name) found = true;
    }
    closedir(dir);
    return found;
}

// Follows one successful connection from init to ready, covering the observable state on both
// sides, the emulator's record, the elapsed virtual time and the logged traffic.
TEST_F(Connection, ReachesTheReadyStateWithTheVersionLine) {
    useSample(kSample);
    auto start = runtime.now();
    // init starts the connection phase at once, so the state checked next is what the caller sees
    // before any main-queue update has run.
    device = TRUSBDevice::init();

    // Before the device thread delivers anything.
    EXPECT_TRUE(device->connected().get());
    EXPECT_TRUE(device->busy().get());
    EXPECT_FALSE(device->failed().get());
    EXPECT_TRUE(device->canSetTime().get());
    EXPECT_TRUE(device->usbConnected().get());
    EXPECT_FALSE(device->info().get());
    auto progress = device->progress().get();
    ASSERT_TRUE(progress);
    // A total of -1 marks the progress as indeterminate, and it cannot be cancelled during the
    // connection phase.
    EXPECT_EQ(progress->totalUnitCount.get(), -1);
    EXPECT_FALSE(progress->cancellable.get());
    EXPECT_EQ(progress->localizedDescription.get(), L("device.progress.connection"));

    // The thread waits for the main queue to take the version line; meanwhile it can be seen.
    auto wallStart = std::chrono::steady_clock::now();
    // The wait is bounded in wall time, not in runtime.now(), because the device thread runs for
    // real while no main-queue work is drained here.
    while (!threadNamed("TRDevice") && std::chrono::steady_clock::now() - wallStart < 5s)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(threadNamed("TRDevice"));

    // runUntil advances virtual time until the device thread has ended; drainMain then delivers
    // the updates it queued, and only after that do info and busy take their final values.
    ASSERT_TRUE(runUntil([&] { return device->usbThreadFinished(); }));
    runtime.drainMain();

    auto info = device->info().get();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->versionString(), kVersionLine);
    EXPECT_FALSE(device->busy().get());
    EXPECT_FALSE(device->failed().get());
    EXPECT_FALSE(device->error().get());
    // The progress object is the same one seen at the start; only its description has moved on to
    // loading the device info.
    EXPECT_EQ(device->progress().get(), progress);
    EXPECT_EQ(progress->completedUnitCount.get(), -1);
    EXPECT_EQ(progress->totalUnitCount.get(), -1);
    EXPECT_EQ(progress->localizedDescription.get(), L("device.progress.loading_device_info"));

    // The emulator records only the commands the device understood, in order.
    EXPECT_EQ(emulator->commands(), (std::vector<std::string>{"X", "P", "v", "X"}));
    // 460800 baud is the first rate tried, and it is kept when the device answers at that rate.
    EXPECT_EQ(emulator->hostBaudRate(), 460800u);
    EXPECT_TRUE(emulator->isOpen());
    // 0.5 + 0.6 + 0.2 + 0.2 s of fixed waits, and at least one poll per reply.
    EXPECT_GE(runtime.now() - start, 1500ms);

    // In the traffic log, a host write appears as its command plus "\n", and each reply line,
    // including the echoed command, appears with its "\r\n".
    EXPECT_EQ(traffic(), (std::vector<std::string>{"P\n", "PC-Mode gestartet\r\n", "v\n", "v\r\n",
                                                   std::string(kVersionLine) + "\r\n", "X\n",
                                                   "X\r\n", "PC-Mode beendet\r\n"}));
    EXPECT_TRUE(logged("<- PC-Mode gestartet\r\n"));
    EXPECT_TRUE(logged("<- PC-Mode beendet\r\n"));
    auto infos = messages();
    // rfind with start position 0 only matches at the front, so this is a starts-with check.
    EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const std::string& m) {
        return m.rfind("successfully opened device: ", 0) == 0;
    }));
}

TEST_F(Connection, SkipsOnlineReadingsStillStreaming) {
    struct Row {
        char mode;
        const char* unit;
    };
    // One row per online mode, rate ('R') and dose ('D'), each streaming readings in its own unit
    // before the device answers "P".
    for (Row row : {Row{'R', "Sv"}, Row{'D', "rem"}}) {
        SCOPED_TRACE(row.mode);
        // Drops the previous row's device so that each row connects from scratch with a freshly
        // loaded sample.
        device.reset();
        useSample(kSample);
        emulator->setOnlineReadings({row.unit, {0.12}, {1.5}});
        emulator->faults().streamingAtStart = row.mode;
        // Three readings arrive ahead of the "P" reply; the connection must read past them and
        // still end with "X".
        emulator->faults().readingsBeforePReply = 3;
        connectReady();
        EXPECT_EQ(device->info().get()->versionString(), kVersionLine);
        EXPECT_EQ(emulator->commands().back(), "X");
    }
}

TEST_F(Connection, FallsBackTo9600BaudAndKeepsIt) {
    useSample(kSample);
    emulator->faults().deviceBaudRate = 9600;
    auto start = runtime.now();
    connectReady();
    EXPECT_TRUE(logged("Reading timeout. Trying other baud rate."));
    EXPECT_EQ(emulator->hostBaudRate(), 9600u);
    // Nothing written at 460800 baud reached the device.
    EXPECT_EQ(emulator->written(), "XPXPvX");
    EXPECT_EQ(emulator->commands(), (std::vector<std::string>{"X", "P", "v", "X"}));
    // 1.1 s of fixed waits before "P" (0.5 + 0.6) plus the 2.4 s silence timeout at the wrong
    // rate, so at least 3.5 s.
    EXPECT_GE(runtime.now() - start, 2400ms + 1100ms);
    // The fallback's "X" and "P" are not logged.
    auto lines = traffic();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "P\n"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "X\n"), 1);
}

// Bytes without a line end (the two sides at different baud rates while the device streams)
// end a read once they pass any real reply's length, as silence would; the noise here lasts ten
// minutes, which a reader without that bound would sit through.
TEST_F(Connection, NoiseWithoutLineEndsEndsTheReadLikeSilence) {
    struct Row {
        const char* name;
        std::optional<char> noiseFrom;
        std::uint32_t deviceBaudRate;
        bool ready;  // otherwise the failure path with "unexpected Format"
    };
    // The first row's noise garbles the 460800 attempt, which must still fall back; in the second,
    // both sides stay at 460800 and the noise starts with the reply to "v".
    for (const Row& row : {Row{"at 460800 baud: falls back to 9600", std::nullopt, 9600, true},
                           Row{"after the version command", 'v', 460800, false}}) {
        SCOPED_TRACE(row.name);
        device.reset();
        useSample(kSample);
        auto start = runtime.now();
        emulator->faults().deviceBaudRate = row.deviceBaudRate;
        emulator->faults().noiseAtHostBaud = 460800;
        emulator->faults().noiseFromCommand = row.noiseFrom;
        emulator->faults().noiseUntil = start + 600s;
        connect();
        // Thirty seconds is far below the 600 s that the noise lasts, so only a bounded read can
        // pass here.
        EXPECT_LT(runtime.now() - start, 30s);
        if (row.ready) {
            EXPECT_TRUE(device->info().get());
            EXPECT_FALSE(device->failed().get());
            EXPECT_EQ(emulator->hostBaudRate(), 9600u);
            EXPECT_EQ(emulator->commands(), (std::vector<std::string>{"X", "P", "v", "X"}));
        } else {
            EXPECT_FALSE(device->info().get());
            EXPECT_TRUE(device->failed().get());
            // The noisy reply to "v" is taken as the version line and rejected, so the failure
            // path runs with this text.
            EXPECT_EQ(device->error().get(), "unexpected Format");
        }
        EXPECT_FALSE(device->busy().get());
    }
}

// Noise that trickles in, a byte a poll, never lets the wait for silence end: the reply line
// still ends 3 s past that wait, so the phase falls back to 9600 baud within its own waits (0.5
// and 0.6 s before "P", 2.4 s of silence) and that margin.
TEST_F(Connection, SlowNoiseReachesTheFallBackWithinTheWaitsAndTheMargin) {
    useSample(kSample);
    emulator->faults().deviceBaudRate = 9600;
    emulator->faults().noiseAtHostBaud = 460800;
    emulator->faults().noiseBytesPerSecond = 10;
    auto start = runtime.now();
    std::mutex mutex;
    std::optional<platform::Duration> fellBackAfter;
    // The after-hook runs on the device thread after each driver call, so the mutex guards
    // fellBackAfter against the test thread. Only the first SetBaudRate that leaves the host at
    // 9600 is timed.
    backend->after = [&](Call call, std::uint8_t) {
        std::lock_guard lock(mutex);
        if (call == Call::SetBaudRate && emulator->hostBaudRate() == 9600 && !fellBackAfter)
            fellBackAfter = runtime.now() - start;
    };
    connectReady();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(fellBackAfter);
    // 1.1 s of fixed waits, then 2.4 s of silence, then the 3 s margin: the fallback must come
    // within 6.5 s.
    EXPECT_LE(*fellBackAfter, 1100ms + 2400ms + 3000ms);
    EXPECT_TRUE(logged("Reading timeout. Trying other baud rate."));
    EXPECT_EQ(emulator->commands(), (std::vector<std::string>{"X", "P", "v", "X"}));
}

TEST_F(Connection, RecoversFromAWrongPCModeReply) {
    useSample(kSample);
    // The first "P" gets an echo followed by a line other than the PC-Mode reply, which sends the
    // connection into its recovery.
    emulator->faults().replies['P'].push_back("P\r\nHallo\r\n");
    connectReady();
    EXPECT_TRUE(logged("cancel protocol Transfer"));
    auto commands = emulator->commands();
    // "P", ESC until the device stays silent, "X", "P" again, then the version.
    ASSERT_GE(commands.size(), 6u);
    EXPECT_EQ(commands[1], "P");
    // Recovery sends ESC until the device stays silent; with this emulator that takes exactly ten
    // ESC before "X" and "P" are sent again.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "\x1b"), 10);
    EXPECT_EQ((std::vector<std::string>(commands.end() - 4, commands.end())),
              (std::vector<std::string>{"X", "P", "v", "X"}));
    auto lines = traffic();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ESC\n"), 10);
    // The odd second line is consumed without being logged.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Hallo\r\n"), 0);
    // The reply after the repeated "P" is taken unseen: its second line.
    EXPECT_TRUE(logged("<- PC-Mode gestartet\r\n"));
}

// One row of the failure table: a label, a fault script applied before connecting, the expected
// error text or localization key, and, when set, the device's expected command record. When
// commands is unset, that record is not compared.
struct FailureCase {
    const char* name;
    std::function<void(EmulatorFaults&)> script;
    std::string error;
    std::optional<std::vector<std::string>> commands;  // what the device understood
};

class ConnectionFailure : public trtest::UsbDeviceTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectionFailure, TakesTheFailurePath) {
    // The script must change the faults before connect(), because the connection reads them as it
    // goes.
    const FailureCase& c = GetParam();
    useSample(kSample);
    c.script(emulator->faults());
    connect();
    // Texts that are looked up are given by identifier.
    std::string expected = c.error.rfind("errors.", 0) == 0 ? L(c.error) : c.error;
    EXPECT_EQ(device->error().get(), expected);
    EXPECT_TRUE(device->failed().get());
    EXPECT_FALSE(device->busy().get());
    EXPECT_TRUE(device->connected().get());
    EXPECT_FALSE(device->info().get());
    // Every failure here leaves the emulator's handle closed.
    EXPECT_FALSE(emulator->isOpen());
    if (c.commands) {
        EXPECT_EQ(emulator->commands(), *c.commands);
    }
}

// A localization key rather than the displayed text; it is resolved through L wherever it is
// compared.
const std::string kFirmwareText = "errors.device.firmware.description";

INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectionFailure,
    ::testing::Values(
        FailureCase{"SetVIDPID",
                    [](EmulatorFaults& f) {
                        // Each failure names the driver call, which call of that kind fails (1
                        // being the first), the status it returns, and a final count.
                        f.failures.push_back({Call::SetVIDPID, 1, FT_OTHER_ERROR, 1});
                    },
                    "VID/PID set to TR ... failed !", std::vector<std::string>{}},
        FailureCase{"DeviceList",
                    [](EmulatorFaults& f) {
                        f.failures.push_back({Call::CreateDeviceInfoList, 1, FT_IO_ERROR, 1});
                    },
                    "Driver Error: I/O Error", std::vector<std::string>{}},
        FailureCase{"OpenAfterAnEmptyList",
                    [](EmulatorFaults& f) {
                        // The first five device-list calls come back empty; after that the
                        // connection still tries Open, which fails.
                        f.emptyListCalls = 5;
                        f.failures.push_back({Call::Open, 1, FT_DEVICE_NOT_FOUND, 1});
                    },
                    "Driver Error: device not found", std::vector<std::string>{}},
        FailureCase{"QueueStatusOfTheFirstReply",
                    [](EmulatorFaults& f) {
                        // FT_IO_ERROR has the value 4, hence "Driver return code: 4", after "X"
                        // and "P" were already understood.
                        f.failures.push_back({Call::GetQueueStatus, 1, FT_IO_ERROR, 1});
                    },
                    "Driver return code: 4", std::vector<std::string>{"X", "P"}},
        FailureCase{"ReadOfTheFirstReply",
                    [](EmulatorFaults& f) {
                        f.failures.push_back({Call::Read, 1, FT_INSUFFICIENT_RESOURCES, 1});
                    },
                    "Driver return code: 5", std::vector<std::string>{"X", "P"}},
        FailureCase{"VersionLineIsNoVersionLine",
                    [](EmulatorFaults& f) { f.replies['v'].push_back("v\r\nStandard\r\n"); },
                    "unexpected Format", std::vector<std::string>{"X", "P", "v"}},
        FailureCase{"SilentAfterTheHandshake", [](EmulatorFaults& f) { f.silentFromCommand = 'v'; },
                    "unexpected Format", std::nullopt},
        FailureCase{"NoReplyToTheRepeatedP",
                    [](EmulatorFaults& f) {
                        f.replies['P'].push_back("P\r\nHallo\r\n");
                        // The empty second reply leaves the repeated "P" unanswered, so recovery
                        // ends with the firmware error.
                        f.replies['P'].push_back("");
                    },
                    kFirmwareText,
                    std::vector<std::string>{"X", "P", "\x1b", "\x1b", "\x1b", "\x1b", "\x1b",
                                             "\x1b", "\x1b", "\x1b", "\x1b", "\x1b", "X", "P"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connection, OpenFailureIsLoggedAndTheListIsTriedFiveTimes) {
    useSample(kSample);
    emulator->faults().emptyListCalls = 5;
    emulator->faults().failures.push_back({Call::Open, 1, FT_DEVICE_NOT_FOUND, 1});
    auto start = runtime.now();
    connect();
    // Five empty lists exhaust the attempts; since none listed a device, the info list is never
    // fetched, yet Open is still tried once.
    EXPECT_EQ(emulator->callCount(Call::CreateDeviceInfoList), 5);
    EXPECT_EQ(emulator->callCount(Call::GetDeviceInfoList), 0);
    EXPECT_EQ(emulator->callCount(Call::Open), 1);
    // Five list attempts take at least a second of virtual time.
    EXPECT_GE(runtime.now() - start, 1000ms);
    // The status is logged as its number: 2 is FT_DEVICE_NOT_FOUND in the status table below.
    EXPECT_TRUE(logged("failed opening device: 2"));
}

TEST_F(Connection, ClosesHandlesLeftOpenByADroppedDevice) {
    useSample(kSample);
    connectReady();
    auto first = device;
    device.reset();
    // The dropped device keeps its handle; the next one closes it before it opens its own.
    connectReady();
    EXPECT_EQ(emulator->callCount(Call::Close), 1);
    // The device object is the link itself, so the cast reaches the handle the dropped device
    // still holds.
    EXPECT_NE(link().handle(), static_cast<TRUSBDeviceLink&>(*first).handle());
    EXPECT_TRUE(emulator->isOpen());
}

TEST_F(Connection, RecoveryFailureLogsTheFirmwareWarningAndReadsNothingMore) {
    useSample(kSample);
    emulator->faults().replies['P'].push_back("P\r\nHallo\r\n");
    emulator->faults().replies['P'].push_back("");
    connect();
    EXPECT_TRUE(logged("No return on P command. Perhaps old firmware?"));
    EXPECT_EQ(device->error().get(), L(kFirmwareText));
}

// Only the second "X", the last of the phase, goes unanswered, and each read that times out there
// is logged as an empty line with an empty "<- " entry.
TEST_F(Connection, TimeOutsAfterTheLastXAreLoggedAsEmptyLines) {
    useSample(kSample);
    emulator->faults().silentFromCommand = 'X';
    emulator->faults().silentFromOccurrence = 2;
    connectReady();
    auto lines = traffic();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(lines.end() - 3, lines.end())),
              (std::vector<std::string>{"X\n", "", ""}));
    EXPECT_TRUE(logged("<- "));
}

// ----- line reader -----

class LineReader : public trtest::UsbDeviceTest {
protected:
    // Each reader case starts from a ready connection, so the device's own replies are already
    // consumed.
    void SetUp() override {
        useSample(kSample);
        connectReady();
    }
    std::optional<std::string> read(Error* error = nullptr) {
        // Reads on the link's own handle; the error is filled in only when a pointer is given.
        return link().readLineFromHandle(link().handle(), error);
    }
};

TEST_F(LineReader, TwoLinesInOneChunk) {
    emulator->send("first\r\nsecond\r\n");
    EXPECT_EQ(read(), "first\r\n");
    int polls = emulator->callCount(Call::GetQueueStatus);
    EXPECT_EQ(read(), "second\r\n");
    // The second line comes from what the first read buffered, with no further poll of the driver
    // queue.
    EXPECT_EQ(emulator->callCount(Call::GetQueueStatus), polls);
}

TEST_F(LineReader, PartialLineThenSilenceTimesOutAndKeepsTheText) {
    emulator->send("par");
    auto start = runtime.now();
    Error error;
    // A timeout returns an empty line with code -3 after 2.4 s of silence; the partial text stays
    // buffered and is joined to the next chunk.
    EXPECT_EQ(read(&error), "");
    EXPECT_EQ(error.domain(), TRDeviceErrorDomain);
    EXPECT_EQ(error.code(), -3);
    EXPECT_EQ(error.localizedDescription(), "Timeout");
    EXPECT_GE(runtime.now() - start, 2400ms);
    emulator->send("tial\r\n");
    EXPECT_EQ(read(), "partial\r\n");
}

TEST_F(LineReader, AZeroByteEndsWhatAChunkAdds) {
    emulator->send(std::string("ab\0cd", 5));
    Error error;
    // The zero byte drops "cd", which came later in the same chunk; "ab" waits for the rest of its
    // line.
    EXPECT_EQ(read(&error), "");
    emulator->send("ef\r\n");
    EXPECT_EQ(read(), "abef\r\n");
}

TEST_F(LineReader, StopRequestEndsPollingAtOnceButBufferedLinesStillCome) {
    emulator->send("one\r\n");
    // "one" still sits at the emulator side, not in the link's buffer.
    link().setCancelOnline(true);
    // Nothing buffered yet: the time-out comes at once, without asking the driver.
    int polls = emulator->callCount(Call::GetQueueStatus);
    auto start = runtime.now();
    Error error;
    EXPECT_EQ(read(&error), "");
    EXPECT_EQ(error.code(), -3);
    EXPECT_EQ(emulator->callCount(Call::GetQueueStatus), polls);
    // No virtual time passes: the stop request skips both the wait and the poll.
    EXPECT_EQ(runtime.now(), start);
    link().setCancelOnline(false);
    EXPECT_EQ(read(), "one\r\n");
    emulator->send("two\r\nthree\r\n");
    EXPECT_EQ(read(), "two\r\n");
    link().setCancelOnline(true);
    // "three" was buffered together with "two", so even a stop request still delivers it.
    EXPECT_EQ(read(), "three\r\n");
    link().setCancelOnline(false);
}

TEST_F(LineReader, DriverFailureGivesNothingAndTheDriverError) {
    int next = emulator->callCount(Call::GetQueueStatus) + 1;
    emulator->updateFaults([&](EmulatorFaults& f) {
        // Only the next queue-status poll fails, and only once.
        f.failures.push_back({Call::GetQueueStatus, next, FT_IO_ERROR, 1});
    });
    Error error;
    EXPECT_EQ(read(&error), std::nullopt);
    EXPECT_EQ(error.domain(), TRDeviceErrorDomain);
    EXPECT_EQ(error.code(), 4);
    EXPECT_EQ(error.localizedDescription(), "Driver return code: 4");
    // The fault has passed, so this read polls normally and times out with an empty line.
    EXPECT_EQ(read(nullptr), "");  // no error asked for: still answers
}

TEST(DriverStatus, Texts) {
    struct Row {
        FT_STATUS status;
        const char* text;
    };
    // Statuses 2 and 3 share one text; 0, and every value above 7 that is listed, give the
    // unknown-status text.
    for (Row row :
         {Row{0, "Driver Error: unknown status"}, Row{1, "Driver Error: invalid handle"},
          Row{2, "Driver Error: device not found"}, Row{3, "Driver Error: device not found"},
          Row{4, "Driver Error: I/O Error"}, Row{5, "Driver Error: insufficient resources"},
          Row{6, "Driver Error: invalid parameter"}, Row{7, "Driver Error: invalid baud rate"},
          Row{8, "Driver Error: unknown status"}, Row{18, "Driver Error: unknown status"}}) {
        EXPECT_EQ(TRUSBDeviceLink::textForFtStatus(row.status), row.text) << row.status;
    }
    // errorWithFTStatus keeps the raw number in its code and text rather than the driver text that
    // textForFtStatus gives.
    Error error = TRUSBDeviceLink::errorWithFTStatus(6);
    EXPECT_EQ(error.domain(), TRDeviceErrorDomain);
    EXPECT_EQ(error.code(), 6);
    EXPECT_EQ(error.localizedDescription(), "Driver return code: 6");
    EXPECT_EQ(std::string(TRDeviceErrorDomain), "org.tavonrelik.reader.Device");
}

}  // namespace
