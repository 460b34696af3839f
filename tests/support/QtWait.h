#pragma once

#include <QTest>
#include <gtest/gtest.h>

// QTest's QTRY macros end a test that times out by returning from it, which GoogleTest takes
// for a pass; this wait fails the test.
#define WAIT_UNTIL(condition, ms)                                                  \
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, ms)) \
        << "waited " #ms " ms for " #condition
