// One dialogue at a time on the serial line: operations started while another still uses the
// line (the tail of the connection phase, the "X" after a transfer, a running online loop) wait
// for it and then run as if started alone; the emulator's record shows no interleaving.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "UsbDeviceTestSupport.h"

using namespace std::chrono_literals;

namespace {

const bool zonePinned = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
}();

using Commands = std::vector<std::string>;

const char* kSample = "fw7.03-hw-statc.dat";
const Commands kConnection{"X", "P", "v", "X"};
const Commands kTransfer{"P", "c", "h", "s", "b", "X"};
const Commands kClock{"P", "t050324140709\r\n", "v", "X"};

Commands operator+(Commands a, const Commands& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TransferOutcome {
    int calls = 0;
    std::shared_ptr<TRProtocol> protocol;
    std::optional<Error> error;
};

struct ClockOutcome {
    int calls = 0;
    std::optional<Error> error;
};

class LineDiscipline : public trtest::UsbDeviceTest {
public:
    std::vector<TransferOutcome> transfers;
    ClockOutcome clock;

    void SetUp() override { ASSERT_TRUE(zonePinned); }

    // The scheduler's worst case, made certain: the thread about to write the `nth` `byte` (counted
    // from now) is held there until `released` holds and then until another thread writes or a
    // moment of wall time has passed, so that an operation started meanwhile gets every chance to
    // use the line while the first one still has it.
    void holdBeforeWrite(std::uint8_t byte, int nth, std::function<bool()> released) {
        auto count = std::make_shared<std::atomic<int>>(0);
        auto holder = std::make_shared<std::atomic<std::thread::id>>();
        auto otherWrote = std::make_shared<std::atomic<bool>>(false);
        backend->before = [=](trtest::Call call, std::uint8_t written) {
            if (call != trtest::Call::Write) return;
            auto self = std::this_thread::get_id();
            if (holder->load() != std::thread::id() && holder->load() != self) *otherWrote = true;
            if (written != byte || ++*count != nth) return;
            holder->store(self);
            auto until = std::chrono::steady_clock::now() + 5s;
            while (!released() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            until = std::chrono::steady_clock::now() + 100ms;
            while (!*otherWrote && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
        };
    }
    std::atomic<int> handlersRun{0};

    // Starts a transfer whose outcome lands in transfers[index]; `then` runs inside its
    // completion handler.
    void startTransfer(std::function<void()> then = {}) {
        std::size_t index = transfers.size();
        transfers.emplace_back();
        device->getProtocol(
            [this, index, then](std::shared_ptr<TRProtocol> protocol, std::optional<Error> error) {
                ++transfers[index].calls;
                transfers[index].protocol = std::move(protocol);
                transfers[index].error = std::move(error);
                if (then) then();
            });
    }
    void startClock() {
        device->setDate(trtest::localDate(2024, 3, 5, 14, 7, 9),
                        [this](bool, std::optional<Error> error) {
                            ++clock.calls;
                            clock.error = std::move(error);
                        });
    }
    void expectTransferAlone(const TransferOutcome& outcome) {
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
        ASSERT_TRUE(outcome.protocol);
        EXPECT_EQ(outcome.protocol->protocolData(), device->protocol());
    }
    void settleAll() {
        ASSERT_TRUE(runUntil([&] { return device->usbThreadFinished(); }));
        settle();
        EXPECT_FALSE(device->busy().get());
        EXPECT_FALSE(device->failed().get()) << device->error().get().value_or("");
    }
};

TEST_F(LineDiscipline, TransferStartedTheMomentTheInformationAppears) {
    useSample(kSample);
    std::atomic<bool> started{false};
    holdBeforeWrite('X', 2, [&] { return started.load(); });
    device = TRUSBDevice::init();
    std::vector<std::int64_t> counts;  // of the transfer's progress
    Observation countObservation;
    auto observation = device->info().observe([&] {
        if (!device->info().get() || started) return;
        startTransfer();
        auto progress = device->progress().get();
        countObservation = progress->completedUnitCount.observe(
            [&, progress] { counts.push_back(progress->completedUnitCount.get()); });
        started = true;
    });
    ASSERT_TRUE(runUntil([&] { return !transfers.empty() && transfers[0].calls == 1; }));
    settleAll();
    expectTransferAlone(transfers[0]);
    // The connection phase's last progress step stays on its own progress.
    EXPECT_EQ(std::count(counts.begin(), counts.end(), -1), 0);
    EXPECT_FALSE(counts.empty());
    EXPECT_EQ(emulator->commands(), kConnection + kTransfer);
}

TEST_F(LineDiscipline, TransferStartedFromTheCompletionOfATransfer) {
    connectSample(kSample);
    std::vector<bool> busy;
    auto observation = device->busy().observe([&] { busy.push_back(device->busy().get()); });
    holdBeforeWrite('X', 1, [&] { return handlersRun > 0; });
    startTransfer([&] {
        startTransfer();
        ++handlersRun;
    });
    ASSERT_TRUE(runUntil([&] { return transfers.size() == 2 && transfers[1].calls == 1; }));
    settleAll();
    // Each transfer sets `busy` at its start and clears it at its end, as if alone.
    EXPECT_EQ(busy, (std::vector<bool>{true, false, true, false}));
    expectTransferAlone(transfers[0]);
    expectTransferAlone(transfers[1]);
    EXPECT_EQ(transfers[0].protocol->protocolData(), transfers[1].protocol->protocolData());
    EXPECT_EQ(commands(), kTransfer + kTransfer);
}

TEST_F(LineDiscipline, ClockSettingStartedFromTheCompletionOfATransfer) {
    connectSample(kSample);
    holdBeforeWrite('X', 1, [&] { return handlersRun > 0; });
    startTransfer([&] {
        startClock();
        ++handlersRun;
    });
    ASSERT_TRUE(runUntil([&] { return clock.calls == 1; }));
    settleAll();
    expectTransferAlone(transfers[0]);
    EXPECT_FALSE(clock.error) << clock.error->localizedDescription();
    EXPECT_EQ(device->progress().get()->completedUnitCount.get(), 34);
    EXPECT_EQ(commands(), kTransfer + kClock);
}

// A transfer ends the online mode first, as a stop would, and the online mode comes back once
// the transfer is done with the line: the live display pauses instead of going dark for good.
TEST_F(LineDiscipline, TransferStartedWhileTheOnlineLoopRuns) {
    connectSample(kSample);
    device->startRateMode();
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get().has_value(); }));
    startTransfer();
    EXPECT_FALSE(device->onlineValue().get());
    ASSERT_TRUE(runUntil([&] { return transfers[0].calls == 1; }));
    expectTransferAlone(transfers[0]);
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get().has_value(); }));
    EXPECT_EQ(emulator->onlineMode(), 'R');

    bool stopped = false;
    device->stopOnlineMode([&] { stopped = true; });
    ASSERT_TRUE(runUntil([&] { return stopped; }));
    settleAll();
    EXPECT_FALSE(link().cancelOnline());
    EXPECT_EQ(commands(), (Commands{"R", "X"} + kTransfer + Commands{"R", "X"}));
}

// A clock setting waits for the same pause; a stop during the transfer keeps the online mode off.
TEST_F(LineDiscipline, StopDuringAPausedOnlineModeKeepsItOff) {
    connectSample(kSample);
    device->startDoseMode();
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get().has_value(); }));
    startClock();
    bool stopped = false;
    device->stopOnlineMode([&] { stopped = true; });
    ASSERT_TRUE(runUntil([&] { return clock.calls == 1 && stopped; }));
    runtime.runMainFor(10s);
    settleAll();
    EXPECT_FALSE(clock.error) << clock.error->localizedDescription();
    EXPECT_FALSE(device->onlineValue().get());
    EXPECT_FALSE(emulator->onlineMode());
    EXPECT_EQ(commands(), (Commands{"D", "X"} + kClock + Commands{"X"}));
}

// A stop with no online loop waits for the transfer; the stop request cuts none of its reads.
TEST_F(LineDiscipline, StopDuringATransferWaitsForIt) {
    connectSample(kSample);
    startTransfer();
    bool stopped = false;
    device->stopOnlineMode([&] { stopped = true; });
    ASSERT_TRUE(runUntil([&] { return transfers[0].calls == 1 && stopped; }));
    settleAll();
    expectTransferAlone(transfers[0]);
    EXPECT_FALSE(link().cancelOnline());
    EXPECT_EQ(commands(), kTransfer + Commands{"X"});
}

// Switching the online mode ends the running loop before the new one writes its command.
TEST_F(LineDiscipline, StartingTheOtherOnlineModeEndsTheRunningLoopFirst) {
    connectSample(kSample);
    device->startRateMode();
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get().has_value(); }));
    device->startDoseMode();
    ASSERT_TRUE(runUntil([&] { return emulator->onlineMode() == 'D'; }));
    ASSERT_TRUE(runUntil([&] { return device->onlineValue().get().has_value(); }));
    bool stopped = false;
    device->stopOnlineMode([&] { stopped = true; });
    ASSERT_TRUE(runUntil([&] { return stopped; }));
    settleAll();
    EXPECT_EQ(commands(), (Commands{"R", "X", "D", "X"}));
}

}  // namespace
