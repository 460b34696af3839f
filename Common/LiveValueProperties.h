#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

#include "Observable.h"
#include "ValueTransformer.h"

class TRDevice;

// The three derived properties of the live display and the key paths they depend on. A change
// of a key path is announced as a change of every derived property that depends on it, and in
// turn of the properties that depend on those, in that order: a new preferred unit reaches the
// display unit, the transformer and the live text at once. The application delegate holds one
// and feeds it its stored properties.
class LiveValueProperties : public QObject {
    Q_OBJECT
public:
    explicit LiveValueProperties(QObject* parent = nullptr);
    ~LiveValueProperties() override;

    static QSet<QString> keyPathsForValuesAffectingDisplayUnit();
    static QSet<QString> keyPathsForValuesAffectingDisplayValueTransformer();
    static QSet<QString> keyPathsForValuesAffectingOnlineValueString();

    // The inputs; each setter announces its key path.
    std::optional<QString> preferredDisplayUnit() const;
    void setPreferredDisplayUnit(std::optional<QString> unit);
    std::optional<int> onlineMode() const;
    void setOnlineMode(std::optional<int> mode);
    std::shared_ptr<TRDevice> device() const;
    // Follows the device's unit and value until the next device.
    void setDevice(std::shared_ptr<TRDevice> device);

    // "Sv" or "rem", or none: the preferred unit, else (only when there is none) the device's.
    std::optional<QString> displayUnit() const;
    // A new transformer for the mode (1 rate, 2 dose) and the display unit, or none.
    std::shared_ptr<ValueTransformer> displayValueTransformer() const;
    // The device's live value through the transformer, or none without a transformer.
    std::optional<QString> onlineValueString() const;

    static std::optional<QString> displayUnitFor(const std::optional<QString>& preferred,
                                                 const std::optional<std::string>& deviceUnit);
    static std::shared_ptr<ValueTransformer> transformerFor(std::optional<int> mode,
                                                            const std::optional<QString>& unit);

    // Announces a change of the key path and of everything derived from it. A key path also
    // stands for the paths below it: "device" changes "device.onlineUnit" as well.
    void didChangeValueForKeyPath(const QString& keyPath);

signals:
    // Emitted on the thread of the change (the device clears its value off the main thread
    // when the online mode stops); receivers on the main thread get it queued.
    void displayUnitChanged();
    void displayValueTransformerChanged();
    void onlineValueStringChanged();
    // Every announced key path, the derived ones included, in order.
    void keyPathChanged(const QString& keyPath);

private:
    mutable std::mutex mutex_;
    std::optional<QString> preferredDisplayUnit_;
    std::optional<int> onlineMode_;
    std::shared_ptr<TRDevice> device_;
    Observation unitObservation_, valueObservation_;
};
