/*
 * Shows the delegate's live value string in a label whose font shrinks to fit, coloured by the
 * colour manager, and drives the buttons that start and stop a device's online mode. The
 * constructor wires the colour manager, the live-value signal and a follower of the device's
 * connected, busy, failed and USB state, and each of these leads to showValue, showFontColor or
 * updateControls. Two weak pointers, running_ and stopping_, hold the device this view started and
 * the device it asked to stop. updateControls clears both once that device is replaced or has
 * failed, so the buttons never follow a device that is gone.
 */
#include "LiveValueView.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ColorManager.h"
#include "LiveValueProperties.h"
#include "TRAppDelegate.h"
#include "TRDevice.h"
#include "UserDefaults.h"
#include "ui_LiveValueView.h"

LiveValueView::LiveValueView(TRAppDelegate& delegate, QWidget* parent)
    : QWidget(parent), delegate_(delegate), ui_(std::make_unique<Ui::LiveValueView>()) {
    ui_->setupUi(this);
    // The font size from the interface file is the ceiling that fitValueFont shrinks from, so it
    // is read before any fitting changes the label's font.
    largestPointSize_ = ui_->valueLabel->font().pointSize();
    // Resizes of the label reach eventFilter, so the font is fitted again whenever the room for
    // the text changes.
    ui_->valueLabel->installEventFilter(this);

    ColorManager& colors = delegate_.colorManager();
    // The colour manager paints this view; the destructor sets it back to null so that the manager
    // does not keep a widget that is deleted.
    colors.setBackgroundView(ui_->backgroundView);
    connect(&colors, &ColorManager::fontColorChanged, this, &LiveValueView::showFontColor);
    // The text may change off the main thread (a stop clears the value where it is called);
    // the queued connection brings it here.
    connect(&delegate_.liveValue(), &LiveValueProperties::onlineValueStringChanged, this,
            &LiveValueView::showValue);

    connect(ui_->startRateButton, &QPushButton::clicked, this, &LiveValueView::startRateMode);
    connect(ui_->startDoseButton, &QPushButton::clicked, this, &LiveValueView::startDoseMode);
    connect(ui_->stopButton, &QPushButton::clicked, this, &LiveValueView::stopOnlineMode);
    // The device may report from any thread; the QPointer guard and the queued call run
    // updateControls on this object's thread, and not at all once the view is gone.
    deviceState_ = followDevice(
        delegate_.device(),
        [self = QPointer<LiveValueView>(this)] {
            if (self)
                QMetaObject::invokeMethod(self, &LiveValueView::updateControls,
                                          Qt::QueuedConnection);
        },
        &TRDevice::connected, &TRDevice::busy, &TRDevice::failed, &TRDevice::usbConnected);

    // The colours are computed before the first display, and the three calls after it set text,
    // colour and button state without waiting for any signal.
    colors.calculateColors();
    showValue();
    showFontColor();
    updateControls();
}

LiveValueView::~LiveValueView() {
    // The follower is stopped first, which ends device callbacks before the colour manager lets go
    // of the background view.
    deviceState_.reset();
    delegate_.colorManager().setBackgroundView(nullptr);
}

LiveValueView* LiveValueView::install(QVBoxLayout* liveArea, TRAppDelegate& delegate) {
    // The layout's parent widget owns the view, so the caller gets a pointer it must not delete.
    auto* view = new LiveValueView(delegate, liveArea->parentWidget());
    liveArea->addWidget(view);
    return view;
}

QLabel* LiveValueView::valueLabel() const {
    return ui_->valueLabel;
}
QWidget* LiveValueView::backgroundView() const {
    return ui_->backgroundView;
}
QPushButton* LiveValueView::startRateButton() const {
    return ui_->startRateButton;
}
QPushButton* LiveValueView::startDoseButton() const {
    return ui_->startDoseButton;
}
QPushButton* LiveValueView::stopButton() const {
    return ui_->stopButton;
}

void LiveValueView::showValue() {
    // With no live value, the label shows empty text.
    ui_->valueLabel->setText(delegate_.onlineValueString().value_or(QString()));
    fitValueFont();
}

bool LiveValueView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->valueLabel && event->type() == QEvent::Resize) fitValueFont();
    return QWidget::eventFilter(watched, event);
}

void LiveValueView::fitValueFont() {
    QLabel* label = ui_->valueLabel;
    // The text must fit in the label's content width less 8 pixels.
    const int width = label->contentsRect().width() - 8;
    QFont font = label->font();
    int size = largestPointSize_;
    font.setPointSize(size);
    // Steps down one point at a time from the largest size, never below 12 points: with a largest
    // size of 48 and text too wide down to 31, it stops at 30. Text that is still too wide at 12
    // stays at 12.
    while (size > 12 && QFontMetrics(font).horizontalAdvance(label->text()) > width)
        font.setPointSize(--size);
    // The font is set only when its size differs, so text that keeps its size leaves the label's
    // font untouched.
    if (font.pointSize() != label->font().pointSize()) label->setFont(font);
}

void LiveValueView::showFontColor() {
    const QColor color = delegate_.colorManager().fontColor();
    QPalette palette = ui_->valueLabel->palette();
    // An invalid colour from the manager falls back to this widget's own text colour, which undoes
    // any earlier colour on the label.
    if (color.isValid())
        palette.setColor(QPalette::WindowText, color);
    else
        palette.setColor(QPalette::WindowText, QWidget::palette().color(QPalette::WindowText));
    ui_->valueLabel->setPalette(palette);
}

void LiveValueView::startRateMode() {
    startOnlineMode(1);
}

void LiveValueView::startDoseMode() {
    startOnlineMode(2);
}

void LiveValueView::startOnlineMode(int mode) {
    const std::shared_ptr<TRDevice> device = delegate_.device().get();
    // A start is refused unless the current device is idle and no mode this view started is still
    // held, so a second click starts nothing.
    if (!deviceIdle(device) || !running_.expired()) return;
    UserDefaults::standard().setValue(defaults::OnlineMode, mode);
    // running_ is set before the start so that updateControls below already disables both start
    // buttons.
    running_ = device;
    if (mode == 1)
        device->startRateMode();
    else
        device->startDoseMode();
    updateControls();
}

void LiveValueView::stopOnlineMode() {
    const std::shared_ptr<TRDevice> device = running_.lock();
    // There is nothing to stop without a running device, and a click while a stop is pending is
    // ignored.
    if (!device || stopping_.lock()) return;
    stopping_ = device;
    updateControls();
    // The callback captures running_ as it is at this moment, so it can tell whether the stop it
    // answers belongs to the device still waiting.
    device->stopOnlineMode([self = QPointer<LiveValueView>(this), stopped = running_] {
        // A stop that ends after its device gave way leaves the next device's state alone.
        if (!self) return;
        const std::shared_ptr<TRDevice> waiting = self->stopping_.lock();
        // Both weak pointers must still lock to the same device; an expired stopping_ means
        // updateControls has already cleared the state.
        if (!waiting || waiting != stopped.lock()) return;
        self->stopping_.reset();
        self->running_.reset();
        self->updateControls();
    });
}

bool LiveValueView::deviceIdle(const std::shared_ptr<TRDevice>& device) const {
    // Idle means present, attached over USB, connected, not busy and not failed; if any one is
    // missing, the start buttons are disabled.
    return device && device->usbConnected().get() && device->connected().get() &&
           !device->busy().get() && !device->failed().get();
}

void LiveValueView::updateControls() {
    const std::shared_ptr<TRDevice> device = delegate_.device().get();
    // A loop of a device that is gone or has failed runs no more, and its stop is not waited
    // for.
    if (const auto started = running_.lock();
        !started || started != device || started->failed().get()) {
        running_.reset();
        stopping_.reset();
    }
    const bool running = !running_.expired();
    const bool stopping = !stopping_.expired();
    // Both start buttons share one rule. The stop button is enabled only while a started mode runs
    // and no stop for it is pending.
    ui_->startRateButton->setEnabled(deviceIdle(device) && !running);
    ui_->startDoseButton->setEnabled(deviceIdle(device) && !running);
    ui_->stopButton->setEnabled(running && !stopping);
}
