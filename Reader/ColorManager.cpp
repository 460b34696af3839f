/*
 * Classifies the live value against the warning and danger thresholds in the user defaults and
 * publishes the font and background colours of its level. setValue, setMode and every defaults
 * change lead to calculateColors. It moves to the main thread, reads the value and mode, stores
 * and signals both colours, and paints the background view. The mutex guards the value, colours
 * and view, and the mode is atomic. The static helpers give colours for any value without touching
 * this state.
 */
#include "ColorManager.h"

#include <QApplication>
#include <QPalette>
#include <QThread>

#include "UserDefaults.h"

namespace {

enum class Level { Normal, Warning, Danger };

struct Thresholds {
    float warning;
    float danger;
};

// Thresholds are compared as the 32-bit floats they are read as: 11.8 reads as
// 11.800000190734863, so a reading of exactly 11.8 lies below it.
float thresholdForKey(const QString& key) {
    return static_cast<float>(UserDefaults::standard().doubleForKey(key));
}

Thresholds rateThresholds() {
    return {thresholdForKey(defaults::WarningRateValue),
            thresholdForKey(defaults::DangerRateValue)};
}

// Dose thresholds are stored in mSv, the reading comes in µSv.
Thresholds thresholdsForMode(std::int64_t mode) {
    // For example, a stored warning dose of 1.5 mSv becomes 1500 µSv.
    if (mode == 1) return rateThresholds();
    return {thresholdForKey(defaults::WarningDoseValue) * 1000.0f,
            thresholdForKey(defaults::DangerDoseValue) * 1000.0f};
}

// Equal to a threshold is normal; a warning threshold not below the danger one never warns.
Level classify(double value, Thresholds t) {
    const double warning = t.warning;
    const double danger = t.danger;
    // With warning 20 and danger 10, a value of 15 fails this test but is above danger, so it is
    // Danger.
    if (value > warning && value < danger) return Level::Warning;
    if (value > danger) return Level::Danger;
    return Level::Normal;
}

QColor colorForLevel(Level level, const QString& normal, const QString& warning,
                     const QString& danger) {
    // Each level reads its colour key anew from the defaults; Normal uses the key after the
    // switch.
    switch (level) {
        case Level::Warning:
            return UserDefaults::standard().colorForKey(warning);
        case Level::Danger:
            return UserDefaults::standard().colorForKey(danger);
        case Level::Normal:
            break;
    }
    return UserDefaults::standard().colorForKey(normal);
}

bool onMainThread() {
    // Without an application instance, no thread counts as the main one.
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace

ColorManager::ColorManager(QObject* parent) : QObject(parent) {
    // Queued when the default changed on another thread: the colours are the main thread's.
    connect(&UserDefaults::standard(), &UserDefaults::valueChanged, this,
            [this](const QString&) { defaultsChanged(); });
}

ColorManager::~ColorManager() = default;

void ColorManager::defaultsChanged() {
    calculateColors();
}

void ColorManager::setMode(std::int64_t mode) {
    mode_.store(mode);
    calculateColors();
}

void ColorManager::setValue(std::optional<double> value) {
    {
        // The lock is released before calculateColors, which locks the same non-recursive mutex
        // again through value().
        std::lock_guard lock(mutex_);
        value_ = value;
    }
    calculateColors();
}

void ColorManager::calculateColors() {
    if (!onMainThread()) {
        // Each call from another thread queues its own run, and every run reads the latest value
        // and mode.
        QMetaObject::invokeMethod(this, &ColorManager::calculateColors, Qt::QueuedConnection);
        return;
    }
    const std::optional<double> current = value();
    const std::int64_t currentMode = mode();
    // A missing value takes the font colour of 0.
    setFontColor(fontColorForValue(current.value_or(0.0), currentMode));
    QColor background = backgroundColorForValue(current.value_or(0.0), currentMode);
    // A missing value shows the palette's window colour instead of a level colour.
    if (!current) background = QApplication::palette().color(QPalette::Window);
    setBackgroundColor(background);
    // The view is held by a QPointer, so a destroyed view reads as null and is skipped.
    if (QWidget* view = backgroundView()) {
        QPalette palette = view->palette();
        palette.setColor(QPalette::Window, background);
        view->setPalette(palette);
        // Without auto-fill, the Window colour of the palette would not be painted behind the
        // view.
        view->setAutoFillBackground(true);
    }
}

std::optional<double> ColorManager::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

QColor ColorManager::fontColor() const {
    std::lock_guard lock(mutex_);
    return fontColor_;
}

void ColorManager::setFontColor(const QColor& color) {
    {
        std::lock_guard lock(mutex_);
        fontColor_ = color;
    }
    // The signal is emitted outside the lock, so slots may call the getters without deadlocking.
    emit fontColorChanged(color);
}

QColor ColorManager::backgroundColor() const {
    std::lock_guard lock(mutex_);
    return backgroundColor_;
}

void ColorManager::setBackgroundColor(const QColor& color) {
    {
        std::lock_guard lock(mutex_);
        backgroundColor_ = color;
    }
    emit backgroundColorChanged(color);
}

QWidget* ColorManager::backgroundView() const {
    std::lock_guard lock(mutex_);
    return backgroundView_.data();
}

void ColorManager::setBackgroundView(QWidget* view) {
    std::lock_guard lock(mutex_);
    backgroundView_ = view;
}

QColor ColorManager::fontColorForValue(double value, std::int64_t mode) {
    return colorForLevel(classify(value, thresholdsForMode(mode)), defaults::NormalFontColor,
                         defaults::WarningFontColor, defaults::DangerFontColor);
}

QColor ColorManager::backgroundColorForValue(double value, std::int64_t mode) {
    return colorForLevel(classify(value, thresholdsForMode(mode)), defaults::NormalBackgroundColor,
                         defaults::WarningBackgroundColor, defaults::DangerBackgroundColor);
}

// Always uses the rate thresholds, whatever mode the live display is in.
QColor ColorManager::barColorForValue(double doseRateMicroSvPerHour) {
    return colorForLevel(classify(doseRateMicroSvPerHour, rateThresholds()),
                         defaults::NormalBarColor, defaults::WarningBarColor,
                         defaults::DangerBarColor);
}
