/*
 * Builds the realtime preferences window on first use and keeps it in step with the user defaults.
 * The radio buttons choose a unit strategy, which converts stored thresholds into the shown unit
 * and back. Each threshold field goes through the floating-point formatter; an entry that fails to
 * parse is held as "refused", and an error line stays visible until the entry is mended or
 * forgotten. The nine colour buttons share one colour dialog that writes the chosen colour to the
 * key of the last button clicked. Changes to the store made anywhere come back through
 * defaultsChanged and redraw the fields and swatches.
 */
#include "RealtimePreferencesWindow.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QColorDialog>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>

#include "FloatingPointFormatter.h"
#include "RemUnitStrategy.h"
#include "SvUnitStrategy.h"
#include "TRDevice.h"
#include "UserDefaults.h"
#include "ui_RealtimePreferencesWindow.h"

namespace {

using Getter = PreferenceUnitStrategy::Number (PreferenceUnitStrategy::*)() const;
using Setter = void (PreferenceUnitStrategy::*)(PreferenceUnitStrategy::Number);

// Same order and count as the buttons in connectColorButtons, which pairs the two arrays by index.
const QString colorKeys[] = {
    defaults::NormalFontColor,        defaults::WarningFontColor,
    defaults::DangerFontColor,        defaults::NormalBackgroundColor,
    defaults::WarningBackgroundColor, defaults::DangerBackgroundColor,
    defaults::NormalBarColor,         defaults::WarningBarColor,
    defaults::DangerBarColor,
};

// These are the stored keys whose change makes defaultsChanged redraw the threshold fields.
bool isThresholdKey(const QString& key) {
    return key == defaults::WarningRateValue || key == defaults::DangerRateValue ||
           key == defaults::WarningDoseValue || key == defaults::DangerDoseValue;
}

// Draws a 40×16 swatch over a grey checker of 8-pixel squares. A square is grey where (x+y)/8 is
// odd: at x=8, y=0 it is 1, so that square is grey.
QIcon swatch(const QColor& color) {
    QPixmap pixmap(40, 16);
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    // A checker under the colour shows its transparency.
    for (int x = 0; x < 40; x += 8)
        for (int y = 0; y < 16; y += 8)
            if ((x + y) / 8 % 2) painter.fillRect(x, y, 8, 8, QColor(200, 200, 200));
    // An invalid colour paints transparent, so the bare checker shows.
    painter.fillRect(pixmap.rect(), color.isValid() ? color : QColor(Qt::transparent));
    painter.setPen(Qt::darkGray);
    // The rectangle is shrunk by one pixel so that its right and bottom edges fall inside the
    // 40×16 pixmap.
    painter.drawRect(pixmap.rect().adjusted(0, 0, -1, -1));
    return QIcon(pixmap);
}

}  // namespace

// Ties a line edit to the getter and setter on the unit strategy, so one loop can handle all four
// thresholds.
struct RealtimePreferencesWindow::ThresholdField {
    QLineEdit* edit;
    Getter get;
    Setter set;
};

RealtimePreferencesWindow::RealtimePreferencesWindow(CurrentDevice currentDevice, QObject* parent)
    : QObject(parent), currentDevice_(std::move(currentDevice)) {}

// colorPanel_ is a QPointer and is null once the dialog has deleted itself on close; deleting null
// does nothing.
RealtimePreferencesWindow::~RealtimePreferencesWindow() {
    delete colorPanel_.data();
    delete window_;
}

// Creates the parentless top-level window and its UI once, then wires it up through windowDidLoad.
// Later calls return the same widget.
QWidget* RealtimePreferencesWindow::window() {
    if (!window_) {
        window_ = new QWidget(nullptr, Qt::Window);
        ui_ = std::make_unique<Ui::RealtimePreferencesWindow>();
        ui_->setupUi(window_);
        windowDidLoad();
    }
    return window_;
}

// Each show rereads the thresholds and colours from the store and the strategy.
void RealtimePreferencesWindow::showWindow() {
    QWidget* w = window();
    // Opened afresh, the window shows the stored thresholds; an entry refused before it was
    // closed is gone, and so is the line that refused it.
    if (!w->isVisible()) forgetRefusedEntries();
    showThresholds();
    showColors();
    w->show();
    w->raise();
    w->activateWindow();
}

void RealtimePreferencesWindow::windowDidLoad() {
    window_->installEventFilter(this);

    // The ids 1, 2 and 3 are the tags that chooseUnit switches on.
    unitButtons_ = new QButtonGroup(window_);
    unitButtons_->addButton(ui_->deviceUnitButton, 1);
    unitButtons_->addButton(ui_->svUnitButton, 2);
    unitButtons_->addButton(ui_->remUnitButton, 3);
    connect(unitButtons_, &QButtonGroup::idClicked, this, &RealtimePreferencesWindow::chooseUnit);

    formatter_ = new FloatingPointFormatter(window_);
    connectThresholdFields();
    connectColorButtons();
    ui_->thresholdErrorLabel->hide();
    // Read only here, so the flag must be set before the window is first built.
    if (onlyShowBarColors_) {
        for (QWidget* w : std::initializer_list<QWidget*>{
                 ui_->fontColorsLabel, ui_->normalFontColorButton, ui_->warningFontColorButton,
                 ui_->dangerFontColorButton, ui_->backgroundColorsLabel,
                 ui_->normalBackgroundColorButton, ui_->warningBackgroundColorButton,
                 ui_->dangerBackgroundColorButton})
            w->hide();
    }
    connect(&UserDefaults::standard(), &UserDefaults::valueChanged, this,
            &RealtimePreferencesWindow::defaultsChanged);

    // Only the matching button is switched on; a stored text of another kind switches none and
    // leaves the strategy the display unit chose.
    const std::optional<QString> unit =
        UserDefaults::standard().stringForKey(defaults::displayUnit);
    if (unit == QStringLiteral("Sv")) {
        ui_->svUnitButton->setChecked(true);
        setUnitStrategy(std::make_shared<SvUnitStrategy>());
    } else if (unit == QStringLiteral("rem")) {
        ui_->remUnitButton->setChecked(true);
        setUnitStrategy(std::make_shared<RemUnitStrategy>());
    } else if (!unit) {
        ui_->deviceUnitButton->setChecked(true);
        setUnitStrategy(deviceStrategy());
    }
    showThresholds();
    showUnitLabels();
    showColors();
}

// Reached only through the event filter on the window's Close event.
void RealtimePreferencesWindow::windowWillClose() {
    // The colour panel belongs to the preferences; closing them closes it, and creates none.
    if (colorPanel_) colorPanel_->close();
}

bool RealtimePreferencesWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close) windowWillClose();
    // Returns the base result, so the close event still goes through.
    return QObject::eventFilter(watched, event);
}

// Unlike windowDidLoad, any value other than "Sv" or "rem", including none, selects the device
// strategy. The buttons and the store are left untouched.
void RealtimePreferencesWindow::setDisplayUnit(const std::optional<QString>& unit) {
    if (unit == QStringLiteral("Sv"))
        setUnitStrategy(std::make_shared<SvUnitStrategy>());
    else if (unit == QStringLiteral("rem"))
        setUnitStrategy(std::make_shared<RemUnitStrategy>());
    else
        setUnitStrategy(deviceStrategy());
}

// An unknown tag changes neither the store nor the strategy.
void RealtimePreferencesWindow::chooseUnit(int tag) {
    UserDefaults& store = UserDefaults::standard();
    // The default first: through the application's display unit it reaches the live display.
    switch (tag) {
        case 1:
            store.removeValue(defaults::displayUnit);
            setUnitStrategy(deviceStrategy());
            break;
        case 2:
            store.setValue(defaults::displayUnit, QStringLiteral("Sv"));
            setUnitStrategy(std::make_shared<SvUnitStrategy>());
            break;
        case 3:
            store.setValue(defaults::displayUnit, QStringLiteral("rem"));
            setUnitStrategy(std::make_shared<RemUnitStrategy>());
            break;
        default:
            break;
    }
}

// Returns rem only when the device reports "rem". Having no callback, no device, no online unit or
// any other unit gives Sv.
std::shared_ptr<PreferenceUnitStrategy> RealtimePreferencesWindow::deviceStrategy() const {
    const std::shared_ptr<TRDevice> device = currentDevice_ ? currentDevice_() : nullptr;
    const std::optional<std::string> unit = device ? device->onlineUnit().get() : std::nullopt;
    if (unit == "rem") return std::make_shared<RemUnitStrategy>();
    return std::make_shared<SvUnitStrategy>();
}

// Returns null until window() has built the UI.
QRadioButton* RealtimePreferencesWindow::deviceUnitButton() const {
    return ui_ ? ui_->deviceUnitButton : nullptr;
}

QRadioButton* RealtimePreferencesWindow::svUnitButton() const {
    return ui_ ? ui_->svUnitButton : nullptr;
}

QRadioButton* RealtimePreferencesWindow::remUnitButton() const {
    return ui_ ? ui_->remUnitButton : nullptr;
}

// The fields are redrawn only once the window exists, but the change is always signalled.
void RealtimePreferencesWindow::setUnitStrategy(std::shared_ptr<PreferenceUnitStrategy> strategy) {
    unitStrategy_ = std::move(strategy);
    if (window_) {
        showThresholds();
        showUnitLabels();
    }
    emit unitStrategyChanged();
}

void RealtimePreferencesWindow::connectThresholdFields() {
    const ThresholdField fields[] = {
        {ui_->warningRateField, &PreferenceUnitStrategy::warningRateValue,
         &PreferenceUnitStrategy::setWarningRateValue},
        {ui_->dangerRateField, &PreferenceUnitStrategy::dangerRateValue,
         &PreferenceUnitStrategy::setDangerRateValue},
        {ui_->warningDoseField, &PreferenceUnitStrategy::warningDoseValue,
         &PreferenceUnitStrategy::setWarningDoseValue},
        {ui_->dangerDoseField, &PreferenceUnitStrategy::dangerDoseValue,
         &PreferenceUnitStrategy::setDangerDoseValue},
    };
    for (const ThresholdField& field : fields) {
        field.edit->setValidator(formatter_);
        // The field is captured by value because the array is local to this method.
        connect(field.edit, &QLineEdit::editingFinished, this, [this, field] { readField(field); });
        // Lets a refused field clear its refusal as soon as its text parses.
        connect(field.edit, &QLineEdit::textChanged, this,
                [this, edit = field.edit] { refusedTextChanged(edit); });
    }
}

void RealtimePreferencesWindow::refusedTextChanged(QLineEdit* edit) {
    // The refusal lasts only while the field holds no number; it is read when the user leaves it.
    if (!refusedFields_.contains(edit) ||
        !formatter_->getObjectValue(nullptr, edit->text(), nullptr))
        return;
    refusedFields_.remove(edit);
    showRefusal(QString());
}

// An empty reason keeps the last message. The label stays visible while any field is still
// refused: with two refused and one mended, it still shows.
void RealtimePreferencesWindow::showRefusal(const QString& why) {
    if (!why.isEmpty()) ui_->thresholdErrorLabel->setText(why);
    ui_->thresholdErrorLabel->setVisible(!refusedFields_.isEmpty());
}

void RealtimePreferencesWindow::forgetRefusedEntries() {
    refusedFields_.clear();
    for (QLineEdit* edit :
         {ui_->warningRateField, ui_->dangerRateField, ui_->warningDoseField, ui_->dangerDoseField})
        edit->setModified(false);
    showRefusal(QString());
}

void RealtimePreferencesWindow::readField(const ThresholdField& field) {
    // Leaving a field that was not edited stores nothing.
    if (!field.edit->isModified() || !unitStrategy_) return;
    std::optional<double> value;
    QString why;
    if (!formatter_->getObjectValue(&value, field.edit->text(), &why)) {
        // Refused: the stored threshold stays as it is, and the field keeps the text to mend.
        refusedFields_.insert(field.edit);
        showRefusal(why);
        return;
    }
    refusedFields_.remove(field.edit);
    showRefusal(QString());
    // Cleared before storing, so that showThresholds rewrites the field with the formatter's text
    // for the stored value.
    field.edit->setModified(false);
    ((*unitStrategy_).*field.set)(value);
    showThresholds();
}

void RealtimePreferencesWindow::showThresholds() {
    if (!ui_ || !unitStrategy_) return;
    const std::pair<QLineEdit*, Getter> fields[] = {
        {ui_->warningRateField, &PreferenceUnitStrategy::warningRateValue},
        {ui_->dangerRateField, &PreferenceUnitStrategy::dangerRateValue},
        {ui_->warningDoseField, &PreferenceUnitStrategy::warningDoseValue},
        {ui_->dangerDoseField, &PreferenceUnitStrategy::dangerDoseValue},
    };
    for (const auto& [edit, get] : fields) {
        // An entry being typed (or refused) is not overwritten under the user's hands.
        if (edit->isModified()) continue;
        // The same text is left alone, so that a reading that renews the strategy does not
        // move the cursor or drop a selection.
        const QString text = formatter_->stringForObjectValue(((*unitStrategy_).*get)());
        if (edit->text() != text) edit->setText(text);
        edit->setModified(false);
    }
}

void RealtimePreferencesWindow::showUnitLabels() {
    if (!ui_ || !unitStrategy_) return;
    ui_->warningRateUnitLabel->setText(unitStrategy_->rateUnit());
    ui_->dangerRateUnitLabel->setText(unitStrategy_->rateUnit());
    ui_->warningDoseUnitLabel->setText(unitStrategy_->doseUnit());
    ui_->dangerDoseUnitLabel->setText(unitStrategy_->doseUnit());
}

void RealtimePreferencesWindow::connectColorButtons() {
    QPushButton* buttons[] = {
        ui_->normalFontColorButton,        ui_->warningFontColorButton,
        ui_->dangerFontColorButton,        ui_->normalBackgroundColorButton,
        ui_->warningBackgroundColorButton, ui_->dangerBackgroundColorButton,
        ui_->normalBarColorButton,         ui_->warningBarColorButton,
        ui_->dangerBarColorButton,
    };
    // Nine buttons and nine keys; a change to either array must keep the two in the same order.
    for (int i = 0; i < 9; ++i) {
        const QString key = colorKeys[i];
        // showColors finds the colour buttons through this property.
        buttons[i]->setProperty("colorKey", key);
        buttons[i]->setIconSize(QSize(40, 16));
        connect(buttons[i], &QPushButton::clicked, this, [this, key] { editColor(key); });
    }
}

void RealtimePreferencesWindow::showColors() {
    if (!ui_) return;
    // Push buttons without the colorKey property give an empty key and are skipped.
    for (QPushButton* button : window_->findChildren<QPushButton*>()) {
        const QString key = button->property("colorKey").toString();
        if (!key.isEmpty()) button->setIcon(swatch(UserDefaults::standard().colorForKey(key)));
    }
}

void RealtimePreferencesWindow::editColor(const QString& key) {
    // One panel for all nine colours, as a shared colour panel: a second button retargets it.
    if (!colorPanel_) {
        colorPanel_ = new QColorDialog(window());
        colorPanel_->setOption(QColorDialog::ShowAlphaChannel);
        // A closed panel deletes itself and the QPointer becomes null, so the next click builds a
        // new one.
        colorPanel_->setAttribute(Qt::WA_DeleteOnClose);
        connect(colorPanel_, &QColorDialog::colorSelected, this, [this](const QColor& color) {
            // colorSelected arrives on acceptance and goes to whichever key the panel targets at
            // that moment.
            if (!colorPanelKey_.isEmpty()) UserDefaults::standard().setColor(colorPanelKey_, color);
        });
    }
    // Retargets the panel before showing it, so a second button takes over the open panel.
    colorPanelKey_ = key;
    colorPanel_->setCurrentColor(UserDefaults::standard().colorForKey(key));
    colorPanel_->show();
    colorPanel_->raise();
}

// Any change in the store, made here or elsewhere, redraws the affected part. The colour keys are
// distinct, so showColors runs at most once per change.
void RealtimePreferencesWindow::defaultsChanged(const QString& key) {
    if (isThresholdKey(key)) showThresholds();
    for (const QString& colorKey : colorKeys)
        if (key == colorKey) showColors();
}
