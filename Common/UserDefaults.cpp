/*
 * Keeps preferences in two layers behind one mutex: values stored in QSettings, and an ordered
 * list of registered defaults read only while nothing is stored. Every typed getter goes through
 * value, so all see the same layering. Writers change QSettings under the lock and emit
 * valueChanged after releasing it. observe narrows that signal to one key over a direct
 * connection, so callbacks run on the writing thread.
 */
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QSettings>
#include <algorithm>
#include <atomic>

namespace {
// Null makes standard() fall back to its built-in store; atomic so a test installing its store
// does not race a reader of the pointer.
std::atomic<UserDefaults*> installed{nullptr};
}

UserDefaults::UserDefaults() : settings_(std::make_unique<QSettings>()) {}

UserDefaults::UserDefaults(const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::NativeFormat)) {}

// Flushes pending writes before the QSettings is destroyed, under the lock so no write is half
// done.
UserDefaults::~UserDefaults() {
    std::lock_guard lock(mutex_);
    settings_->sync();
}

UserDefaults& UserDefaults::standard() {
    // The built-in store is made only on the first call that finds none installed.
    if (UserDefaults* own = installed.load()) return *own;
    static UserDefaults builtIn;
    return builtIn;
}

void UserDefaults::setStandard(UserDefaults* defaults) {
    installed.store(defaults);
}

void UserDefaults::registerDefaults(const std::vector<std::pair<QString, QVariant>>& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults) {
        // A linear search keeps first-registration order; registering A=1 and then A=2 leaves one
        // entry, A=2, in its first place.
        auto it = std::find_if(registered_.begin(), registered_.end(),
                               [&](const auto& entry) { return entry.first == key; });
        if (it == registered_.end())
            registered_.emplace_back(key, value);
        else
            it->second = value;
    }
}

QVariant UserDefaults::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    QVariant stored = settings_->value(key);
    // Any valid stored value wins, even one equal to the default.
    if (stored.isValid()) return stored;
    auto it = std::find_if(registered_.begin(), registered_.end(),
                           [&](const auto& entry) { return entry.first == key; });
    return it == registered_.end() ? QVariant() : it->second;
}

bool UserDefaults::hasStoredValue(const QString& key) const {
    std::lock_guard lock(mutex_);
    return settings_->contains(key);
}

double UserDefaults::doubleForKey(const QString& key) const {
    bool ok = false;
    // Stored text that is no number, such as "abc", reads as 0.
    double number = value(key).toDouble(&ok);
    return ok ? number : 0.0;
}

int UserDefaults::integerForKey(const QString& key) const {
    // Stored numbers come back from the settings file as text; read "2.0" as 2 as well.
    bool ok = false;
    double number = value(key).toDouble(&ok);
    // The cast truncates toward zero: "2.7" gives 2, "-1.5" gives -1.
    return ok ? static_cast<int>(number) : 0;
}

std::optional<QString> UserDefaults::stringForKey(const QString& key) const {
    QVariant v = value(key);
    // A missing key gives none rather than an empty string.
    if (!v.isValid() || !v.canConvert<QString>()) return std::nullopt;
    return v.toString();
}

QColor UserDefaults::colorForKey(const QString& key) const {
    return decodeColor(value(key));
}

void UserDefaults::setValue(const QString& key, const QVariant& value) {
    {
        std::lock_guard lock(mutex_);
        settings_->setValue(key, value);
    }
    emit valueChanged(key);
}

void UserDefaults::removeValue(const QString& key) {
    {
        std::lock_guard lock(mutex_);
        settings_->remove(key);
    }
    emit valueChanged(key);
}

QString UserDefaults::encodeColor(const QColor& color) {
    return color.name(QColor::HexArgb);
}

QColor UserDefaults::decodeColor(const QVariant& stored) {
    if (!stored.isValid()) return {};
    // Only a variant that really holds a QColor is taken as it is; text, as read back from the
    // file, is parsed.
    if (stored.canConvert<QColor>() && stored.metaType() == QMetaType::fromType<QColor>())
        return stored.value<QColor>();
    // Text such as "#ff28aa28" parses to a colour; unparsable text yields an invalid QColor.
    QColor color = QColor::fromString(stored.toString());
    return color.isValid() ? color : QColor();
}

QMetaObject::Connection UserDefaults::observe(const QString& key, const QObject* context,
                                              std::function<void()> callback) {
    // The lambda keeps its own copies of key and callback; the connection ends when the context
    // object is destroyed.
    return connect(
        this, &UserDefaults::valueChanged, context,
        [key, callback = std::move(callback)](const QString& changed) {
            if (changed == key) callback();
        },
        Qt::DirectConnection);
}

namespace defaults {
std::vector<std::pair<QString, QVariant>> readerDefaults(const QColor& windowBackground) {
    // Each level shares one colour between its font and bar keys, except danger, whose font is
    // white; normal and warning backgrounds take the caller's window colour, danger's its own
    // colour.
    const QString normal = UserDefaults::encodeColor(QColor(40, 170, 40));
    const QString warning = UserDefaults::encodeColor(QColor(238, 188, 8));
    const QString danger = UserDefaults::encodeColor(QColor(220, 0, 21));
    const QString white = UserDefaults::encodeColor(QColor(255, 255, 255));
    const QString background = UserDefaults::encodeColor(windowBackground);
    return {
        {OnlineMode, 1},
        {DangerDoseValue, 20.0},
        {DangerRateValue, 11.8},
        {WarningDoseValue, 10.0},
        {WarningRateValue, 2.2},
        {NormalFontColor, normal},
        {NormalBackgroundColor, background},
        {NormalBarColor, normal},
        {WarningFontColor, warning},
        {WarningBackgroundColor, background},
        {WarningBarColor, warning},
        {DangerFontColor, white},
        {DangerBackgroundColor, danger},
        {DangerBarColor, danger},
    };
}
}  // namespace defaults
