#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "Log.h"

namespace {
class NullSink : public trlog::Sink {
public:
    void write(const trlog::Message&) override {}
};
}  // namespace

// GUI tests: one QApplication for the whole run (offscreen unless the test's environment says
// otherwise), quiet logs unless TR_TEST_LOG is set, and the log queue drained at exit.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("TR_TEST_LOG")) trlog::addSink(std::make_shared<NullSink>());
    int result = RUN_ALL_TESTS();
    trlog::flush();
    return result;
}
