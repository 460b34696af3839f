#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Log.h"
#include "ProcessActivity.h"

namespace {

using platform::ProcessActivity;

// A login manager that hands out the write end of a pipe as the lock: the lock is held for as
// long as some copy of that end is open, which the read end tells.
class FakeLoginManager : public platform::LoginManagerBus {
public:
    struct Call {
        std::string what, who, why, mode;
    };

    int inhibit(const std::string& what, const std::string& who, const std::string& why,
                const std::string& mode, std::string& failure) override {
        calls.push_back({what, who, why, mode});
        if (refusal) {
            failure = *refusal;
            return -1;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        readEnds.push_back(ends[0]);
        return ends[1];
    }
    ~FakeLoginManager() override {
        for (int fd : readEnds) ::close(fd);
    }

    // Whether the lock handed out n-th is still held by someone.
    bool held(std::size_t n) const {
        char byte;
        return ::read(readEnds.at(n), &byte, 1) < 0 && errno == EAGAIN;
    }

    std::vector<Call> calls;
    std::vector<int> readEnds;
    std::optional<std::string> refusal;
};

class ProcessActivityLock : public ::testing::Test {
protected:
    void SetUp() override { platform::setLoginManagerBus(bus); }
    void TearDown() override { platform::setLoginManagerBus(nullptr); }

    std::shared_ptr<FakeLoginManager> bus = std::make_shared<FakeLoginManager>();
};

TEST_F(ProcessActivityLock, HoldsTheSleepLockUntilTheActivityEnds) {
    trlog::ScopedCapture capture;
    auto transfer = ProcessActivity::begin("protocol_transfer");
    ASSERT_EQ(bus->calls.size(), 1u);
    const auto& call = bus->calls[0];
    EXPECT_EQ(call.what, "sleep:idle");
    EXPECT_EQ(call.who, "TavonRelik Reader");
    EXPECT_EQ(call.why, "protocol_transfer");
    EXPECT_EQ(call.mode, "block");
    EXPECT_TRUE(transfer->holdsSleepLock());
    EXPECT_TRUE(bus->held(0));

    auto clock = ProcessActivity::begin("time_set");
    EXPECT_TRUE(bus->held(1));
    transfer->end();
    transfer->end();
    EXPECT_FALSE(bus->held(0));
    EXPECT_FALSE(transfer->holdsSleepLock());
    EXPECT_TRUE(bus->held(1));  // each activity its own lock
    clock.reset();              // the last holder let go: ended
    EXPECT_FALSE(bus->held(1));
    for (const auto& text : capture.texts())
        EXPECT_EQ(text.find("no sleep lock"), std::string::npos);
}

// No bus, no logind, or a refusal: the activity lasts all the same and says once why it holds no
// lock.
TEST_F(ProcessActivityLock, WithoutALockTheActivityStillWorks) {
    bus->refusal = "no system bus: No such file or directory";
    trlog::ScopedCapture capture;
    const auto base = ProcessActivity::activeReasons().size();
    auto transfer = ProcessActivity::begin("protocol_transfer");
    EXPECT_TRUE(transfer->active());
    EXPECT_FALSE(transfer->holdsSleepLock());
    EXPECT_EQ(ProcessActivity::activeReasons().size(), base + 1);
    transfer->end();
    EXPECT_FALSE(transfer->active());
    EXPECT_EQ(ProcessActivity::activeReasons().size(), base);
    int lines = 0;
    for (const auto& message : capture.messages()) {
        if (message.text.find("no sleep lock") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(message.level, trlog::Level::Debug);
        EXPECT_EQ(message.text,
                  "activity \"protocol_transfer\": no sleep lock taken (no system "
                  "bus: No such file or directory)");
    }
    EXPECT_EQ(lines, 1);
}

// The system's own bus where there is none to reach, as in a container.
TEST(ProcessActivity, WithoutASystemBusTakesNoLock) {
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string saved = previous ? previous : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    platform::setLoginManagerBus(nullptr);
    trlog::ScopedCapture capture;
    auto activity = ProcessActivity::begin("time_set");
    if (previous)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_TRUE(activity->active());
    EXPECT_FALSE(activity->holdsSleepLock());
    int lines = 0;
    for (const auto& text : capture.texts())
        if (text.rfind("activity \"time_set\": no sleep lock taken (", 0) == 0) ++lines;
    EXPECT_EQ(lines, 1);
}

}  // namespace
