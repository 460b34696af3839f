// The facade as fuzz builds make it: every message is written on the calling thread before the
// call returns, so nothing a run allocates is freed elsewhere or later.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "Log.h"

namespace {

struct Seen {
    std::string text;
    std::thread::id thread;
};

class RecordingSink : public trlog::Sink {
public:
    void write(const trlog::Message& message) override {
        seen.push_back({message.text, std::this_thread::get_id()});
        // An output that logs anyway must not deadlock or recurse.
        if (message.text == "nested") TRLogError("from inside an output");
    }
    std::vector<Seen> seen;
};

TEST(LogSynchronous, EveryMessageAndTaskRunsOnTheCallingThreadBeforeTheCallReturns) {
    auto sink = std::make_shared<RecordingSink>();
    trlog::addSink(sink);
    TRLogInfo("info %d", 1);
    ASSERT_EQ(sink->seen.size(), 1u);
    EXPECT_EQ(sink->seen[0].text, "info 1");
    EXPECT_EQ(sink->seen[0].thread, std::this_thread::get_id());

    bool ran = false;
    trlog::perform([&] { ran = true; });
    EXPECT_TRUE(ran);

    std::thread other([] { TRLogTraffic("P"); });
    const std::thread::id otherId = other.get_id();
    other.join();
    ASSERT_EQ(sink->seen.size(), 2u);
    EXPECT_EQ(sink->seen[1].thread, otherId);

    TRLogInfo("nested");
    trlog::flush();
    EXPECT_EQ(sink->seen.size(), 3u);
    trlog::removeSink(sink);
}

}  // namespace
