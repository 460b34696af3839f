/*
 * Builds the main window from its interface file and keeps its device section in step with the
 * delegate's current device: the state, serial number, firmware, clock, failure text and the
 * progress of a busy operation. Three followers watch different device properties and send every
 * change to showDevice or showProgress on the GUI thread. Both of these end by writing out the
 * shown texts when the environment asks for it. An application-wide event filter turns Alt presses
 * and releases into showing or hiding tagged views, unless a text field has the focus.
 */
#include "OptionWindow.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTextStream>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "Localization.h"
#include "Progress.h"
#include "TRAppDelegate.h"
#include "TRDevice.h"
#include "TRDeviceInfo.h"
#include "ui_MainWindow.h"

namespace {

// Looks up a localized text by its id.
QString text(const std::string& id) {
    return QString::fromStdString(L(id));
}

// An absent value shows as a dash.
QString orDash(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QStringLiteral("–");
}

// A parsed date is shown in the user's short locale format. Otherwise the raw date and time
// strings are joined by a space and trimmed, so a missing part leaves no stray space; with
// neither, a dash is shown.
QString deviceClock(const TRDeviceInfo& info) {
    if (auto date = info.date()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch());
        return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms.count()), QLocale::ShortFormat);
    }
    if (info.dateString() || info.timeString())
        return QString::fromStdString(info.dateString().value_or("") + " " +
                                      info.timeString().value_or(""))
            .trimmed();
    return QStringLiteral("–");
}

}  // namespace

OptionWindow::OptionWindow(TRAppDelegate& delegate, QWidget* parent)
    : QMainWindow(parent), delegate_(delegate), ui_(std::make_unique<Ui::MainWindow>()) {
    ui_->setupUi(this);
    setWindowTitle(text("app.name"));
    connect(ui_->actionQuit, &QAction::triggered, &delegate_, [this] { delegate_.terminate(); });

    // Device changes arrive on the GUI thread; a change from elsewhere is passed on to it.
    auto onGuiThread = [this](void (OptionWindow::*show)()) {
        // AutoConnection runs the member at once when called on the window's thread and queues it
        // otherwise.
        return [this, show] { QMetaObject::invokeMethod(this, show, Qt::AutoConnection); };
    };
    // The state texts depend on info, connection, failure and error, while the bar depends on busy
    // and on the progress fields, so the followers lead to different members.
    deviceState_ =
        followDevice(delegate_.device(), onGuiThread(&OptionWindow::showDevice), &TRDevice::info,
                     &TRDevice::connected, &TRDevice::failed, &TRDevice::error);
    progress_ =
        followDevice(delegate_.device(), onGuiThread(&OptionWindow::showProgress), &TRDevice::busy);
    progressFields_ =
        followDeviceProgress(delegate_.device(), onGuiThread(&OptionWindow::showProgress));
    // Both members run once here so that the window shows the current device before any change
    // arrives.
    showDevice();
    showProgress();
    // Modifier changes reach the focused widget, wherever it sits in the window.
    qApp->installEventFilter(this);
}

OptionWindow::~OptionWindow() = default;

QVBoxLayout* OptionWindow::liveArea() const {
    // qobject_cast gives null if the area's layout is not of this kind.
    return qobject_cast<QVBoxLayout*>(ui_->liveArea->layout());
}

QHBoxLayout* OptionWindow::commandArea() const {
    return qobject_cast<QHBoxLayout*>(ui_->commandArea->layout());
}

void OptionWindow::showDevice() {
    std::shared_ptr<TRDevice> device = delegate_.device().get();
    std::shared_ptr<TRDeviceInfo> info = device ? device->info().get() : nullptr;
    // The order decides the state text: no device, then failed, then connecting while info is
    // still absent, then ready. A failed device that has info still reads as failed.
    if (!device)
        ui_->deviceStateLabel->setText(text("app.device.none"));
    else if (device->failed().get())
        ui_->deviceStateLabel->setText(text("app.device.failed"));
    else if (!info)
        ui_->deviceStateLabel->setText(text("app.device.connecting"));
    else
        ui_->deviceStateLabel->setText(text("app.device.ready"));
    ui_->serialNumberLabel->setText(info ? orDash(info->serialNumber()) : QStringLiteral("–"));
    ui_->firmwareLabel->setText(info ? orDash(info->firmwareVersion()) : QStringLiteral("–"));
    ui_->deviceClockLabel->setText(info ? deviceClock(*info) : QStringLiteral("–"));

    // The failure text is shown only for a failed device; an error stored on a device that has not
    // failed stays hidden.
    std::optional<std::string> failure =
        device && device->failed().get() ? device->error().get() : std::nullopt;
    ui_->failureLabel->setText(failure ? QString::fromStdString(*failure) : QString());
    ui_->failureLabel->setVisible(failure.has_value());
    reportShownTexts();
}

// The bar shows the operation while the device is busy; an indeterminate progress makes it
// a busy indicator.
void OptionWindow::showProgress() {
    std::shared_ptr<TRDevice> device = delegate_.device().get();
    std::shared_ptr<Progress> progress = device ? device->progress().get() : nullptr;
    // The bar needs both busy and a progress object; busy without a progress hides it just as idle
    // does.
    bool running = device && device->busy().get() && progress;
    ui_->progressBar->setVisible(running);
    ui_->progressLabel->setVisible(running);
    if (!running) {
        ui_->progressLabel->clear();
        reportShownTexts();
        return;
    }
    ui_->progressLabel->setText(QString::fromStdString(progress->localizedDescription.get()));
    if (progress->isIndeterminate()) {
        ui_->progressBar->setRange(0, 0);
    } else {
        // The bar counts in thousandths: a fraction of 0.4567, clamped to the range 0 to 1 and
        // multiplied by 1000, gives 456.7, which rounds to 457.
        ui_->progressBar->setRange(0, 1000);
        double fraction = std::clamp(progress->fractionCompleted(), 0.0, 1.0);
        ui_->progressBar->setValue(static_cast<int>(std::lround(fraction * 1000)));
    }
    reportShownTexts();
}

// A test hook: with TAVONRELIK_WINDOW_TEXTS naming a file, the texts the window shows (and where
// its buttons are) are written there after each change, so that a test driving the real program
// can read and click them.
void OptionWindow::reportShownTexts() const {
    // The variable is read once per process; a change to it after the first call has no effect.
    static const QString path = qEnvironmentVariable("TAVONRELIK_WINDOW_TEXTS");
    if (path.isEmpty()) return;
    QFile file(path);
    // Each report replaces the file's content, and a file that cannot be opened means no report,
    // without any error.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return;
    QTextStream out(&file);
    for (const QLabel* label : findChildren<QLabel*>()) {
        // Unnamed labels and labels that are explicitly hidden are left out; each line is the
        // name, a tab and the text.
        if (label->objectName().isEmpty() || label->isHidden()) continue;
        out << label->objectName() << '\t' << label->text() << '\n';
    }
    // Buttons by their centre in the window, so that the test can click them.
    for (const QAbstractButton* button : findChildren<QAbstractButton*>()) {
        // Buttons are checked with isVisible, so a button inside a hidden parent is left out too,
        // while labels are checked with isHidden.
        if (button->objectName().isEmpty() || !button->isVisible()) continue;
        // The centre is mapped into the window's coordinates.
        const QPoint centre = button->mapTo(this, button->rect().center());
        out << "button " << button->objectName() << '\t' << centre.x() << ' ' << centre.y() << '\n';
    }
}

// ----- Option key (Alt) -----

void OptionWindow::optionKeyChanged(bool down) {
    optionKeyDown_ = down;
    // Every descendant is checked, and views whose tag property does not convert to an int are
    // skipped.
    for (QWidget* view : findChildren<QWidget*>()) {
        bool ok = false;
        const int tag = view->property("tag").toInt(&ok);
        if (!ok) continue;
        // Views with any other tag are left as they are.
        if (tag == kOptionShownTag) view->setHidden(!down);
        if (tag == kOptionHiddenTag) view->setHidden(down);
    }
}

bool OptionWindow::focusTakesAlt() const {
    QWidget* focus = QApplication::focusWidget();
    // Only focus inside this window counts, and a combo box that is not editable leaves Alt to the
    // option key.
    if (!focus || focus->window() != this) return false;
    if (auto* combo = qobject_cast<QComboBox*>(focus)) return combo->isEditable();
    return qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus) ||
           qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus);
}

bool OptionWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            auto* widget = qobject_cast<QWidget*>(watched);
            // The filter sits on the whole application, so key events for other windows are
            // skipped here.
            if (!widget || widget->window() != this) break;
            auto* key = static_cast<QKeyEvent*>(event);
            // The Alt key's own press already counts as held, its release as let go.
            bool down = key->key() == Qt::Key_Alt ? event->type() == QEvent::KeyPress
                                                  : key->modifiers().testFlag(Qt::AltModifier);
            // While a text field has the focus, Alt counts as not held, so a held option key is
            // let go when such a field gets a key event.
            if (down && focusTakesAlt()) down = false;
            // Only a change calls optionKeyChanged, so repeated key events with the same state do
            // not walk the widget tree.
            if (down != optionKeyDown_) optionKeyChanged(down);
            break;
        }
        case QEvent::WindowDeactivate:
            // A key let go in another window is never heard here.
            if (watched == this && optionKeyDown_) optionKeyChanged(false);
            break;
        default:
            break;
    }
    // Events are never consumed; they go on to their target.
    return QMainWindow::eventFilter(watched, event);
}
