#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QSettings;

// The user's preferences: stored values over QSettings (native format, the XDG config folder),
// registered defaults under them, and a change notification per key, which QSettings lacks.
// Registration never replaces a stored value; a registered default is what a key reads while
// nothing is stored. Reads and writes are safe from any thread; notifications are emitted on
// the thread that wrote.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    // Over the application's QSettings (organisation and application names of QCoreApplication).
    UserDefaults();
    // Over a settings file of the given path in the native format; for tests.
    explicit UserDefaults(const QString& filePath);
    ~UserDefaults() override;

    // The process's store. Tests may install their own (nullptr: back to the built-in one,
    // made on first use). The caller keeps ownership of what it installs.
    static UserDefaults& standard();
    static void setStandard(UserDefaults* defaults);

    // In the given order; a key already registered takes the new default.
    void registerDefaults(const std::vector<std::pair<QString, QVariant>>& defaults);

    // The stored value, else the registered default, else an invalid QVariant.
    QVariant value(const QString& key) const;
    bool hasStoredValue(const QString& key) const;
    bool hasValue(const QString& key) const { return value(key).isValid(); }

    double doubleForKey(const QString& key) const;  // 0 when absent or not a number
    int integerForKey(const QString& key) const;    // 0 when absent or not a number
    std::optional<QString> stringForKey(const QString& key) const;
    // Decoded with the one colour codec below; invalid QColor when absent or unreadable.
    QColor colorForKey(const QString& key) const;

    void setValue(const QString& key, const QVariant& value);
    void setColor(const QString& key, const QColor& color) { setValue(key, encodeColor(color)); }
    void removeValue(const QString& key);

    // The one colour codec of every colour key: "#AARRGGBB" text.
    static QString encodeColor(const QColor& color);
    static QColor decodeColor(const QVariant& stored);

    // Calls the callback after every change of the key (set or removed), on the writing thread,
    // for as long as the context object lives or until the returned connection is disconnected.
    QMetaObject::Connection observe(const QString& key, const QObject* context,
                                    std::function<void()> callback);

signals:
    // After every change of a stored value, whether or not the value differs.
    void valueChanged(const QString& key);

private:
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    std::vector<std::pair<QString, QVariant>> registered_;
};

// The keys of the reader's registered defaults, and the one that is never registered.
namespace defaults {
inline const QString OnlineMode = QStringLiteral("OnlineMode");
inline const QString DangerDoseValue = QStringLiteral("DangerDoseValue");
inline const QString DangerRateValue = QStringLiteral("DangerRateValue");
inline const QString WarningDoseValue = QStringLiteral("WarningDoseValue");
inline const QString WarningRateValue = QStringLiteral("WarningRateValue");
inline const QString NormalFontColor = QStringLiteral("NormalFontColor");
inline const QString NormalBackgroundColor = QStringLiteral("NormalBackgroundColor");
inline const QString NormalBarColor = QStringLiteral("NormalBarColor");
inline const QString WarningFontColor = QStringLiteral("WarningFontColor");
inline const QString WarningBackgroundColor = QStringLiteral("WarningBackgroundColor");
inline const QString WarningBarColor = QStringLiteral("WarningBarColor");
inline const QString DangerFontColor = QStringLiteral("DangerFontColor");
inline const QString DangerBackgroundColor = QStringLiteral("DangerBackgroundColor");
inline const QString DangerBarColor = QStringLiteral("DangerBarColor");
// Absent until the preferences window stores "Sv" or "rem"; never registered.
inline const QString displayUnit = QStringLiteral("displayUnit");

// The 14 registered keys with their defaults, in registration order. The window background
// colour is the platform's, so the caller passes it (the application palette's window colour).
std::vector<std::pair<QString, QVariant>> readerDefaults(const QColor& windowBackground);
}  // namespace defaults
