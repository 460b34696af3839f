#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

// Colours of the live display: the live value is classified against the warning and danger
// thresholds of the user defaults, and the colours of its level are published for the text and
// the view behind it. The class operations read the user defaults anew on every call (nothing is
// cached), so a changed threshold or colour counts at its next use.
class ColorManager : public QObject {
    Q_OBJECT
public:
    // Follows every change of the standard user defaults from now on.
    explicit ColorManager(QObject* parent = nullptr);
    ~ColorManager() override;

    // The user-defaults change notification: recolours.
    void defaultsChanged();
    // 1 classifies against the rate thresholds, every other mode against the dose thresholds.
    // Both setters may be called from any thread; they store first, then recolour.
    void setMode(std::int64_t mode);
    void setValue(std::optional<double> value);
    // On the main thread recolours at once; from any other thread it queues a run there and
    // returns. A queued run reads value and mode when it runs.
    void calculateColors();

    std::optional<double> value() const;
    std::int64_t mode() const { return mode_.load(); }
    QColor fontColor() const;
    void setFontColor(const QColor& color);
    QColor backgroundColor() const;
    void setBackgroundColor(const QColor& color);
    QWidget* backgroundView() const;
    void setBackgroundView(QWidget* view);

    static QColor fontColorForValue(double value, std::int64_t mode);
    static QColor backgroundColorForValue(double value, std::int64_t mode);
    // A dose rate in µSv/h against the rate thresholds, whatever the live display's mode.
    static QColor barColorForValue(double doseRateMicroSvPerHour);

signals:
    void fontColorChanged(const QColor& color);
    void backgroundColorChanged(const QColor& color);

private:
    mutable std::mutex mutex_;
    std::optional<double> value_;
    std::atomic<std::int64_t> mode_{0};
    QColor fontColor_;
    QColor backgroundColor_;
    QPointer<QWidget> backgroundView_;
};
