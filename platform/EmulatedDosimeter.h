#pragma once

// A dosimeter in software: a driver backend that answers the serial dialogue the way the device
// does, from one dump text. It lets a user try the reader without hardware (TAVONRELIK_EMULATE)
// and lets the device-link tests run every dialogue, including the broken ones, deterministically.
//
// Usage in a test:
//     auto device = platform::d2xx::EmulatedDosimeter::fromDumpText(text);
//     device->faults().deviceBaudRate = 9600;          // a device that needs 9600 baud
//     platform::d2xx::setBackend(device.get());
//     ... run the device link ...
//     EXPECT_EQ(device->commands(), (std::vector<std::string>{"X", "P", "v", "X"}));
//     platform::d2xx::setBackend(nullptr);
//
// Time. Everything is computed lazily from platform::clock() at each driver call; there is no
// thread. A reply's bytes reach the host's receive queue one by one at the wire rate of the
// device's baud rate, 10 bits per character (7 data bits, parity, start and stop bit): about
// 21.7 us per character at 460800 baud, 1.04 ms at 9600. Online readings come once a second. In
// virtual time (tests) a sleep of the host advances the clock and so the wire.
//
// Line settings. The device understands the host, and the host receives the device, only while
// the host's line matches the device's: the same baud rate (EmulatorFaults::deviceBaudRate) and
// 7 data bits, even parity, 1 stop bit. Otherwise every byte written is lost and every byte the
// device sends is lost (a line that stays silent).
//
// The dialogue (every line the device sends ends in CR LF, written as \r\n here):
//   "X"  leaves PC mode and online mode: "X\r\nPC-Mode beendet\r\n". Answered in any mode.
//   "P"  enters PC mode (and ends online output): "P\r\nPC-Mode gestartet\r\n".
//   "v"  "v\r\n" then the dump's version line. Before any clock command the version line is the
//        dump's, unchanged; after one, its last two words, when they are a date and a time
//        ("dd.MM.yy" or "dd.MM.yyyy", "HH:mm:ss"), show the running device clock.
//   "c", "h", "s"  the lines of the dump's block of that letter (no echo), then silence; a block
//        that the dump lacks gets no answer at all.
//   "b"  "b\r\nTAVON-RELIK Protokoll\r\n", then every line of the dump's protocol block (the
//        dump's own header line is not repeated), then silence.
//   "t" + "ddMMyyHHmmss" + "\r\n"  sets the device clock (read as the device's local time, which
//        then runs on with platform::clock()) and answers "Datum und Zeit gestellt\r\n"; a text
//        that is not 12 digits of a valid date answers "Datum ungueltig\r\n" and changes nothing.
//   "R", "D"  online mode (leaves PC mode): one reading line a second, the first one second after
//        the command: the dose rate after "R", the dose after "D", e.g. "0,12 uSv\r\n" or
//        "12,00 urem\r\n" (see OnlineReadings). No echo.
//   ESC  stops all output at once: bytes not yet on the wire are dropped and online output ends.
//        No answer; PC mode is kept.
// "v", "c", "h", "s", "b" and "t" are answered only in PC mode; outside PC mode they are ignored,
// as is any other byte.
//
// The driver side: one device at index 0, listed and openable once FT_SetVIDPID has named
// 0x0403:0xD678 (like the real driver, which lists only the vendor's own products otherwise). It
// can be open once at a time (a second FT_Open answers FT_DEVICE_NOT_OPENED); its list node
// carries the handle while it is open. A handle that is not the open one answers
// FT_INVALID_HANDLE. Reads never wait: they take what has arrived. Purge drops what has arrived;
// bytes still on the wire arrive later. The emulator is thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "Error.h"
#include "ftd2xx.h"

namespace platform::d2xx {

// The fourteen driver functions, for scripted failures and call counts.
enum class Call {
    SetVIDPID,
    CreateDeviceInfoList,
    GetDeviceInfoList,
    Open,
    Close,
    Purge,
    SetFlowControl,
    SetLatencyTimer,
    SetBaudRate,
    SetTimeouts,
    SetDataCharacteristics,
    Write,
    Read,
    GetQueueStatus,
};

// Faults to script. A plain struct: fill it before connecting, or change it later through
// EmulatedDosimeter::updateFaults (or faults() while no driver call can run).
struct EmulatorFaults {
    // The device's own baud rate; 9600 makes a device that does not answer at 460800.
    std::uint32_t deviceBaudRate = 460800;

    // Silence: once the host has written this many bytes, later bytes get no answer and the
    // device starts no new output (online readings stop). Output already queued still arrives.
    std::optional<std::size_t> silentAfterBytesWritten;
    // Silence from the given command on: its `silentFromOccurrence`-th arrival (counted from 1,
    // over the device's life) gets no answer, nor does anything after it.
    std::optional<char> silentFromCommand;
    int silentFromOccurrence = 1;

    // Scripted replies, raw bytes, in place of the normal answer: each arrival of the command
    // (key: the command byte, 't' for the clock command) takes the front entry, if any, and sends
    // it instead of the normal reply; the command's effect (PC mode, clock, online mode) still
    // happens. An empty entry means no answer that time. A wrong second "P" line:
    //     faults.replies['P'].push_back("P\r\nHallo\r\n");
    // garbage lines before a confirmation:
    //     faults.replies['t'].push_back("x\r\ny\r\nDatum und Zeit gestellt\r\n");
    std::map<char, std::deque<std::string>> replies;

    // Online readings still streaming at connection: from construction the device writes a
    // reading of this command ('R' or 'D') every second; while this lasts it ignores "X", and
    // the first "P" is answered only after `readingsBeforePReply` more reading lines.
    std::optional<char> streamingAtStart;
    int readingsBeforePReply = 2;

    // Noise: bytes that never make a line (no CR, LF or zero byte), arriving at the wire rate
    // without end while the host listens at `noiseAtHostBaud`: what a host hears of a device
    // that streams at another rate. It starts with the first arrival of `noiseFromCommand` (none:
    // at the first driver call) and ends at `noiseUntil` when given. While it is heard the
    // device's own output is lost in it. A receive queue holds at most 64 KiB of it. It comes
    // at the host's character rate (46,080 bytes a second at 460800 baud), or at
    // `noiseBytesPerSecond` when given: a trickle that restarts every wait for silence.
    std::optional<std::uint32_t> noiseAtHostBaud;
    std::optional<char> noiseFromCommand;
    std::optional<TimePoint> noiseUntil;
    std::optional<std::uint32_t> noiseBytesPerSecond;

    // The first this many FT_CreateDeviceInfoList calls report no device (a device that the
    // driver has not listed yet).
    int emptyListCalls = 0;

    // Unplugging: after this many bytes written, or at this time on platform::clock() (noticed
    // at the next driver call), or `unplugDelayAfterCommand` after the first arrival of
    // `unplugAfterCommand` (noticed then even without a driver call: the main queue is asked to
    // look at that time). See EmulatedDosimeter::unplug for what follows.
    std::optional<std::size_t> unplugAfterBytesWritten;
    std::optional<TimePoint> unplugAt;
    std::optional<char> unplugAfterCommand;
    Duration unplugDelayAfterCommand{0};
    // The status of every call on a handle after unplugging.
    FT_STATUS unplugStatus = FT_IO_ERROR;

    // A driver error on the `nth` call (counted from 1 since construction, see callCount) of
    // `call`, and on the `times - 1` calls after it; `times` 0: on every call from the `nth` on.
    // A failing call has no effect: a failing write sends nothing, a failing read takes nothing.
    struct CallFailure {
        Call call;
        int nth = 1;
        FT_STATUS status = FT_IO_ERROR;
        int times = 1;
    };
    std::vector<CallFailure> failures;
};

// The online reading lines: values in micro units of sievert (µSv/h for "R", µSv for "D"),
// taken in turn, one per reading, starting again at the first when all are used. "Sv" writes
// them as "0,12 uSv" (from 1000 µSv as "1,500 mSv"); "rem" converts them (1 µSv = 100 µrem) and
// writes "12,00 urem" (from 1000 µrem as "1,200 mrem").
struct OnlineReadings {
    std::string unit = "Sv";
    std::vector<double> doseRates{0.12};
    std::vector<double> doses{1.5};
};

class EmulatedDosimeter : public Backend {
public:
    // From a dump file; null (and the error, when asked for) when it cannot be read or holds no
    // version line.
    static std::unique_ptr<EmulatedDosimeter> fromFile(const std::string& path,
                                                       Error* error = nullptr);
    // From a dump text (a "v" marker line followed by the version line, then the blocks "h", "s",
    // "c" and "b" as a dump file holds them); null when it holds no version line.
    static std::unique_ptr<EmulatedDosimeter> fromDumpText(const std::string& text);
    // The emulator installed as the backend (by setBackend or the emulation selector), or null.
    static EmulatedDosimeter* active();

    ~EmulatedDosimeter() override;

    EmulatorFaults& faults() { return faults_; }
    // Changes the faults under the emulator's lock, safe while other threads call the driver;
    // the change may read the emulator (callCount and the like).
    void updateFaults(const std::function<void(EmulatorFaults&)>& change);
    void setOnlineReadings(OnlineReadings readings);

    // Pulls the plug: every later call on a handle answers faults().unplugStatus (FT_Close too,
    // which still forgets the handle), the device list is empty and FT_Open answers
    // FT_DEVICE_NOT_FOUND. The unplug listener is told once (see setUnplugListener).
    void unplug();
    bool unplugged() const;
    // Sends text unasked, as if the device wrote it now (partial lines, zero bytes, noise).
    void send(const std::string& bytes);

    // What the host did.
    std::string written() const;  // every byte the host wrote, understood or not
    // What the device understood, one entry each: "P", "v", "\x1b" (ESC), and the clock
    // command once, whole, when it ends: "t050324140709\r\n" (cut short by another byte:
    // "t0503", then that byte).
    std::vector<std::string> commands() const;
    int callCount(Call call) const;  // calls of that function, failed ones included
    bool isOpen() const;
    std::uint32_t hostBaudRate() const;  // 0 until the host sets one
    bool pcMode() const;
    std::optional<char> onlineMode() const;  // 'R' or 'D' while readings are being written

    // The device clock as the device shows it: after a clock command the clock set, running on
    // with platform::clock(); before, the date and time words of the dump's version line (not
    // running); none when the line has none.
    std::optional<std::chrono::local_seconds> deviceClock() const;
    // Sets the clock as a clock command would, without the dialogue.
    void setDeviceClock(std::chrono::local_seconds clock);
    // Sets the clock this far from the computer's local clock: the device's seconds turn with
    // the computer's, and it shows the local time's whole second plus one plus `offset`, running
    // on with it (ahead of the offset by less than a second).
    void setDeviceClockOffset(std::chrono::seconds offset);
    // The version line that "v" would answer now (without CR LF).
    std::string versionLine() const;

    // Backend
    FT_STATUS setVIDPID(DWORD vid, DWORD pid) override;
    FT_STATUS createDeviceInfoList(LPDWORD numDevs) override;
    FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, LPDWORD numDevs) override;
    FT_STATUS open(int deviceNumber, FT_HANDLE* handle) override;
    FT_STATUS close(FT_HANDLE handle) override;
    FT_STATUS purge(FT_HANDLE handle, ULONG mask) override;
    FT_STATUS setFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff) override;
    FT_STATUS setLatencyTimer(FT_HANDLE handle, UCHAR timerMs) override;
    FT_STATUS setBaudRate(FT_HANDLE handle, ULONG baudRate) override;
    FT_STATUS setTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs) override;
    FT_STATUS setDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                     UCHAR parity) override;
    FT_STATUS write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite,
                    LPDWORD bytesWritten) override;
    FT_STATUS read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead,
                   LPDWORD bytesReturned) override;
    FT_STATUS getQueueStatus(FT_HANDLE handle, DWORD* rxBytes) override;

private:
    struct Dump;
    struct State;
    struct Alive;
    class Session;
    explicit EmulatedDosimeter(std::unique_ptr<Dump> dump);
    // Runs one driver call under the lock (see the .cpp).
    FT_STATUS call(Call call, const std::function<FT_STATUS(Session&)>& body);
    // Brings the device up to the present outside a driver call (a scripted unplug falls due).
    void catchUp();

    EmulatorFaults faults_;
    std::unique_ptr<Dump> dump_;
    std::unique_ptr<State> state_;
    // Lets a look scheduled on the main queue find out whether the emulator still exists.
    std::shared_ptr<Alive> alive_;
    mutable std::recursive_mutex mutex_;  // updateFaults may call the accessors
};

// Told (on the thread that pulled the plug: a driver call's or unplug()'s) when an emulated
// device is unplugged, so that the USB monitor can report the removal. An empty function
// removes the listener. Called without any emulator lock held.
void setUnplugListener(std::function<void()> listener);

}  // namespace platform::d2xx
