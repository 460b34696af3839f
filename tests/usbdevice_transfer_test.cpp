// The protocol transfer of the attached dosimeter: every sample over the emulated line, the
// firmware gates of the blocks, each failure, the three cancel endings and the handler that
// is called at most once.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "DumpBuilder.h"
#include "Localization.h"
#include "ProcessActivity.h"
#include "TRProtocol.h"
#include "UsbDeviceTestSupport.h"

using namespace std::chrono_literals;
using platform::d2xx::Call;
using platform::d2xx::EmulatorFaults;

namespace {

// What the handler of getProtocol left behind. calls counts every call, so a value of 1 shows the
// handler ran exactly once and 0 that it never ran. Each call overwrites protocol and error, so
// they hold only the latest arguments. Loops over rows assign a fresh Outcome before each run so
// that counts do not carry over.
struct Outcome {
    int calls = 0;
    std::shared_ptr<TRProtocol> protocol;
    std::optional<Error> error;
};

// Fixture for the protocol transfer. It adds to the connection helpers a record of the last
// transfer's outcome and hooks that act on the thread of a chosen driver call.
class Transfer : public trtest::UsbDeviceTest {
public:
    Outcome outcome;

    void start() {
        // getProtocol returns at once; the handler runs later. Everything it receives is moved
        // into outcome, which the tests read after runUntil.
        device->getProtocol(
            [this](std::shared_ptr<TRProtocol> protocol, std::optional<Error> error) {
                ++outcome.calls;
                outcome.protocol = std::move(protocol);
                outcome.error = std::move(error);
            });
    }
    // Runs the transfer to the end of every background task.
    void runTransfer() {
        start();
        // Waits on busy and not on outcome.calls, because some endings never call the handler: a
        // cancel, or a device failure after the repeated P. Waiting on the handler would hang in
        // those cases.
        ASSERT_TRUE(runUntil([&] { return !device->busy().get(); }));
        settle();
    }

    // Runs `action` once, on the thread of the driver call that matches.
    void onCall(std::function<bool(Call, std::uint8_t)> matches, std::function<void()> action) {
        // The flag is shared with the hook and is atomic because the hook runs on the driver
        // call's thread. Once set, later matching calls are ignored and matches is no longer
        // asked.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Assigning backend->after replaces any hook set before it. Only one onCall or
        // onCallAfterWrite is in force at a time; the last one installed wins.
        backend->after = [matches, action, done](Call call, std::uint8_t byte) {
            if (!*done && matches(call, byte)) {
                *done = true;
                action();
            }
        };
    }
    // The n-th call of `call` after the byte `byte` was written.
    void onCallAfterWrite(std::uint8_t byte, Call call, int nth, std::function<void()> action) {
        // armed stays at -1 until the byte is written, then counts the matching calls. For
        // onCallAfterWrite('b', Call::Read, 3), the write of 'b' sets it to 0, and the next three
        // Reads take it to 1, 2 and 3; the third runs the action.
        auto armed = std::make_shared<std::atomic<int>>(-1);
        onCall(
            [armed, byte, call, nth](Call c, std::uint8_t b) {
                // The write that arms the counter is not itself counted, even when call is
                // Call::Write. Because armed is then at least 0, a later write of the same byte
                // does not re-arm it.
                if (c == Call::Write && b == byte && *armed < 0) {
                    *armed = 0;
                    return false;
                }
                return *armed >= 0 && c == call && ++*armed == nth;
            },
            action);
    }
    void cancelTransfer() {
        // Does nothing while no progress is published, for example after a cancel has removed it.
        if (auto progress = device->progress().get()) progress->cancel();
    }
    // A driver error on the next call of `call`; safe from a driver call's thread.
    void failNext(Call call, FT_STATUS status = FT_IO_ERROR) {
        // Counts from the emulator's calls so far, so the fault lands on the next call of that
        // kind rather than on a fixed index.
        int next = emulator->callCount(call) + 1;
        emulator->updateFaults([&](EmulatorFaults& f) {
            f.failures.push_back({call, next, status, 1});
        });
    }
};

// Splits on CRLF only; a lone CR or LF stays inside its line. A CRLF at the very end adds no empty
// last line, but two CRLFs in a row give an empty line between them. For example, "a\r\n\r\nb"
// gives {"a", "", "b"}, and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Skips the two bytes of the CRLF. When no CRLF was found, end is the text's size and
        // start moves past it, which ends the loop.
        start = end + 2;
    }
    return lines;
}

// The lines of a dump file's block, after its marker line up to the next marker line.
std::vector<std::string> blockLines(const std::string& dump, const std::string& marker) {
    std::vector<std::string> lines = linesOf(dump), block;
    bool inside = false;
    for (const auto& line : lines) {
        // Any one-letter lowercase line counts as a marker, so such a line never becomes part of a
        // block. Every marker either opens the wanted block or closes it.
        if (line.size() == 1 && std::islower(static_cast<unsigned char>(line[0]))) {
            inside = line == marker;
            continue;
        }
        if (inside) block.push_back(line);
    }
    // Empty when the dump has no such marker or when the block has no lines. The "has" lambda in
    // the sample test relies on this.
    return block;
}

// Compares field by field, with the event's index in each message. An ASSERT failing inside this
// void helper returns only from the helper, not from the calling test.
void expectSameEvents(const std::vector<TRProtocolEvent>& got,
                      const std::vector<TRProtocolEvent>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& a = got[i];
        const auto& b = want[i];
        ASSERT_EQ(a.startDate(), b.startDate()) << i;
        ASSERT_EQ(a.endDate(), b.endDate()) << i;
        ASSERT_EQ(a.pulses(), b.pulses()) << i;
        ASSERT_EQ(a.duration(), b.duration()) << i;
        ASSERT_EQ(a.cds(), b.cds()) << i;
        ASSERT_EQ(a.flags(), b.flags()) << i;
        // The dose rate is compared by its bytes, so a NaN matches only an identical NaN, and 0.0
        // and -0.0 count as different.
        float x = a.doseRate(), y = b.doseRate();
        ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << i << ": " << x << " vs " << y;
    }
}

// The transfer holds the "protocol_transfer" activity while it runs. The tests use this to check
// that every ending, whether success, failure or cancel, gives it back.
bool activityActive(const std::string& reason) {
    auto reasons = platform::ProcessActivity::activeReasons();
    return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

TEST_F(Transfer, EverySampleGivesTheEventsOfItsFile) {
    for (const auto& path : trtest::sampleFiles()) {
        SCOPED_TRACE(path.filename().string());
        // A fresh device and outcome for each sample file, so no state from the previous file's
        // connection is carried over.
        device.reset();
        outcome = {};
        connectSample(path.filename().string());
        auto started = runtime.now();
        runTransfer();
        ASSERT_EQ(outcome.calls, 1);
        ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
        ASSERT_TRUE(outcome.protocol);

        std::string dump = trtest::readFile(path);
        // The expected events come from parsing the same dump file directly. The transfer over the
        // emulated line must produce identical events.
        auto fromFile = TRProtocol::initWithDeviceDump(dump);
        ASSERT_TRUE(fromFile);
        Error error;
        auto want = fromFile->protocolEventsError(&error);
        ASSERT_TRUE(want) << error.localizedDescription();
        auto got = outcome.protocol->protocolEventsError(&error);
        ASSERT_TRUE(got) << error.localizedDescription();
        EXPECT_FALSE(got->empty());
        expectSameEvents(*got, *want);

        // The blocks the firmware offers are read, and only those.
        auto has = [&](const char* marker) { return !blockLines(dump, marker).empty(); };
        EXPECT_EQ(outcome.protocol->calibrationData().has_value(), has("c"));
        EXPECT_EQ(outcome.protocol->hwInfo().has_value(), has("h"));
        EXPECT_EQ(outcome.protocol->statc().has_value(), has("s"));
        EXPECT_EQ(outcome.protocol->info(), device->info().get());
        // The transmission date lies strictly after the start and not after the end of the run.
        EXPECT_GT(outcome.protocol->transmissionDate(), started);
        EXPECT_LE(outcome.protocol->transmissionDate(), runtime.now());
        EXPECT_EQ(device->protocol(), outcome.protocol->protocolData());
        EXPECT_EQ(device->calibration(), outcome.protocol->calibrationData());
        EXPECT_EQ(commands().front(), "P");
        EXPECT_EQ(commands().back(), "X");

        EXPECT_FALSE(device->busy().get());
        EXPECT_FALSE(device->failed().get());
        auto progress = device->progress().get();
        ASSERT_TRUE(progress);
        // After a success the progress stays published but is reset: the total is unknown (-1),
        // completed is 0, and it can no longer be cancelled.
        EXPECT_EQ(progress->totalUnitCount.get(), -1);
        EXPECT_EQ(progress->completedUnitCount.get(), 0);
        EXPECT_FALSE(progress->cancellable.get());
        EXPECT_FALSE(activityActive("protocol_transfer"));
    }
}

TEST_F(Transfer, LogsTheDialogueOnTheTrafficContext) {
    const std::string sample = "fw6.84-calibration.dat";
    std::string dump = trtest::readFile(trtest::samplePath(sample));
    connectSample(sample);
    log.clear();
    runTransfer();
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_FALSE(outcome.error);

    // Each command is logged with "\n", followed by its echo and reply lines with "\r\n". fw6.84
    // falls in the firmware range that offers only the "c" block, so the dialogue runs P, c, b, X.
    std::vector<std::string> expected = {"P\n", "P\r\n", "PC-Mode gestartet\r\n", "c\n"};
    for (const auto& line : blockLines(dump, "c")) expected.push_back(line + "\r\n");
    // The read that meets silence is logged as an empty entry.
    expected.push_back("");  // the silence that closes the block
    // After the header line, the whole protocol body is logged as a single entry, built below from
    // the dump's "b" block without its header line.
    expected.insert(expected.end(), {"b\n", "b\r\n", "TAVON-RELIK Protokoll\r\n"});
    std::string protocolText;
    for (const auto& line : blockLines(dump, "b")) {
        if (line == "TAVON-RELIK Protokoll") continue;
        protocolText += line + "\r\n";
    }
    expected.push_back(protocolText);
    expected.push_back("X\n");
    EXPECT_EQ(traffic(), expected);
    EXPECT_TRUE(logged("<- PC-Mode gestartet\r\n"));
    EXPECT_EQ(commands(), (std::vector<std::string>{"P", "c", "b", "X"}));
}

TEST_F(Transfer, ReportsBlocksAndBytesThroughTheProgress) {
    connectSample("fw7.03-hw-statc.dat");
    start();
    // The progress is published and cancellable as soon as getProtocol returns, before any driver
    // call has completed.
    auto progress = device->progress().get();
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->cancellable.get());
    EXPECT_EQ(progress->totalUnitCount.get(), -1);
    EXPECT_TRUE(device->busy().get());
    EXPECT_TRUE(activityActive("protocol_transfer"));

    std::vector<std::string> descriptions{progress->localizedDescription.get()};
    std::vector<std::int64_t> totals, counts;
    auto o1 = progress->localizedDescription.observe(
        [&] { descriptions.push_back(progress->localizedDescription.get()); });
    auto o2 =
        progress->totalUnitCount.observe([&] { totals.push_back(progress->totalUnitCount.get()); });
    auto o3 = progress->completedUnitCount.observe(
        [&] { counts.push_back(progress->completedUnitCount.get()); });
    ASSERT_TRUE(runUntil([&] { return outcome.calls == 1; }));
    settle();

    EXPECT_EQ(descriptions,
              (std::vector<std::string>{
                  L("device.progress.connection"), L("device.progress.loading_calibration"),
                  L("device.progress.loading_hwinfo"), L("device.progress.loading_statc"),
                  L("device.progress.loading_protocol")}));
    // The total is set to the announced protocol length of 4848 while the protocol is read, then
    // returns to -1 at the end.
    EXPECT_EQ(totals, (std::vector<std::int64_t>{4848, -1}));
    ASSERT_GE(counts.size(), 3u);
    // Every count but the last rises steadily; the second-to-last reaches the announced length,
    // and the last is the reset to 0.
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end() - 1));
    EXPECT_GE(counts[counts.size() - 2], 4848);
    EXPECT_EQ(counts.back(), 0);
}

TEST_F(Transfer, ReadsTheBlocksTheFirmwareOffers) {
    struct Row {
        const char* firmware;
        std::vector<std::string> blocks;
    };
    // Firmware versions are compared as numbers: 6.00 offers no block, 6.01 up to 7.02 offer "c",
    // 7.021 and 7.022 add "h", and 7.03 adds "s". So 7.021 counts as above 7.02.
    for (const Row& row :
         {Row{"6.00", {}}, Row{"6.01", {"c"}}, Row{"7.02", {"c"}}, Row{"7.021", {"c", "h"}},
          Row{"7.022", {"c", "h"}}, Row{"7.03", {"c", "h", "s"}}}) {
        SCOPED_TRACE(row.firmware);
        device.reset();
        trtest::DeviceImage image;
        image.firmware = row.firmware;
        // 64 space bytes stand for the protocol, so every row succeeds and only the commands
        // differ.
        image.protocol = trtest::Bytes(64, 0x20);
        useDump(image.dumpText());
        connectReady();
        markStart();
        runTransfer();
        std::vector<std::string> expected{"P"};
        expected.insert(expected.end(), row.blocks.begin(), row.blocks.end());
        expected.insert(expected.end(), {"b", "X"});
        EXPECT_EQ(commands(), expected);
    }
}

TEST_F(Transfer, BlockWhoseSecondLineIsTheSilenceHoldsItsFirstLine) {
    connectSample("fw6.84-calibration.dat");
    // The reply to "c" is just its echo line followed by silence. The block then holds that one
    // line, "c", rather than being empty.
    emulator->faults().replies['c'].push_back("c\r\n");
    log.clear();
    runTransfer();
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.protocol->calibrationData(), "c");
    // No read waits for more after the empty line that closes the block.
    auto lines = traffic();
    auto at = std::find(lines.begin(), lines.end(), "c\n");
    // At least four entries from "c\n" on are needed before slicing, so that at + 4 stays within
    // the vector.
    ASSERT_GE(lines.end() - at, 4);
    EXPECT_EQ(std::vector<std::string>(at, at + 4),
              (std::vector<std::string>{"c\n", "c\r\n", "", "b\n"}));
}

TEST_F(Transfer, CountMustReachTheAnnouncedLength) {
    struct Row {
        const char* sizeWord;  // the dump holds 64 protocol bytes in two lines
        std::optional<long> errorCode;
    };
    // The size word is hexadecimal: 003F is 63 and 0040 is 64, and both succeed because the 64
    // bytes sent reach them. 0041 is 65, and that fails with code 0, a time-out description and
    // the short-read reason.
    for (const Row& row : {Row{"003F", std::nullopt}, Row{"0040", std::nullopt}, Row{"0041", 0}}) {
        SCOPED_TRACE(row.sizeWord);
        device.reset();
        outcome = {};
        trtest::DeviceImage image;
        image.protocol = trtest::Bytes(64, 0x20);
        image.sizeWord = row.sizeWord;
        useDump(image.dumpText());
        connectReady();
        runTransfer();
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error.has_value(), row.errorCode.has_value());
        if (outcome.error) {
            EXPECT_EQ(outcome.error->code(), *row.errorCode);
            EXPECT_EQ(outcome.error->localizedDescription(), L("errors.device.timeout"));
            EXPECT_EQ(outcome.error->userInfo().localizedFailureReason,
                      L("errors.device.short_read.reason"));
        }
    }
}

TEST_F(Transfer, DeviceWithoutInfoReadsNoBlockAndSucceedsAtTheFirstSilence) {
    useSample("fw7.03-hw-statc.dat");
    // The third write fails, so the device is left without info. The transfer then asks for no
    // block and ends with P, b, X.
    emulator->faults().failures.push_back({Call::Write, 3, FT_IO_ERROR, 1});  // the "v"
    connect();
    EXPECT_FALSE(device->info().get());
    EXPECT_TRUE(device->busy().get());
    markStart();
    runTransfer();
    EXPECT_EQ(commands(), (std::vector<std::string>{"P", "b", "X"}));
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.protocol);
    EXPECT_FALSE(outcome.protocol->info());
}

TEST_F(Transfer, ByteCount) {
    struct Row {
        std::string text;
        std::int64_t bytes;
    };
    std::string line66(66, 'A');
    // The rows pin the count. A 66-character line counts 32 bytes and two such lines with CRLFs
    // count 64, while the same two with an empty line between them count 63. Lone CR or LF also
    // separate lines, as in "abcd\rabcd\nabcd" giving 3.
    for (const Row& row :
         {Row{"", 0}, Row{"abcd\r\nef", 1}, Row{line66, 32},
          Row{line66 + "\r\n" + line66 + "\r\n", 64}, Row{line66 + "\r\n\r\n" + line66, 63},
          Row{"abcde", 1}, Row{"abcd\rabcd\nabcd", 3}, Row{"abcd\r\n\n", 0}, Row{"\r\n\r\n", 0},
          Row{line66.substr(0, 40), 19}}) {
        EXPECT_EQ(TRUSBDeviceLink::protocolByteCount(row.text), row.bytes) << row.text;
    }
}

TEST_F(Transfer, FirmwareNumber) {
    struct Row {
        std::optional<std::string> text;
        double number;
    };
    // Only a leading decimal number counts. Hex, "inf", an empty string, text without digits and
    // no text at all all give 0, and "2.0a (2.01)" gives 2.0.
    for (const Row& row :
         {Row{"7.03LB07", 7.03}, Row{"7.022", 7.022}, Row{"2.0a (2.01)", 2.0}, Row{"abc", 0},
          Row{std::nullopt, 0}, Row{"0x10", 0}, Row{"inf", 0}, Row{"", 0}}) {
        EXPECT_EQ(TRUSBDeviceLink::firmwareVersionNumber(row.text), row.number)
            << row.text.value_or("(none)");
    }
}

// ----- failures -----

struct FailureRow {
    const char* name;
    const char* sample;
    // Runs after the connection and before the transfer, to arm the faults of the row.
    std::function<void(Transfer&)> script;
    long code;
    // The name also becomes the test's name through the lambda that ends INSTANTIATE_TEST_SUITE_P.
    std::string description;  // an "errors." text is given by identifier
    std::vector<std::string> commands;
};

class TransferFailure : public Transfer, public ::testing::WithParamInterface<FailureRow> {
public:
    static void run(Transfer& t, const FailureRow& row) {
        t.connectSample(row.sample);
        row.script(t);
        t.runTransfer();
    }
};

TEST_P(TransferFailure, EndsThroughTheHandlerOnce) {
    const FailureRow& row = GetParam();
    TransferFailure::run(*this, row);
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.protocol);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), TRDeviceErrorDomain);
    EXPECT_EQ(outcome.error->code(), row.code);
    std::string description =
        row.description.rfind("errors.", 0) == 0 ? L(row.description) : row.description;
    EXPECT_EQ(outcome.error->localizedDescription(), description);
    EXPECT_EQ(commands(), row.commands);
    EXPECT_FALSE(device->busy().get());
    EXPECT_TRUE(device->failed().get());
    // The operation's error reaches only the handler. The device's error text stays empty even
    // though failed is set.
    EXPECT_FALSE(device->error().get());  // a failed operation leaves the text alone
    auto progress = device->progress().get();
    ASSERT_TRUE(progress);
    // Unlike after a success, a failed transfer leaves the progress cancellable.
    EXPECT_TRUE(progress->cancellable.get());
    EXPECT_FALSE(activityActive("protocol_transfer"));
}

const char* k703 = "fw7.03-hw-statc.dat";
const char* k684 = "fw6.84-calibration.dat";

INSTANTIATE_TEST_SUITE_P(
    Rows, TransferFailure,
    ::testing::Values(FailureRow{"WriteOfP",
                                 k703,
                                 [](Transfer& t) { t.failNext(Call::Write); },
                                 4,
                                 "Driver return code: 4",
                                 {}},
                      FailureRow{"WriteOfC",
                                 k703,
                                 [](Transfer& t) {
                                     // By the first queue poll after P, the P write is already
                                     // done, so the failing write is that of "c". Its status
                                     // FT_INVALID_HANDLE comes back as code 1, the failed "c" does
                                     // not appear in the commands, and no X follows.
                                     t.onCallAfterWrite('P', Call::GetQueueStatus, 1, [&t] {
                                         t.failNext(Call::Write, FT_INVALID_HANDLE);
                                     });
                                 },
                                 1,
                                 "Driver return code: 1",
                                 {"P"}},
                      FailureRow{"WriteOfB",
                                 k703,
                                 [](Transfer& t) {
                                     // The first write after the "s" block's first poll is that of
                                     // "b". Here the commands still end with X.
                                     t.onCallAfterWrite('s', Call::GetQueueStatus, 1,
                                                        [&t] { t.failNext(Call::Write); });
                                 },
                                 4,
                                 "Driver return code: 4",
                                 {"P", "c", "h", "s", "X"}},
                      FailureRow{"FirstReplyOfP",
                                 k703,
                                 [](Transfer& t) { t.failNext(Call::GetQueueStatus); },
                                 4,
                                 "Driver return code: 4",
                                 {"P"}},
                      FailureRow{"BlockLine",
                                 k703,
                                 [](Transfer& t) {
                                     // The failure hits a line read inside the "h" block; the
                                     // commands stop at "h".
                                     t.onCallAfterWrite('h', Call::GetQueueStatus, 1,
                                                        [&t] { t.failNext(Call::Read); });
                                 },
                                 4,
                                 "Driver return code: 4",
                                 {"P", "c", "h"}},
                      FailureRow{"HeaderLine",
                                 k703,
                                 [](Transfer& t) {
                                     // The failure hits the read of the header line after "b".
                                     t.onCallAfterWrite('b', Call::GetQueueStatus, 1,
                                                        [&t] { t.failNext(Call::Read); });
                                 },
                                 4,
                                 "Driver return code: 4",
                                 {"P", "c", "h", "s", "b"}},
                      FailureRow{"QueueStatusInTheReadLoop",
                                 k703,
                                 [](Transfer& t) {
                                     // The failure hits a queue poll inside the protocol read
                                     // loop, after its first read.
                                     t.onCallAfterWrite('b', Call::Read, 1,
                                                        [&t] { t.failNext(Call::GetQueueStatus); });
                                 },
                                 4,
                                 "Driver return code: 4",
                                 {"P", "c", "h", "s", "b"}},
                      FailureRow{"ReadInTheReadLoop",
                                 k703,
                                 [](Transfer& t) {
                                     t.onCallAfterWrite('b', Call::Read, 2, [&t] {
                                         // The status passes through as the error code, so the
                                         // description reads "Driver return code: 18".
                                         t.failNext(Call::Read, FT_OTHER_ERROR);
                                     });
                                 },
                                 18,
                                 "Driver return code: 18",
                                 {"P", "c", "h", "s", "b"}},
                      FailureRow{"ProtocolStopsShort",
                                 k684,
                                 [](Transfer& t) {
                                     std::string dump = trtest::readFile(trtest::samplePath(k684));
                                     std::string reply = "b\r\nTAVON-RELIK Protokoll\r\n";
                                     auto lines = blockLines(dump, "b");
                                     for (std::size_t i = 1; i < 11; ++i)
                                         reply += lines[i] + "\r\n";
                                     t.emulator->faults().replies['b'].push_back(reply);
                                 },
                                 0,
                                 "errors.device.timeout",
                                 {"P", "c", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfer, HeaderTimeOutIsReportedInPlaceOfAProtocolThatArrived) {
    // The oldest firmware announces no length, so the count always reaches it.
    connectSample("fw5.30-memory-image.dat");
    // The reply to "b" is only its echo, so the header line never arrives.
    emulator->faults().replies['b'].push_back("b\r\n");
    runTransfer();
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.protocol);
    ASSERT_TRUE(outcome.error);
    // The time-out, code -3, wins over the protocol that did arrive. The device's protocol stays
    // empty, X is still sent, and the progress is reset as after a success.
    EXPECT_EQ(outcome.error->code(), -3);
    EXPECT_EQ(outcome.error->localizedDescription(), "Timeout");
    EXPECT_TRUE(device->failed().get());
    EXPECT_EQ(device->protocol(), "");
    auto progress = device->progress().get();
    EXPECT_EQ(progress->totalUnitCount.get(), -1);
    EXPECT_FALSE(progress->cancellable.get());
    EXPECT_EQ(commands(), (std::vector<std::string>{"P", "b", "X"}));
}

TEST_F(Transfer, RecoversFromAWrongPCModeReply) {
    connectSample(k703);
    // A wrong reply to P is logged as a cancel and P is sent again. The second P gets the normal
    // reply, so the transfer succeeds with two Ps.
    emulator->faults().replies['P'].push_back("P\r\nPC-Mode?\r\n");
    runTransfer();
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.error);
    auto c = commands();
    EXPECT_EQ(std::count(c.begin(), c.end(), "P"), 2);
    EXPECT_TRUE(logged("cancel protocol Transfer"));
}

TEST_F(Transfer, PCModeReplyIsMatchedByItsBeginning) {
    connectSample(k703);
    // Extra text after "PC-Mode gestartet" is accepted without a retry.
    emulator->faults().replies['P'].push_back("P\r\nPC-Mode gestartet V2\r\n");
    runTransfer();
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(logged("cancel protocol Transfer"));
    EXPECT_TRUE(logged("<- PC-Mode gestartet V2\r\n"));
}

TEST_F(Transfer, NoReplyToTheRepeatedPIsADeviceFailure) {
    connectSample(k703);
    emulator->faults().replies['P'].push_back("P\r\nHallo\r\n");
    // The repeated P gets no reply at all. This ends as a device failure instead of through the
    // handler: calls stays 0, the firmware error text is set and the line is closed.
    emulator->faults().replies['P'].push_back("");
    runTransfer();
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_TRUE(logged("No return on P command. Perhaps old firmware?"));
    EXPECT_EQ(device->error().get(), L("errors.device.firmware.description"));
    EXPECT_TRUE(device->failed().get());
    EXPECT_FALSE(device->busy().get());
    EXPECT_FALSE(emulator->isOpen());
}

TEST_F(Transfer, DriverErrorAfterTheRepeatedPIsADeviceFailure) {
    connectSample(k703);
    emulator->faults().replies['P'].push_back("P\r\nHallo\r\n");
    int ps = 0;
    // Counts the writes of P; the unplug happens on the second one, which is the retry.
    onCall([&ps](Call call,
                 std::uint8_t byte) { return call == Call::Write && byte == 'P' && ++ps == 2; },
           [this] { emulator->unplug(); });
    runTransfer();
    EXPECT_EQ(outcome.calls, 0);
    // Unlike the table's failures, a driver error on the retried P lands in the device's error
    // text, and the handler is not called.
    EXPECT_EQ(device->error().get(), "Driver return code: 4");
    EXPECT_TRUE(device->failed().get());
    EXPECT_FALSE(device->busy().get());
}

TEST_F(Transfer, OnAFailedDeviceThePWriteFails) {
    useSample(k703);
    // A "v" reply of "Standard" makes the connection fail. The transfer then fails at the P write
    // with FT_INVALID_HANDLE and writes nothing.
    emulator->faults().replies['v'].push_back("v\r\nStandard\r\n");
    connect();
    ASSERT_TRUE(device->failed().get());
    markStart();
    runTransfer();
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), FT_INVALID_HANDLE);
    EXPECT_TRUE(written().empty());
}

// ----- a line that does not stop -----

// From "b" on, bytes without a line end and without end, which ESC does not stop either: what
// the host hears of a device that streams at another baud rate.
void endlessNoiseFromB(Transfer& t) {
    t.emulator->updateFaults([](EmulatorFaults& f) {
        // The noise starts with the "b" command and is sent at a host baud different from the
        // line's.
        f.noiseAtHostBaud = 460800;
        f.noiseFromCommand = 'b';
    });
}

TEST_F(Transfer, EndlessNoiseEndsTheReadWithAFormatErrorAndAQuietDeviceServesTheNext) {
    connectSample(k703);
    endlessNoiseFromB(*this);
    auto start = runtime.now();
    runTransfer();
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.protocol);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), TRDeviceErrorDomain);
    // Code -2, "unexpected Format", ends the read instead of an endless wait, and the device is
    // marked failed.
    EXPECT_EQ(outcome.error->code(), -2);
    EXPECT_EQ(outcome.error->localizedDescription(), "unexpected Format");
    // 1 MiB of noise at 46,080 bytes a second, after the blocks and the two header lines.
    EXPECT_LT(runtime.now() - start, 40s);
    EXPECT_TRUE(device->failed().get());
    EXPECT_FALSE(device->busy().get());

    // Setting noiseUntil to now silences the emulator. The same device, though marked failed, then
    // serves a full transfer that ends with X.
    emulator->updateFaults([&](EmulatorFaults& f) { f.noiseUntil = runtime.now(); });
    outcome = {};
    markStart();
    runTransfer();
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    ASSERT_TRUE(outcome.protocol);
    EXPECT_EQ(commands().back(), "X");
}

// A cancel during such noise takes effect at once; the cancel sequence then gives up the line
// after 100 ESCs and fails the device as an unplug would, so that the transfer started meanwhile
// ends, and a re-plug of the quiet device works.
TEST_F(Transfer, CancelDuringEndlessNoiseGivesUpTheLineAndFailsTheDevice) {
    connectSample(k703);
    endlessNoiseFromB(*this);
    std::atomic<bool> cancelled{false};
    // Cancels on the third read of the protocol loop, while the noise is streaming.
    onCallAfterWrite('b', Call::Read, 3, [&] {
        cancelTransfer();
        cancelled = true;
    });
    auto start = runtime.now();
    // this-> is needed because the local variable start above hides the method.
    this->start();
    ASSERT_TRUE(runUntil([&] { return cancelled && !device->busy().get(); }));
    // When the transfer first stops being busy, its progress is gone and the device is not yet
    // failed; the failure comes later from the ESC sequence.
    EXPECT_FALSE(device->progress().get());
    EXPECT_FALSE(device->failed().get());

    Outcome next;
    // This second transfer is queued while the cancel sequence still holds the line. Its handler
    // receives FT_INVALID_HANDLE, and since only one P appears in the commands, it never wrote
    // anything.
    device->getProtocol([&](std::shared_ptr<TRProtocol> protocol, std::optional<Error> error) {
        ++next.calls;
        next.protocol = std::move(protocol);
        next.error = std::move(error);
    });
    ASSERT_TRUE(runUntil([&] { return next.calls == 1; }));
    settle();
    EXPECT_LT(runtime.now() - start, 30s);
    // The cancelled transfer never calls its handler.
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_TRUE(logged("Device still sending after 100 ESC; giving up the line"));
    auto c = commands();
    // Exactly 100 ESCs are sent before the line is given up.
    EXPECT_EQ(std::count(c.begin(), c.end(), "\x1b"), 100);
    EXPECT_FALSE(emulator->isOpen());
    EXPECT_TRUE(device->failed().get());
    EXPECT_FALSE(device->busy().get());
    EXPECT_EQ(device->error().get(), L("errors.device.unstoppable.description"));
    // The transfer that waited for the line meets the closed handle.
    ASSERT_TRUE(next.error);
    EXPECT_EQ(next.error->code(), FT_INVALID_HANDLE);
    EXPECT_EQ(std::count(c.begin(), c.end(), "P"), 1);

    emulator->updateFaults([&](EmulatorFaults& f) { f.noiseUntil = runtime.now(); });
    // A new device and connection after the noise ends show that a re-plug works once the line was
    // given up.
    device.reset();
    connectReady();
    outcome = {};
    runTransfer();
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    EXPECT_TRUE(outcome.protocol);
}

// ----- cancel -----

void expectCancelled(Transfer& t, const Outcome& outcome) {
    // A cancel never calls the handler and removes the progress, unlike a success or a failure,
    // which leave it published. The device is not marked failed.
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_FALSE(t.device->busy().get());
    EXPECT_FALSE(t.device->failed().get());
    EXPECT_FALSE(t.device->progress().get());
    EXPECT_FALSE(activityActive("protocol_transfer"));
}

TEST_F(Transfer, CancelBeforeTheTaskStartsSendsNothing) {
    connectSample(k703);
    // Cancel the new progress the moment it is installed, before the task is queued.
    auto observation = device->progress().observe([&] {
        auto progress = device->progress().get();
        // Checking cancellable keeps the observer from acting on a published progress that can no
        // longer be cancelled.
        if (progress && progress->cancellable.get()) progress->cancel();
    });
    runTransfer();
    expectCancelled(*this, outcome);
    EXPECT_EQ(written(), "");
}

TEST_F(Transfer, CancelAfterThePCModeStepLeavesPCMode) {
    connectSample(k703);
    // Cancels on the first read after P, which ends the transfer with P, X.
    onCallAfterWrite('P', Call::Read, 1, [this] { cancelTransfer(); });
    log.clear();
    runTransfer();
    expectCancelled(*this, outcome);
    EXPECT_EQ(commands(), (std::vector<std::string>{"P", "X"}));
    auto lines = traffic();
    // This X is not logged on the traffic context.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "X\n"), 0);
    // No "cancel protocol Transfer" entry is logged either; that entry belongs to the later
    // cancels below.
    EXPECT_FALSE(logged("cancel protocol Transfer"));
}

TEST_F(Transfer, CancelLaterStopsTheDeviceOutput) {
    struct Row {
        const char* name;
        std::uint8_t after;
        Call call;
        int nth;
        std::vector<std::string> before;  // commands before the ESC sequence
    };
    // Each row picks a point after PC mode: inside the "c" block, at the header read after "b",
    // and on the third read of the protocol loop.
    for (const Row& row :
         {Row{"in a block", 'c', Call::GetQueueStatus, 1, {"P", "c"}},
          Row{"at the header", 'b', Call::GetQueueStatus, 1, {"P", "c", "h", "s", "b"}},
          Row{"in the read loop", 'b', Call::Read, 3, {"P", "c", "h", "s", "b"}}}) {
        SCOPED_TRACE(row.name);
        device.reset();
        outcome = {};
        connectSample(k703);
        onCallAfterWrite(row.after, row.call, row.nth, [this] { cancelTransfer(); });
        runTransfer();
        expectCancelled(*this, outcome);
        EXPECT_TRUE(logged("cancel protocol Transfer"));
        auto c = commands();
        ASSERT_GT(c.size(), row.before.size());
        EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + row.before.size()), row.before);
        // The ESC sequence begins right after the commands sent before the cancel.
        EXPECT_EQ(c[row.before.size()], "\x1b");
        EXPECT_EQ(c.back(), "X");
        // At least 10 ESCs, and the last command is X.
        EXPECT_GE(std::count(c.begin(), c.end(), "\x1b"), 10);
    }
}

}  // namespace
