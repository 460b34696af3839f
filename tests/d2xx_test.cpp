/*
 * Exercises the D2XX driver layer against an emulated dosimeter on a virtual clock, and the
 * libusb-based backend and its bulk receiver with no converter attached. EmulatorTest installs a
 * VirtualRuntime, builds an EmulatedDosimeter from dump text and opens it in the device link's
 * order of calls: ids, list, open, purge, flow, latency, baud, timeouts, line format. Bytes go in
 * one write per character, and replies reach the host only as the runtime is advanced past their
 * wire time, so each check pairs a send with an advance before take. faults() scripts noise,
 * silence, unplugs and driver errors. FakeBulkInput plays the bulk reads an FtdiReceiver issues
 * from its own thread.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EmulatedDosimeter.h"
#include "FtdiBackend.h"
#include "VirtualRuntime.h"
#include "ftd2xx.h"

using namespace std::chrono_literals;
using platform::d2xx::Call;
using platform::d2xx::EmulatedDosimeter;
using platform::d2xx::EmulatorFaults;
using platform::d2xx::FtdiBackend;
using platform::d2xx::FtdiReceiver;
using platform::d2xx::OnlineReadings;

namespace {

// The device clock is read from the date and time words of this line, 17.03.21 12:34:56 giving
// 2021-03-17 12:34:56, and written back into it.
const std::string kVersionLine = "Version 7.03LB07 12345 0040 17.03.21 12:34:56";
// Two 64-character protocol lines; dumpText appends two characters to each, giving lines of 66.
const std::string kLine1(64, '0');
const std::string kLine2(64, 'F');

// A dump puts each command letter on a line of its own, followed by the lines the device answers
// with; eol lets a test build the same dump with LF or CR ends, and the last protocol line has no
// line end.
std::string dumpText(const std::string& eol = "\r\n") {
    return "v" + eol + kVersionLine + eol +      //
           "h" + eol + "Hardware 3.1" + eol +    //
           "s" + eol + "0001 0002 0003" + eol +  //
           "c" + eol + "TAVON-RELIK SoftCal gueltig" + eol + "B0 01 00 00 00 00" + eol +
           "FFFFFFFF0000E803F401" + eol +  //
           "b" + eol + "TAVON-RELIK Protokoll" + eol + kLine1 + "00" + eol + kLine2 + "E0";
}

// The escape byte alone: it gets no reply in the dialogue, stops readings in online mode, and is
// recorded by commands() either way.
const std::string kESC = "\x1b";

// The host side as the device link drives it.
class EmulatorTest : public ::testing::Test {
protected:
    // Every test starts from the CRLF dump; tests that need other text or faults replace or change
    // device before calling connect, which opens the handle the helpers use.
    void SetUp() override {
        device = EmulatedDosimeter::fromDumpText(dumpText());
        ASSERT_TRUE(device);
    }

    // The defaults are the line the emulated device listens on, 460800 baud, 7 data bits, 1 stop
    // bit, even parity; other values make the line mismatch. As ASSERTs in a helper, a failure
    // returns only from connect and the test goes on.
    void connect(ULONG baud = 460800, UCHAR bits = FT_BITS_7, UCHAR stop = FT_STOP_BITS_1,
                 UCHAR parity = FT_PARITY_EVEN) {
        ASSERT_EQ(device->setVIDPID(0x0403, 0xD678), FT_OK);
        DWORD count = 0;
        ASSERT_EQ(device->createDeviceInfoList(&count), FT_OK);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(device->open(0, &handle), FT_OK);
        device->purge(handle, FT_PURGE_RX | FT_PURGE_TX);
        device->setFlowControl(handle, FT_FLOW_NONE, 0, 0);
        device->setLatencyTimer(handle, 2);
        ASSERT_EQ(device->setBaudRate(handle, baud), FT_OK);
        device->setTimeouts(handle, 2000, 1000);
        ASSERT_EQ(device->setDataCharacteristics(handle, bits, stop, parity), FT_OK);
    }

    // One single-byte write per character, as the device link writes.
    void send(const std::string& bytes, platform::Duration pause = 0ns) {
        // Each byte is its own write and the runtime advances by pause after it, so a 500 ms pause
        // spreads a 14-byte clock text over 7 s; with zero pause every byte lands at the same
        // instant.
        for (char c : bytes) {
            DWORD written = 0;
            ASSERT_EQ(device->write(handle, &c, 1, &written), FT_OK);
            ASSERT_EQ(written, 1u);
            runtime.advance(pause);
        }
    }

    // Reads exactly what getQueueStatus reports and never advances time, so a reply still on the
    // wire stays for a later take; the resize covers a read returning fewer bytes.
    std::string take() {
        DWORD waiting = 0;
        EXPECT_EQ(device->getQueueStatus(handle, &waiting), FT_OK);
        std::string bytes(waiting, '\0');
        DWORD got = 0;
        EXPECT_EQ(device->read(handle, bytes.data(), waiting, &got), FT_OK);
        bytes.resize(got);
        return bytes;
    }

    // Lets the virtual clock run first so the bytes falling due within wait have arrived.
    std::string after(platform::Duration wait) {
        runtime.advance(wait);
        return take();
    }

    // The default 2 s outlasts each short reply at either baud rate; long replies such as a
    // sample's protocol block pass a longer wait.
    std::string command(const std::string& bytes, platform::Duration wait = 2s) {
        send(bytes);
        return after(wait);
    }

    // Nothing reaches the host until the test advances this clock, which keeps wire timing exact
    // to the nanosecond.
    trtest::VirtualRuntime runtime;
    // Declared after runtime so runtime exists first; members are destroyed in reverse order, so
    // device goes first, then this installation, then runtime.
    trtest::ScopedRuntime installed{runtime};
    std::unique_ptr<EmulatedDosimeter> device;
    // Set by connect; after close or unplug the old value stays here, which tests use to check old
    // handles are refused.
    FT_HANDLE handle = nullptr;
};

// --- Dialogues -------------------------------------------------------------------------------

TEST_F(EmulatorTest, AnswersEveryCommandOfTheDialogueByteForByte) {
    // The rows run in order on one connection, each in the mode earlier rows left: before P, v and
    // b go unanswered while X answers anyway; after the second X, h is silent again. Only the v,
    // b, X and P replies echo the letter first; c, h and s send their dump lines alone, and q and
    // ESC get nothing.
    connect();
    struct Row {
        std::string command;
        std::string reply;
    } rows[] = {
        {"v", ""},  // outside PC mode
        {"b", ""},
        {"X", "X\r\nPC-Mode beendet\r\n"},
        {"P", "P\r\nPC-Mode gestartet\r\n"},
        {"v", "v\r\n" + kVersionLine + "\r\n"},
        {"c", "TAVON-RELIK SoftCal gueltig\r\nB0 01 00 00 00 00\r\nFFFFFFFF0000E803F401\r\n"},
        {"h", "Hardware 3.1\r\n"},
        {"s", "0001 0002 0003\r\n"},
        {"b", "b\r\nTAVON-RELIK Protokoll\r\n" + kLine1 + "00\r\n" + kLine2 + "E0\r\n"},
        {"q", ""},
        {kESC, ""},
        {"X", "X\r\nPC-Mode beendet\r\n"},
        {"h", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(command(row.command), row.reply) << row.command;
    // commands() lists every command heard, answered or not, in arrival order.
    EXPECT_EQ(device->commands(), (std::vector<std::string>{"v", "b", "X", "P", "v", "c", "h", "s",
                                                            "b", "q", kESC, "X", "h"}));
}

TEST_F(EmulatorTest, ReadsDumpTextsWithAnyLineEndAndASkippedStandardBlock) {
    // The same dump with LF-only and CR-only ends must parse to the same version line.
    for (const std::string eol : {"\n", "\r"}) {
        device = EmulatedDosimeter::fromDumpText(dumpText(eol));
        ASSERT_TRUE(device);
        EXPECT_EQ(device->versionLine(), kVersionLine);
    }
    // The first v block holds Standard and the second the real line; versionLine must come from
    // the second. The empty line after AB is not sent back with the b reply.
    device = EmulatedDosimeter::fromDumpText("v\r\nStandard\r\nv\r\n" + kVersionLine +
                                             "\r\nb\r\nTAVON-RELIK Protokoll\r\nAB\r\n\r\n");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->versionLine(), kVersionLine);
    connect();
    EXPECT_EQ(command("P"), "P\r\nPC-Mode gestartet\r\n");
    EXPECT_EQ(command("h"), "");  // a block the dump lacks
    EXPECT_EQ(command("b"), "b\r\nTAVON-RELIK Protokoll\r\nAB\r\n");

    // A dump without a v block, or whose v block has no line, yields no device.
    EXPECT_FALSE(EmulatedDosimeter::fromDumpText("b\r\nTAVON-RELIK Protokoll\r\n"));
    EXPECT_FALSE(EmulatedDosimeter::fromDumpText("v"));
    Error error;
    // A file that cannot be opened yields no device and an error whose text names the path.
    EXPECT_FALSE(EmulatedDosimeter::fromFile("/nonexistent/dump.dat", &error));
    EXPECT_NE(error.localizedDescription().find("/nonexistent/dump.dat"), std::string::npos);
}

TEST_F(EmulatorTest, ClockCommandSetsARunningClockThatTheVersionLineShows) {
    using namespace std::chrono;
    connect();
    EXPECT_EQ(device->deviceClock(), local_days{2021y / 3 / 17} + 12h + 34min + 56s);
    EXPECT_EQ(command("P"), "P\r\nPC-Mode gestartet\r\n");

    // One byte every half second, as the clock setting writes it; no answer before the LF.
    send("t050324140709\r", 500ms);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(command("\n", 100ms), "Datum und Zeit gestellt\r\n");
    EXPECT_EQ(device->deviceClock(), local_days{2024y / 3 / 5} + 14h + 7min + 9s);
    EXPECT_EQ(device->commands(), (std::vector<std::string>{"P", "t050324140709\r\n"}));

    // Traced: after the LF, 0.1 s and then 61 s pass, so v shows 14:08:10; after the 0.9 s wait
    // the clock reads 14:08:11, 62 s past the setting.
    runtime.advance(61s);
    EXPECT_EQ(command("v", 900ms), "v\r\nVersion 7.03LB07 12345 0040 05.03.24 14:08:10\r\n");
    EXPECT_EQ(device->deviceClock(), local_days{2024y / 3 / 5} + 14h + 8min + 11s);

    // Invalid dates change nothing; a clock text cut by another command is dropped.
    for (const std::string text : {"t310224000000\r\n", "t05032414070\r\n", "t050324240000\r\n"})
        EXPECT_EQ(command(text), "Datum ungueltig\r\n") << text;
    // The v arrives mid-text, so the partial t0503 is recorded as a command of its own and
    // dropped, and v is answered at once.
    EXPECT_EQ(command("t0503v"), "v\r\nVersion 7.03LB07 12345 0040 05.03.24 14:08:17\r\n");
    EXPECT_EQ(device->commands().back(), "v");
    EXPECT_EQ(device->commands()[device->commands().size() - 2], "t0503");

    // Outside PC mode the clock text is not taken.
    EXPECT_EQ(command("X"), "X\r\nPC-Mode beendet\r\n");
    // Two more 2 s commands bring the clock to 14:08:23; the t text outside PC mode left it
    // running untouched.
    EXPECT_EQ(command("t010125000000\r\n"), "");
    EXPECT_EQ(device->deviceClock(), local_days{2024y / 3 / 5} + 14h + 8min + 23s);
}

TEST_F(EmulatorTest, ClockAcrossMidnightAndAFourDigitYear) {
    using namespace std::chrono;
    // A four-digit year parses too and is written back with four digits.
    device = EmulatedDosimeter::fromDumpText(
        "v\r\nVersion 7.03LB07 12345 0040 17.03.2021 "
        "12:34:56\r\n");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->deviceClock(), local_days{2021y / 3 / 17} + 12h + 34min + 56s);
    device->setDeviceClock(local_days{2024y / 12 / 31} + 23h + 59min + 58s);
    // Three seconds from 23:59:58 on 31 December roll the date into 01.01.2025 00:00:01.
    runtime.advance(3s);
    EXPECT_EQ(device->versionLine(), "Version 7.03LB07 12345 0040 01.01.2025 00:00:01");

    // A version line without clock words stays as it is.
    device = EmulatedDosimeter::fromDumpText("v\r\nVersion 6.01LB\r\n");
    // The clock changes, but a line without date and time words comes back as read.
    device->setDeviceClock(local_days{2024y / 1 / 1});
    EXPECT_EQ(device->versionLine(), "Version 6.01LB");
}

// The clock set this far from the computer's local time, to the nearest second, running on.
TEST_F(EmulatorTest, ClockOffsetFromTheComputersClock) {
    using namespace std::chrono;
    // Local wall-clock seconds: whole seconds since the epoch plus the zone offset localtime_r
    // reports in tm_gmtoff at that instant.
    const auto local = [](platform::TimePoint at) {
        const std::time_t whole = system_clock::to_time_t(floor<seconds>(at));
        std::tm tm{};
        localtime_r(&whole, &tm);
        return local_seconds(floor<seconds>(at).time_since_epoch() + seconds(tm.tm_gmtoff));
    };
    const auto start = runtime.now();
    struct Row {
        milliseconds past;  // where the computer's clock stands within its second
        seconds offset;
        seconds shown;  // the device clock from the computer's whole second
    };
    // Each row sets a whole-second offset at a different point within the computer's second; shown
    // is what the device clock must read against local(start), reflecting rounding to the nearest
    // second.
    for (const Row& row : {Row{0ms, 91s, 92s}, Row{499ms, -91s, -90s}, Row{500ms, 0s, 1s},
                           Row{999ms, -91s, -90s}}) {
        SCOPED_TRACE(row.past.count());
        runtime.setNow(start + row.past);
        device->setDeviceClockOffset(row.offset);
        EXPECT_EQ(device->deviceClock(), local(start) + row.shown);
    }
    // The last row left the clock 90 s behind local(start); ten seconds on it is still 90 s
    // behind, so it runs with the computer's time.
    runtime.advance(10s);
    EXPECT_EQ(device->deviceClock(), local(start) - 90s + 10s);
}

TEST_F(EmulatorTest, OnlineModeWritesAReadingEverySecondUntilStopped) {
    connect();
    // R gives a reading each second, the first one second after the command; its 10 characters
    // need 217 us on the wire, so none has come at 999 ms and one has at 1001 ms.
    send("R");
    EXPECT_EQ(after(999ms), "");
    EXPECT_EQ(after(2ms), "0,12 uSv\r\n");  // a line takes 217 us on the wire
    EXPECT_EQ(after(2s), "0,12 uSv\r\n0,12 uSv\r\n");
    EXPECT_EQ(device->onlineMode(), 'R');
    // ESC stops the readings; nothing comes in the next 5 s.
    EXPECT_EQ(command(kESC, 5s), "");
    EXPECT_EQ(device->onlineMode(), std::nullopt);

    // OnlineReadings holds the unit, the R values and the D values; D cycles through its values a
    // second apart, 1.5, 2500, then 1.5 again.
    device->setOnlineReadings(OnlineReadings{"Sv", {0.12}, {1.5, 2500}});
    send("D");
    EXPECT_EQ(after(3001ms), "1,50 uSv\r\n2,500 mSv\r\n1,50 uSv\r\n");
    // X leaves PC mode and ends the D output, so the next 3 s bring nothing.
    EXPECT_EQ(command("X", 500ms), "X\r\nPC-Mode beendet\r\n");
    EXPECT_EQ(after(3s), "");

    // R is taken outside PC mode too. After 1.5 s one reading has arrived and P is read with
    // nothing of its reply there; the reply follows and stops the readings, so none comes after
    // it.
    send("R");
    runtime.advance(1500ms);
    EXPECT_EQ(command("P", 0ms), "0,12 uSv\r\n");
    EXPECT_EQ(after(1s), "P\r\nPC-Mode gestartet\r\n");  // and no reading after "P"
}

TEST_F(EmulatorTest, ReadingLinesInBothUnits) {
    // Values are micro units: below 1000 they print with two decimals and a comma after u, 999.994
    // rounding to 999,99; from 1000 they are divided by 1000 and print with three decimals after
    // m. rem values show a hundred times larger: 0.05 gives 5,00 urem, 12 gives 1200 urem, printed
    // 1,200 mrem.
    struct Row {
        std::string unit;
        double value;
        std::string line;
    } rows[] = {
        {"Sv", 0.12, "0,12 uSv\r\n"},  {"Sv", 999.994, "999,99 uSv\r\n"},
        {"Sv", 1500, "1,500 mSv\r\n"}, {"rem", 0.05, "5,00 urem\r\n"},
        {"rem", 12, "1,200 mrem\r\n"}, {"Sv", 0, "0,00 uSv\r\n"},
    };
    for (const auto& row : rows) {
        device = EmulatedDosimeter::fromDumpText(dumpText());
        // A fresh device and connection for each row, so each R times its first reading from the
        // command.
        connect();
        device->setOnlineReadings(OnlineReadings{row.unit, {row.value}, {}});
        EXPECT_EQ(command("R", 1001ms), row.line) << row.value << row.unit;
        // No dose values: "D" writes nothing.
        EXPECT_EQ(command("D", 2s), "");
    }
}

TEST_F(EmulatorTest, ServesEverySampleDump) {
    int samples = 0;
    // TR_SAMPLES_DIR comes from the build; only .dat files count, and at least one must be found.
    for (const auto& entry : std::filesystem::directory_iterator(TR_SAMPLES_DIR)) {
        if (entry.path().extension() != ".dat") continue;
        ++samples;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        device = EmulatedDosimeter::fromFile(entry.path().string());
        ASSERT_TRUE(device) << entry.path();
        connect();
        // The dump text is what the device sends: its version line, and its protocol block
        // line by line after the device's two header lines.
        const auto versionEnd = text.find("\r\n", 3);
        EXPECT_EQ(command("P"), "P\r\nPC-Mode gestartet\r\n");
        // Each sample begins with v and CRLF, so its version line runs from offset 3 to the next
        // CRLF. The b reply must equal everything from the b line on, plus the CRLF the dump's
        // last line lacks; 10 s lets a long block cross the wire.
        EXPECT_EQ(command("v"), "v\r\n" + text.substr(3, versionEnd - 3) + "\r\n");
        EXPECT_EQ(command("b", 10s), text.substr(text.find("\r\nb\r\n") + 2) + "\r\n")
            << entry.path();
    }
    EXPECT_GT(samples, 0);
}

// --- Wire timing -----------------------------------------------------------------------------

TEST_F(EmulatorTest, BytesArriveAtTheWireRateOfTheBaudRate) {
    // 10 bits a character: 21701.39 ns at 460800 baud, 1041666.67 ns at 9600.
    connect();
    // At 460800 baud a character lands every 21701.39 ns: nothing at 21701 ns, the echoed P at
    // 21702 ns. By 5 x 21702 = 108510 ns five have come, the fifth being due at 108506.9 ns.
    send("P");
    EXPECT_EQ(after(21701ns), "");
    EXPECT_EQ(after(1ns), "P");
    EXPECT_EQ(after(21702ns * 4), "\r\nPC");  // characters 2 to 5 by 108.51 us
    EXPECT_EQ(after(1ms), "-Mode gestartet\r\n");

    // A second reply waits for the first one to leave the wire.
    send("v");
    send("h");
    // v and h go in together. The v reply is 3 + 45 + 2 = 50 characters; 50 x 21702 ns covers them
    // all while the first h character, due at 51 character times, has not come. The 14 characters
    // of the h reply follow.
    const std::string v = "v\r\n" + kVersionLine + "\r\n";
    runtime.advance(std::chrono::nanoseconds(21702 * v.size()));
    EXPECT_EQ(take(), v);
    EXPECT_EQ(after(std::chrono::nanoseconds(21702 * 14)), "Hardware 3.1\r\n");

    device = EmulatedDosimeter::fromDumpText(dumpText());
    // At 9600 baud a character takes 1041666.67 ns. After 10 ms, 9 have come; at 22 x 1041666 =
    // 22916652 ns the 22nd, due at 22916666.7 ns, has not, so 12 more arrive and the LF needs 20
    // ns more.
    device->faults().deviceBaudRate = 9600;
    connect(9600);
    send("P");
    EXPECT_EQ(after(10ms), "P\r\nPC-Mod");  // 9.6 characters
    EXPECT_EQ(after(1041666ns * 22 - 10ms), "e gestartet\r");
    EXPECT_EQ(after(20ns), "\n");
}

TEST_F(EmulatorTest, PurgeDropsWhatHasArrivedButNotWhatIsStillOnTheWire) {
    connect();
    send("P");
    // By 3 x 21702 ns, P, CR and LF have arrived; purge drops them, and the 19 characters still on
    // the wire arrive afterwards.
    runtime.advance(21702ns * 3);
    EXPECT_EQ(device->purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_EQ(after(1s), "PC-Mode gestartet\r\n");

    // Reads take at most what is asked for and what has arrived.
    send("v");
    runtime.advance(1s);
    char bytes[4];
    DWORD got = 0;
    // A 4-byte read takes 4 of the 50 arrived characters; take gets the rest, and a later read
    // with nothing waiting returns FT_OK with 0.
    EXPECT_EQ(device->read(handle, bytes, 4, &got), FT_OK);
    EXPECT_EQ(std::string(bytes, got), "v\r\nV");
    EXPECT_EQ(take(), "ersion 7.03LB07 12345 0040 17.03.21 12:34:56\r\n");
    EXPECT_EQ(device->read(handle, bytes, 4, &got), FT_OK);
    EXPECT_EQ(got, 0u);
}

TEST_F(EmulatorTest, ALineThatDoesNotMatchTheDeviceStaysSilent) {
    // A host line differing from the device in baud, data bits, stop bits or parity leaves the P
    // unheard: no reply, no PC mode, no command recorded. written() still holds the P, so it
    // records what the host sent, not what the device understood.
    struct Row {
        ULONG deviceBaud;
        ULONG hostBaud;
        UCHAR bits, stop, parity;
        bool answered;
    } rows[] = {
        {460800, 460800, FT_BITS_7, FT_STOP_BITS_1, FT_PARITY_EVEN, true},
        {460800, 9600, FT_BITS_7, FT_STOP_BITS_1, FT_PARITY_EVEN, false},
        {9600, 460800, FT_BITS_7, FT_STOP_BITS_1, FT_PARITY_EVEN, false},
        {9600, 9600, FT_BITS_7, FT_STOP_BITS_1, FT_PARITY_EVEN, true},
        {460800, 460800, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_EVEN, false},
        {460800, 460800, FT_BITS_7, FT_STOP_BITS_2, FT_PARITY_EVEN, false},
        {460800, 460800, FT_BITS_7, FT_STOP_BITS_1, FT_PARITY_NONE, false},
    };
    for (const auto& row : rows) {
        device = EmulatedDosimeter::fromDumpText(dumpText());
        // A fresh device each row keeps PC mode from carrying over; deviceBaudRate is the rate the
        // device listens and answers at.
        device->faults().deviceBaudRate = row.deviceBaud;
        connect(row.hostBaud, row.bits, row.stop, row.parity);
        EXPECT_EQ(command("P", 3s), row.answered ? "P\r\nPC-Mode gestartet\r\n" : "")
            << row.deviceBaud << " " << row.hostBaud << " " << int(row.bits);
        EXPECT_EQ(device->pcMode(), row.answered);
        EXPECT_EQ(device->written(), "P");
        EXPECT_EQ(device->commands().size(), row.answered ? 1u : 0u);
    }
}

TEST_F(EmulatorTest, DeviceThatNeeds9600AnswersOnceTheHostFallsBack) {
    // The device hears only 9600, so XP at 460800 is lost. Once the host drops to 9600, X and P
    // are heard, and they are the only commands recorded; 600 ms covers the 20-character X reply
    // at about 1 ms a character.
    device->faults().deviceBaudRate = 9600;
    connect();
    EXPECT_EQ(command("XP", 2400ms), "");
    ASSERT_EQ(device->setBaudRate(handle, 9600), FT_OK);
    EXPECT_EQ(device->hostBaudRate(), 9600u);
    EXPECT_EQ(command("X", 600ms), "X\r\nPC-Mode beendet\r\n");
    EXPECT_EQ(command("P"), "P\r\nPC-Mode gestartet\r\n");
    EXPECT_EQ(device->commands(), (std::vector<std::string>{"X", "P"}));
}

TEST_F(EmulatorTest, OutputSentWhileTheHostListensAtAnotherRateIsLost) {
    connect();
    send("b");  // outside PC mode: nothing
    send("P");
    // Five characters of the P reply arrive at 460800; the other 17 pass while the host listens at
    // 9600 and are lost, so switching back yields only those five.
    runtime.advance(21702ns * 5);
    ASSERT_EQ(device->setBaudRate(handle, 9600), FT_OK);
    runtime.advance(1s);
    ASSERT_EQ(device->setBaudRate(handle, 460800), FT_OK);
    EXPECT_EQ(take(), "P\r\nPC");  // the rest went by while the host listened at 9600
}

// --- Faults ----------------------------------------------------------------------------------

TEST_F(EmulatorTest, NoiseAtOneHostRateDrownsTheDialogueUntilItEnds) {
    // Noise reaches the host only while it listens at 460800, from the v command on until 10 s
    // after now; the P before v is answered plainly.
    device->faults().noiseAtHostBaud = 460800;
    device->faults().noiseFromCommand = 'v';
    device->faults().noiseUntil = runtime.now() + 10s;
    connect();
    EXPECT_EQ(command("P", 100ms), "P\r\nPC-Mode gestartet\r\n");
    send("v");
    // 0.1 s at 46080 characters a second, none of them a line end; the version line is lost.
    std::string noise = after(100ms);
    EXPECT_EQ(noise.size(), 4608u);
    EXPECT_EQ(noise.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
    // Not heard at another rate; a queue nobody reads keeps at most 64 KiB.
    ASSERT_EQ(device->setBaudRate(handle, 9600), FT_OK);
    EXPECT_EQ(after(1s), "");
    ASSERT_EQ(device->setBaudRate(handle, 460800), FT_OK);
    // Five seconds would bring 230400 bytes; the queue stops at 65536.
    EXPECT_EQ(after(5s).size(), 65536u);
    // Once it ends, the dialogue comes through again.
    runtime.advance(5s);
    take();
    EXPECT_EQ(command("X", 100ms), "X\r\nPC-Mode beendet\r\n");

    // At a rate of its own: a trickle of ten bytes a second.
    device = EmulatedDosimeter::fromDumpText(dumpText());
    device->faults().noiseAtHostBaud = 460800;
    // Without noiseFromCommand the noise starts at once; take clears it, then 100 ms at 10 bytes a
    // second brings one byte and 1 s brings ten.
    device->faults().noiseBytesPerSecond = 10;
    connect();
    take();
    EXPECT_EQ(after(100ms).size(), 1u);
    EXPECT_EQ(after(1s).size(), 10u);
}

TEST_F(EmulatorTest, SilenceFromAByteCountOrFromACommand) {
    // After two bytes written, X and P, the device answers nothing more.
    device->faults().silentAfterBytesWritten = 2;
    connect();
    EXPECT_EQ(command("X"), "X\r\nPC-Mode beendet\r\n");
    EXPECT_EQ(command("P"), "P\r\nPC-Mode gestartet\r\n");
    EXPECT_EQ(command("v"), "");
    EXPECT_EQ(command("X"), "");

    device = EmulatedDosimeter::fromDumpText(dumpText());
    // silentFromOccurrence counts occurrences of silentFromCommand: the first v is answered, the
    // second brings silence for it and every later command.
    device->faults().silentFromCommand = 'v';
    device->faults().silentFromOccurrence = 2;
    connect();
    EXPECT_EQ(command("P"), "P\r\nPC-Mode gestartet\r\n");
    EXPECT_EQ(command("v"), "v\r\n" + kVersionLine + "\r\n");
    EXPECT_EQ(command("X"), "X\r\nPC-Mode beendet\r\n");
    EXPECT_EQ(command("P"), "P\r\nPC-Mode gestartet\r\n");
    EXPECT_EQ(command("v"), "");
    EXPECT_EQ(command("XP"), "");

    // Silence also ends online output; what was already on the wire still arrives.
    device = EmulatedDosimeter::fromDumpText(dumpText());
    device->faults().silentFromCommand = 'X';
    connect();
    send("R");
    EXPECT_EQ(after(1001ms), "0,12 uSv\r\n");
    // P and X go in back to back, so X brings silence while the P reply is still on the wire; that
    // reply still arrives whole, and no reading follows in 5 s.
    send("P");
    send("X");
    EXPECT_EQ(after(5s), "P\r\nPC-Mode gestartet\r\n");
}

TEST_F(EmulatorTest, ScriptedRepliesReplaceTheAnswerButKeepTheEffect) {
    // Each letter maps to replies used one per occurrence: the first P gets the scripted text, the
    // second nothing, the third the normal answer once the list is used up. The effect still
    // happens, so PC mode is on after the first P.
    device->faults().replies['P'] = {"P\r\nHallo\r\n", ""};
    device->faults().replies['t'] = {"x\r\ny\r\nDatum und Zeit gestellt\r\n"};
    connect();
    EXPECT_EQ(command("P"), "P\r\nHallo\r\n");
    EXPECT_TRUE(device->pcMode());
    EXPECT_EQ(command("P"), "");  // the empty entry: no answer that time
    EXPECT_EQ(command("P"), "P\r\nPC-Mode gestartet\r\n");
    // The scripted t reply still sets the clock to 01.02.24 08:00:00, which the 2 s wait makes
    // 08:00:02.
    EXPECT_EQ(command("t010224080000\r\n"), "x\r\ny\r\nDatum und Zeit gestellt\r\n");
    EXPECT_EQ(device->deviceClock(), std::chrono::local_days{std::chrono::year{2024} / 2 / 1} +
                                         std::chrono::hours{8} + 2s);
    // Used entries are removed, leaving the P list empty.
    EXPECT_TRUE(device->faults().replies['P'].empty());
}

TEST_F(EmulatorTest, UnaskedTextArrivesLikeAnyOther) {
    connect();
    // send() injects text as if the device wrote it unasked; NUL, CR and LF pass through
    // unchanged.
    device->send(std::string("ab\0cd\r\n12", 9));
    EXPECT_EQ(after(1s), std::string("ab\0cd\r\n12", 9));
}

TEST_F(EmulatorTest, ReadingsStreamingAtConnectionGoOnUntilP) {
    // The device streams R readings from connection, and readingsBeforePReply puts two more before
    // the P reply; in rem, 0.12 shows as 12,00 urem. While streaming X is unheard, purge clears
    // what came, P ends the stream, and a later X is answered.
    device->faults().streamingAtStart = 'R';
    device->faults().readingsBeforePReply = 2;
    device->setOnlineReadings(OnlineReadings{"rem", {0.12}, {}});
    connect();
    EXPECT_EQ(after(1500ms), "12,00 urem\r\n12,00 urem\r\n");
    send("X");  // not heard while streaming
    EXPECT_EQ(after(600ms), "12,00 urem\r\n");
    device->purge(handle, FT_PURGE_RX | FT_PURGE_TX);
    EXPECT_EQ(command("P"), "12,00 urem\r\n12,00 urem\r\nP\r\nPC-Mode gestartet\r\n");
    EXPECT_EQ(after(5s), "");
    EXPECT_EQ(command("X"), "X\r\nPC-Mode beendet\r\n");
}

TEST_F(EmulatorTest, ListStaysEmptyForTheScriptedCallsAndWithoutOurVendorIds) {
    // Starting count at 7 shows the call writes 0 rather than leaving the value.
    DWORD count = 7;
    ASSERT_EQ(device->createDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 0u);  // the driver lists our converter only once told its ids
    ASSERT_EQ(device->open(0, &handle), FT_DEVICE_NOT_FOUND);

    // One listing call has already been made, so with emptyListCalls 3 only the second and third
    // list nothing; the fourth and fifth find the converter.
    device->faults().emptyListCalls = 3;  // counts from the first call
    ASSERT_EQ(device->setVIDPID(0x0403, 0xD678), FT_OK);
    for (DWORD expected : {0u, 0u, 1u, 1u}) {
        ASSERT_EQ(device->createDeviceInfoList(&count), FT_OK);
        EXPECT_EQ(count, expected);
    }
}

TEST_F(EmulatorTest, ListShowsTheHandleWhileOpenAndHandlesAreChecked) {
    connect();
    FT_DEVICE_LIST_INFO_NODE nodes[2]{};
    DWORD count = 2;
    ASSERT_EQ(device->getDeviceInfoList(nodes, &count), FT_OK);
    ASSERT_EQ(count, 1u);
    // ftHandle is the open handle, and ID joins the ids from connect, vendor in the upper 16 bits
    // and product in the lower.
    EXPECT_EQ(nodes[0].ftHandle, handle);
    EXPECT_EQ(nodes[0].ID, 0x0403D678u);

    FT_HANDLE second = nullptr;
    // A second open of the open device fails, and index 1 does not exist with one device listed.
    EXPECT_EQ(device->open(0, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(device->open(1, &second), FT_DEVICE_NOT_FOUND);

    // An arbitrary value and null are both refused by each handle-taking call.
    FT_HANDLE bogus = reinterpret_cast<FT_HANDLE>(0x1234);
    DWORD n = 0;
    char byte = 'P';
    for (FT_HANDLE h : {bogus, static_cast<FT_HANDLE>(nullptr)}) {
        EXPECT_EQ(device->write(h, &byte, 1, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(device->getQueueStatus(h, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(device->read(h, &byte, 1, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(device->purge(h, 3), FT_INVALID_HANDLE);
        EXPECT_EQ(device->setBaudRate(h, 9600), FT_INVALID_HANDLE);
        EXPECT_EQ(device->close(h), FT_INVALID_HANDLE);
    }

    FT_HANDLE old = handle;
    // After close the old handle is refused everywhere, a second close included, and the list
    // shows no handle.
    EXPECT_EQ(device->close(old), FT_OK);
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(device->write(old, &byte, 1, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(device->close(old), FT_INVALID_HANDLE);
    count = 2;
    ASSERT_EQ(device->getDeviceInfoList(nodes, &count), FT_OK);
    EXPECT_EQ(nodes[0].ftHandle, nullptr);

    // A new handle never equals an earlier one.
    connect();
    EXPECT_NE(handle, old);
    EXPECT_EQ(command("P"), "P\r\nPC-Mode gestartet\r\n");
}

TEST_F(EmulatorTest, UnpluggingFailsEveryLaterCallAndTellsTheListenerOnce) {
    int notices = 0;
    // The listener captures the local notices by reference, so it is removed at the end before
    // notices goes out of scope.
    platform::d2xx::setUnplugListener([&] { ++notices; });
    connect();
    send("P");
    // Unplugging twice notifies once.
    device->unplug();
    device->unplug();
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(device->unplugged());

    DWORD n = 0;
    char byte = 'v';
    EXPECT_EQ(device->write(handle, &byte, 1, &n), FT_IO_ERROR);
    EXPECT_EQ(device->getQueueStatus(handle, &n), FT_IO_ERROR);
    EXPECT_EQ(device->read(handle, &byte, 1, &n), FT_IO_ERROR);
    EXPECT_EQ(device->purge(handle, 3), FT_IO_ERROR);
    // Listing still succeeds but finds nothing; the first close reports the I/O error yet frees
    // the handle, as the second close shows.
    EXPECT_EQ(device->createDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(device->close(handle), FT_IO_ERROR);
    EXPECT_EQ(device->close(handle), FT_INVALID_HANDLE);
    EXPECT_EQ(device->open(0, &handle), FT_DEVICE_NOT_FOUND);
    platform::d2xx::setUnplugListener({});
}

TEST_F(EmulatorTest, ScriptedUnplugAfterBytesOrAtATime) {
    int notices = 0;
    platform::d2xx::setUnplugListener([&] { ++notices; });
    device->faults().unplugAfterBytesWritten = 2;
    // Later calls return FT_DEVICE_NOT_FOUND instead of the FT_IO_ERROR seen after other unplugs.
    device->faults().unplugStatus = FT_DEVICE_NOT_FOUND;
    connect();
    DWORD n = 0;
    // The 3-byte write succeeds with only 2 written: the unplug falls with the second byte.
    EXPECT_EQ(device->write(handle, const_cast<char*>("XPv"), 3, &n), FT_OK);
    EXPECT_EQ(n, 2u);  // the plug went with the second byte
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(device->getQueueStatus(handle, &n), FT_DEVICE_NOT_FOUND);

    device = EmulatedDosimeter::fromDumpText(dumpText());
    // The P command with its 4 s wait still works; one more second reaches unplugAt, and the next
    // call fails with FT_IO_ERROR and brings the second notice, counted across both emulators.
    device->faults().unplugAt = runtime.now() + 5s;
    connect();
    EXPECT_EQ(command("P", 4s), "P\r\nPC-Mode gestartet\r\n");
    EXPECT_EQ(notices, 1);
    runtime.advance(1s);
    EXPECT_EQ(device->getQueueStatus(handle, &n), FT_IO_ERROR);
    EXPECT_EQ(notices, 2);
    platform::d2xx::setUnplugListener({});
}

// An unplug a while after a command falls due on the main queue, even when nothing calls the
// driver then.
TEST_F(EmulatorTest, ScriptedUnplugAWhileAfterACommand) {
    int notices = 0;
    platform::d2xx::setUnplugListener([&] { ++notices; });
    // The b command schedules an unplug 1500 ms later on the main queue, which runMainFor runs: at
    // 1400 ms nothing has happened, at 1500 ms the listener fires and calls fail, with no driver
    // call in between.
    device->faults().unplugAfterCommand = 'b';
    device->faults().unplugDelayAfterCommand = 1500ms;
    connect();
    EXPECT_EQ(command("P", 100ms), "P\r\nPC-Mode gestartet\r\n");
    send("b");
    runtime.runMainFor(1400ms);
    EXPECT_EQ(notices, 0);
    EXPECT_FALSE(device->unplugged());
    runtime.runMainFor(100ms);
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(device->unplugged());
    DWORD n = 0;
    EXPECT_EQ(device->getQueueStatus(handle, &n), FT_IO_ERROR);

    // Without a delay, at the command itself; an emulator gone before the look is not touched.
    device = EmulatedDosimeter::fromDumpText(dumpText());
    // With no delay the unplug happens inside the write carrying X, so the notice is in by the
    // time write returns.
    device->faults().unplugAfterCommand = 'X';
    connect();
    char x = 'X';
    EXPECT_EQ(device->write(handle, &x, 1, &n), FT_OK);
    EXPECT_EQ(notices, 2);
    device = EmulatedDosimeter::fromDumpText(dumpText());
    device->faults().unplugAfterCommand = 'X';
    device->faults().unplugDelayAfterCommand = 1s;
    connect();
    EXPECT_EQ(device->write(handle, &x, 1, &n), FT_OK);
    // The emulator is destroyed with its delayed unplug pending; running the main queue past the
    // due time must neither notify nor touch it.
    device.reset();
    runtime.runMainFor(2s);
    EXPECT_EQ(notices, 2);
    platform::d2xx::setUnplugListener({});
}

TEST_F(EmulatorTest, ScriptedDriverErrorsOnTheNthCall) {
    // Each failure gives a call, which call of that kind fails, the status and a count: the second
    // write fails once with FT_IO_ERROR and writes nothing, so its P is sent again; from the third
    // queue status call on, each call shown fails with FT_OTHER_ERROR until updateFaults clears
    // the list.
    device->faults().failures = {{Call::Write, 2, FT_IO_ERROR, 1},
                                 {Call::GetQueueStatus, 3, FT_OTHER_ERROR, 0}};
    connect();
    DWORD n = 9;
    char bytes[] = "XPv";
    EXPECT_EQ(device->write(handle, bytes, 1, &n), FT_OK);
    EXPECT_EQ(device->write(handle, bytes + 1, 1, &n), FT_IO_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(device->write(handle, bytes + 1, 1, &n), FT_OK);
    EXPECT_EQ(device->commands(), (std::vector<std::string>{"X", "P"}));
    // The failed write counts too; connect makes no writes.
    EXPECT_EQ(device->callCount(Call::Write), 3);

    runtime.advance(1s);
    EXPECT_EQ(device->getQueueStatus(handle, &n), FT_OK);
    EXPECT_EQ(device->getQueueStatus(handle, &n), FT_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device->getQueueStatus(handle, &n), FT_OTHER_ERROR);

    // Faults can change while the device runs.
    device->updateFaults([](EmulatorFaults& f) { f.failures.clear(); });
    // Clearing the list lets the next call through; the queue holds the 20-character X reply and
    // the 22-character P reply, 42 in all.
    EXPECT_EQ(device->getQueueStatus(handle, &n), FT_OK);
    EXPECT_EQ(n, 42u);  // both replies, unread
}

// --- The D2XX entry points -------------------------------------------------------------------

TEST_F(EmulatorTest, FreeFunctionsGoToTheInstalledBackend) {
    // setBackend routes the FT_ free functions to this device, and active() reports it while
    // installed. Each of the fourteen calls below goes through once, as callCount shows; the
    // backend is reset to null at the end so the global pointer does not outlive the fixture's
    // device.
    platform::d2xx::setBackend(device.get());
    EXPECT_EQ(EmulatedDosimeter::active(), device.get());
    ASSERT_EQ(FT_SetVIDPID(0x0403, 0xD678), FT_OK);
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    FT_DEVICE_LIST_INFO_NODE node{};
    ASSERT_EQ(FT_GetDeviceInfoList(&node, &count), FT_OK);
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    FT_Purge(handle, 3);
    FT_SetFlowControl(handle, FT_FLOW_NONE, 0, 0);
    FT_SetLatencyTimer(handle, 2);
    FT_SetBaudRate(handle, 460800);
    FT_SetTimeouts(handle, 2000, 1000);
    FT_SetDataCharacteristics(handle, FT_BITS_7, FT_STOP_BITS_1, FT_PARITY_EVEN);
    char p = 'P';
    DWORD n = 0;
    ASSERT_EQ(FT_Write(handle, &p, 1, &n), FT_OK);
    runtime.advance(1s);
    ASSERT_EQ(FT_GetQueueStatus(handle, &n), FT_OK);
    std::string reply(n, '\0');
    ASSERT_EQ(FT_Read(handle, reply.data(), n, &n), FT_OK);
    EXPECT_EQ(reply, "P\r\nPC-Mode gestartet\r\n");
    EXPECT_EQ(FT_Close(handle), FT_OK);
    for (Call call : {Call::SetVIDPID, Call::CreateDeviceInfoList, Call::GetDeviceInfoList,
                      Call::Open, Call::Close, Call::Purge, Call::SetFlowControl,
                      Call::SetLatencyTimer, Call::SetBaudRate, Call::SetTimeouts,
                      Call::SetDataCharacteristics, Call::Write, Call::Read, Call::GetQueueStatus})
        EXPECT_EQ(device->callCount(call), 1) << static_cast<int>(call);
    platform::d2xx::setBackend(nullptr);
    EXPECT_EQ(EmulatedDosimeter::active(), nullptr);
}

// --- The real line, with no converter attached -----------------------------------------------

TEST(FtdiBackendTest, WithoutADeviceEveryCallFailsCleanly) {
    // Runs the libusb-based backend with no converter attached, so results depend on the machine:
    // listing may fail where USB is unavailable, hence the count is checked only on success, and
    // open may report not found or an I/O error.
    FtdiBackend backend;
    ASSERT_EQ(backend.setVIDPID(0x0403, 0xD678), FT_OK);
    DWORD count = 99;
    const FT_STATUS listed = backend.createDeviceInfoList(&count);
    if (listed == FT_OK) {
        EXPECT_EQ(count, 0u);
    }
    FT_DEVICE_LIST_INFO_NODE node{};
    count = 1;
    EXPECT_EQ(backend.getDeviceInfoList(&node, &count), FT_OK);
    EXPECT_EQ(count, 0u);

    FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(0x5);
    const FT_STATUS opened = backend.open(0, &handle);
    EXPECT_NE(opened, FT_OK);
    EXPECT_TRUE(opened == FT_DEVICE_NOT_FOUND || opened == FT_IO_ERROR) << opened;
    // handle was set non-null first, so this shows a failed open clears it.
    EXPECT_EQ(handle, nullptr);

    char byte = 'P';
    DWORD n = 7;
    // Null, an arbitrary number and a pointer to a stack byte are each refused by every
    // handle-taking call, and write reports 0 bytes.
    for (FT_HANDLE h : {static_cast<FT_HANDLE>(nullptr), reinterpret_cast<FT_HANDLE>(0x7F7100),
                        reinterpret_cast<FT_HANDLE>(&byte)}) {
        EXPECT_EQ(backend.close(h), FT_INVALID_HANDLE);
        EXPECT_EQ(backend.purge(h, 3), FT_INVALID_HANDLE);
        EXPECT_EQ(backend.setFlowControl(h, FT_FLOW_NONE, 0, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(backend.setLatencyTimer(h, 2), FT_INVALID_HANDLE);
        EXPECT_EQ(backend.setBaudRate(h, 460800), FT_INVALID_HANDLE);
        EXPECT_EQ(backend.setTimeouts(h, 2000, 1000), FT_INVALID_HANDLE);
        EXPECT_EQ(backend.setDataCharacteristics(h, FT_BITS_7, FT_STOP_BITS_1, FT_PARITY_EVEN),
                  FT_INVALID_HANDLE);
        EXPECT_EQ(backend.write(h, &byte, 1, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(backend.read(h, &byte, 1, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(backend.getQueueStatus(h, &n), FT_INVALID_HANDLE);
    }
    // A null output pointer gives FT_INVALID_PARAMETER.
    EXPECT_EQ(backend.createDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(backend.open(0, nullptr), FT_INVALID_PARAMETER);
}

// The converter's bulk input as a test plays it. Each read takes the next queued transfer; with
// none queued it answers after a moment like an idle converter, with its two status bytes only.
class FakeBulkInput {
public:
    // result is the libusb code the read returns; bytes are copied out up to the size the reader
    // asks for, and the rest is dropped.
    struct Transfer {
        int result;
        std::string bytes;
    };

    // Wakes a read waiting for a transfer and any test waiting on the state.
    void push(Transfer transfer) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(transfer));
        wake_.notify_all();
    }
    // While held, a read waits before taking its transfer.
    void hold(bool on) {
        // Notifies so a read blocked at the hold sees the change.
        std::lock_guard lock(mutex_);
        held_ = on;
        wake_.notify_all();
    }
    // True once a read is blocked at the hold, false after 5 s.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, 5s, [&] { return waitingAtHold_; });
    }
    // Until the receiver has taken every queued transfer and handled it: it asks again only
    // after it has handled the last answer.
    bool waitUntilHandled() {
        // reads_ > emptiedAt_ means a read began after the one that took the last transfer, and
        // the receiver reads again only after handling a result, so the last transfer has been
        // handled. False after 5 s.
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, 5s, [&] { return queue_.empty() && reads_ > emptiedAt_; });
    }
    // Reads started so far, used to check that reading has stopped.
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

    // The function captures this, so the input must outlive the receiver; each test declares input
    // first, so the receiver is destroyed before it.
    FtdiReceiver::BulkRead reader() {
        return [this](unsigned char* data, int size, int* transferred) {
            return read(data, size, transferred);
        };
    }

private:
    // Counts and announces the read, waits up to 1 ms for a transfer like an idle converter, and
    // if held marks itself waiting and blocks until released. Only then does it take the front
    // transfer or a status-only one, noting the read count when the queue empties.
    int read(unsigned char* data, int size, int* transferred) {
        std::unique_lock lock(mutex_);
        ++reads_;
        wake_.notify_all();
        wake_.wait_for(lock, 1ms, [&] { return !queue_.empty(); });
        waitingAtHold_ = held_;
        wake_.notify_all();
        wake_.wait(lock, [&] { return !held_; });
        waitingAtHold_ = false;
        // With nothing queued the read succeeds with just the two status bytes.
        Transfer transfer{LIBUSB_SUCCESS, "\x01\x60"};
        if (!queue_.empty()) {
            transfer = queue_.front();
            queue_.pop_front();
            if (queue_.empty()) emptiedAt_ = reads_;
        }
        const auto n = std::min<std::size_t>(transfer.bytes.size(), static_cast<std::size_t>(size));
        std::copy_n(transfer.bytes.begin(), n, data);
        *transferred = static_cast<int>(n);
        return transfer.result;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Transfer> queue_;
    bool held_ = false, waitingAtHold_ = false;
    int reads_ = 0, emptiedAt_ = 0;
};

// Prefixes the two status bytes the receiver strips from each packet.
std::string packet(const std::string& payload) {
    return "\x01\x60" + payload;
}

// Reads out all the receiver holds, checking both calls return FT_OK.
std::string takeAll(FtdiReceiver& receiver) {
    DWORD waiting = 0;
    EXPECT_EQ(receiver.queueStatus(&waiting), FT_OK);
    std::string bytes(waiting + 8, '\0');  // asking for more takes only what is waiting
    DWORD got = 0;
    EXPECT_EQ(receiver.take(reinterpret_cast<unsigned char*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()), &got),
              FT_OK);
    bytes.resize(got);
    return bytes;
}

TEST(FtdiReceiverTest, KeepsWhatArrivesWhileNobodyAsksWithoutTheStatusBytes) {
    FakeBulkInput input;
    // With a packet size of 64, a 62-byte payload and its status bytes fill one packet, so a read
    // holding two packets is split at 64. An empty packet adds nothing, a time-out's bytes are
    // kept, and an interrupted read with no bytes is skipped.
    FtdiReceiver receiver(input.reader(), 64);
    const std::string full(62, 'a');
    input.push({LIBUSB_SUCCESS, packet(full) + packet("bc")});  // two packets in one read
    input.push({LIBUSB_SUCCESS, packet("")});
    input.push({LIBUSB_ERROR_TIMEOUT, packet("de")});  // what a time-out brings counts too
    input.push({LIBUSB_ERROR_INTERRUPTED, ""});
    input.push({LIBUSB_SUCCESS, packet("f")});
    ASSERT_TRUE(input.waitUntilHandled());
    EXPECT_EQ(takeAll(receiver), full + "bcdef");
    EXPECT_EQ(takeAll(receiver), "");
}

TEST(FtdiReceiverTest, BrokenLineFailsEveryLaterCallAndEndsTheReading) {
    FakeBulkInput input;
    FtdiReceiver receiver(input.reader(), 64);
    input.push({LIBUSB_SUCCESS, packet("P\r\n")});
    // After the no-device result the receiver stops reading on its own thread, so the test polls
    // for up to 5 s. Both calls then fail with FT_IO_ERROR and zero their counts, the P CR LF
    // already received is not handed out, and no read starts within 20 ms.
    input.push({LIBUSB_ERROR_NO_DEVICE, ""});
    DWORD count = 9;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (receiver.queueStatus(&count) == FT_OK && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(receiver.queueStatus(&count), FT_IO_ERROR);
    EXPECT_EQ(count, 0u);
    unsigned char byte = 0;
    EXPECT_EQ(receiver.take(&byte, 1, &count), FT_IO_ERROR);
    EXPECT_EQ(count, 0u);
    const int reads = input.reads();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(input.reads(), reads);
}

TEST(FtdiReceiverTest, PurgeDropsAlsoWhatAReadUnderWayBrings) {
    FakeBulkInput input;
    FtdiReceiver receiver(input.reader(), 64);
    input.push({LIBUSB_SUCCESS, packet("ab")});
    // ab is read and handled first. With the hold on, the next read waits before taking old, and
    // purge runs while that read is under way; after release old arrives, and purge must drop it
    // as well as ab, leaving only new.
    ASSERT_TRUE(input.waitUntilHandled());
    input.hold(true);
    input.push({LIBUSB_SUCCESS, packet("old")});
    ASSERT_TRUE(input.waitUntilHeld());
    receiver.purge();
    input.hold(false);
    input.push({LIBUSB_SUCCESS, packet("new")});
    ASSERT_TRUE(input.waitUntilHandled());
    EXPECT_EQ(takeAll(receiver), "new");

    // stop ends the reading; no read starts in the next 20 ms.
    receiver.stop();
    const int reads = input.reads();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(input.reads(), reads);
}

TEST(FtdiBackendTest, LibftdiResultsMapToDriverStatuses) {
    // statusForOpen and statusForTransfer map the same libftdi code differently; -666, unlike the
    // other rows, gives FT_OTHER_ERROR for open and FT_IO_ERROR for transfers.
    struct Row {
        int result;
        FT_STATUS open;
        FT_STATUS transfer;
    } rows[] = {
        {0, FT_OK, FT_OK},
        {-3, FT_DEVICE_NOT_FOUND, FT_IO_ERROR},
        {-4, FT_DEVICE_NOT_OPENED, FT_IO_ERROR},  // open: no access; transfer: device gone
        {-5, FT_DEVICE_NOT_OPENED, FT_IO_ERROR},
        {-11, FT_OTHER_ERROR, FT_INSUFFICIENT_RESOURCES},
        {-12, FT_IO_ERROR, FT_IO_ERROR},
        {-666, FT_OTHER_ERROR, FT_IO_ERROR},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(FtdiBackend::statusForOpen(row.result), row.open) << row.result;
        EXPECT_EQ(FtdiBackend::statusForTransfer(row.result), row.transfer) << row.result;
    }
}

}  // namespace
