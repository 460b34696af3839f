#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "Log.h"
#include "Observable.h"
#include "URL.h"

TEST(Error, CarriesDomainCodeAndUserInfo) {
    Error e("org.example.test", 7, "broken");
    EXPECT_EQ(e.domain(), "org.example.test");
    EXPECT_EQ(e.code(), 7);
    EXPECT_EQ(e.localizedDescription(), "broken");
    EXPECT_EQ(Error("d", 3).localizedDescription(),
              "The operation couldn't be completed. (d error 3.)");
}

TEST(Error, AddingUserInfoReplacesOnlyGivenEntries) {
    Error e("d", 1, "text");
    ErrorUserInfo added;
    added.targetURL = URL::fileURL("/tmp/out.xlsx");
    added.localizedRecoveryOptions = {"Retry", "Cancel"};
    Error copy = e.errorByAddingUserInfo(added);
    EXPECT_EQ(copy.localizedDescription(), "text");
    ASSERT_TRUE(copy.userInfo().targetURL);
    EXPECT_EQ(copy.userInfo().targetURL->path(), "/tmp/out.xlsx");
    EXPECT_EQ(copy.userInfo().localizedRecoveryOptions.size(), 2u);
    EXPECT_FALSE(e.userInfo().targetURL);
}

TEST(Error, OutParameterFilledOnlyWhenGiven) {
    setError(nullptr, Error("d", 1));  // must not crash
    Error out;
    setError(&out, Error("d", 2));
    EXPECT_EQ(out.code(), 2);
}

TEST(URL, TellsFileURLsFromOthers) {
    struct Case {
        const char* text;
        bool isFile;
        const char* path;
    };
    for (const Case& c :
         {Case{"file:///tmp/a%20b.dat", true, "/tmp/a b.dat"},
          Case{"file://localhost/x/y", true, "/x/y"},
          Case{"/abs/path.xlsx", true, "/abs/path.xlsx"},
          Case{"https://example.org/x.xlsx", false, ""}, Case{"mailto:someone", false, ""}}) {
        URL url = URL::fromString(c.text);
        EXPECT_EQ(url.isFileURL(), c.isFile) << c.text;
        EXPECT_EQ(url.path().string(), c.path) << c.text;
    }
}

TEST(Log, ErrorsAreWrittenBeforeTheCallReturnsAndOrderIsKept) {
    trlog::ScopedCapture capture;
    TRLogInfo("first %d", 1);
    TRLogTraffic("P");
    TRLogError("second %s", "x");
    const int errorLine = __LINE__ - 1;
    // The error is written synchronously and, being queued behind the info messages, after them.
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, "first 1");
    EXPECT_EQ(messages[1].context, trlog::ContextDeviceTraffic);
    EXPECT_EQ(messages[2].text, "second x");
    EXPECT_EQ(messages[2].level, trlog::Level::Error);
    EXPECT_EQ(messages[2].line, errorLine);
    EXPECT_STREQ(messages[2].function, "TestBody");
}

TEST(Log, ManyThreadsLoseNothing) {
    trlog::ScopedCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i) TRLogDebug("m %d", i);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(capture.messages().size(), 1000u);
}

TEST(Observable, NotifiesOnEverySetUntilObservationEnds) {
    Observable<int> value{1};
    int calls = 0;
    int seen = 0;
    {
        Observation o = value.observe([&] {
            ++calls;
            seen = value.get();
        });
        value.set(2);
        value.set(2);
        value.setQuietly(5);
    }
    value.set(3);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(value.get(), 3);
}

TEST(Observable, ObservationMayOutliveProperty) {
    Observation o;
    {
        Observable<int> value;
        o = value.observe([] {});
        EXPECT_TRUE(o.active());
    }
    EXPECT_FALSE(o.active());
    o.reset();
}

// A notification takes its list of observers before calling them; an observer that an earlier one
// ends, or whose owner an earlier one deletes, must still be skipped.
TEST(Observable, ObserverEndedDuringANotificationIsNotCalled) {
    Observable<int> value;
    std::vector<std::string> calls;
    Observation second;
    struct Owner {
        Observation observation;  // ends with its owner
    };
    auto owner = std::make_unique<Owner>();
    Observation first = value.observe([&] {
        calls.push_back("first");
        second.reset();
        owner.reset();  // deletes an object whose observation comes later in the list
    });
    second = value.observe([&] { calls.push_back("second"); });
    owner->observation = value.observe([&calls] { calls.push_back("owner"); });
    Observation self;
    self = value.observe([&] {
        calls.push_back("self");
        self.reset();  // ending itself from inside its callback does not wait for itself
    });
    value.set(1);
    value.set(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "self", "first"}));
}

// reset() on one thread while another is inside the callback: it returns only once the callback
// has left, and no later notification reaches it.
TEST(Observable, ResetWaitsForACallbackRunningOnAnotherThread) {
    Observable<int> value;
    std::atomic<bool> entered{false}, resetReturned{false}, calledAfterReset{false};
    std::atomic<int> calls{0};
    Observation observation = value.observe([&] {
        if (resetReturned) calledAfterReset = true;
        if (calls++ == 0) {
            entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (resetReturned) calledAfterReset = true;  // still running after reset returned
        }
    });
    std::atomic<bool> stop{false};
    std::thread notifier([&] {
        while (!stop) value.set(1);
    });
    while (!entered) std::this_thread::yield();
    observation.reset();
    resetReturned = true;
    const int callsAtReset = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // notifications go on meanwhile
    stop = true;
    notifier.join();
    EXPECT_FALSE(calledAfterReset);
    EXPECT_EQ(calls.load(), callsAtReset);
}
