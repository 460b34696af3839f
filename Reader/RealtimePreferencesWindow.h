#pragma once

#include <QColorDialog>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "PreferenceUnitStrategy.h"

class FloatingPointFormatter;
class QAbstractButton;
class QButtonGroup;
class QLineEdit;
class QRadioButton;
class QWidget;
class TRDevice;
namespace Ui {
class RealtimePreferencesWindow;
}

// The preferences of the live display: display unit, thresholds and colours. The controller is
// made once and kept; its window is loaded on first use from RealtimePreferencesWindow.ui and
// only hidden when the user closes it. Everything runs on the main thread.
class RealtimePreferencesWindow : public QObject {
    Q_OBJECT
public:
    using CurrentDevice = std::function<std::shared_ptr<TRDevice>()>;

    // `currentDevice` answers the application's current device, or none.
    explicit RealtimePreferencesWindow(CurrentDevice currentDevice, QObject* parent = nullptr);
    ~RealtimePreferencesWindow() override;

    // The window, loaded (and set up by windowDidLoad) on the first call.
    QWidget* window();
    bool isWindowLoaded() const { return window_ != nullptr; }
    // Loads the window if needed, shows it and brings it to the front.
    void showWindow();

    void windowDidLoad();
    void windowWillClose();
    // Binding target of the application's display unit: chooses the strategy only.
    void setDisplayUnit(const std::optional<QString>& unit);
    // The three unit buttons' action, by the sender's tag (1 device, 2 Sv, 3 rem).
    void chooseUnit(int tag);
    std::shared_ptr<PreferenceUnitStrategy> deviceStrategy() const;

    QRadioButton* deviceUnitButton() const;
    QRadioButton* svUnitButton() const;
    QRadioButton* remUnitButton() const;
    // The window keeps no copy of the unit.
    std::optional<QString> displayUnit() const { return std::nullopt; }
    bool onlyShowBarColors() const { return onlyShowBarColors_; }
    void setOnlyShowBarColors(bool only) { onlyShowBarColors_ = only; }
    std::shared_ptr<PreferenceUnitStrategy> unitStrategy() const { return unitStrategy_; }
    void setUnitStrategy(std::shared_ptr<PreferenceUnitStrategy> strategy);

    // The open colour panel, if any; for tests.
    QColorDialog* colorPanel() const { return colorPanel_.data(); }
    // Opens (or retargets) the one colour panel for a colour key of the user defaults.
    void editColor(const QString& key);

signals:
    void unitStrategyChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ThresholdField;
    void connectThresholdFields();
    void connectColorButtons();
    void showThresholds();
    void showUnitLabels();
    void showColors();
    void readField(const ThresholdField& field);
    void refusedTextChanged(QLineEdit* edit);
    // The "Invalid number" line stands while a field holds a refused text; `why` renews it.
    void showRefusal(const QString& why);
    void forgetRefusedEntries();
    void defaultsChanged(const QString& key);

    CurrentDevice currentDevice_;
    std::shared_ptr<PreferenceUnitStrategy> unitStrategy_;
    bool onlyShowBarColors_ = false;
    QWidget* window_ = nullptr;
    std::unique_ptr<Ui::RealtimePreferencesWindow> ui_;
    QButtonGroup* unitButtons_ = nullptr;
    FloatingPointFormatter* formatter_ = nullptr;
    QSet<QLineEdit*> refusedFields_;
    QPointer<QColorDialog> colorPanel_;
    QString colorPanelKey_;
};
