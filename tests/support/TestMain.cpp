#include <gtest/gtest.h>

#include <cstdlib>

#include "Log.h"

namespace {
class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};
}  // namespace

// Test runs are quiet unless TR_TEST_LOG is set; captures still see every message. The log
// queue is drained at exit so that no message is lost.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("TR_TEST_LOG")) trlog::addSink(std::make_shared<NullSink>());
    int result = RUN_ALL_TESTS();
    trlog::flush();
    return result;
}
