#pragma once

#include <QColor>
#include <QTemporaryDir>
#include <memory>

#include "UserDefaults.h"

// A fresh store of user defaults with the reader's registered defaults, installed as the
// standard one for the lifetime of the object.
class TestDefaults {
public:
    explicit TestDefaults(const QColor& windowBackground = QColor(236, 236, 236))
        : store_(std::make_unique<UserDefaults>(dir_.filePath("settings.conf"))) {
        store_->registerDefaults(defaults::readerDefaults(windowBackground));
        UserDefaults::setStandard(store_.get());
    }
    ~TestDefaults() { UserDefaults::setStandard(nullptr); }
    TestDefaults(const TestDefaults&) = delete;
    TestDefaults& operator=(const TestDefaults&) = delete;

    UserDefaults& operator*() { return *store_; }
    UserDefaults* operator->() { return store_.get(); }

private:
    QTemporaryDir dir_;
    std::unique_ptr<UserDefaults> store_;
};
