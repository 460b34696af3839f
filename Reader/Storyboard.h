#pragma once

#include <QObject>
#include <QString>

class GraphViewController;
class GraphWindow;

// Makes the controllers of the application's scenes by identifier. A scene's window comes from
// its Qt Designer file and is loaded, outlets and actions connected, before the controller is
// handed out, so a protocol handed over right away is never dropped.
class Storyboard {
public:
    explicit Storyboard(QString name) : name_(std::move(name)) {}
    // The storyboard of that name; the application has the one named "Storyboard".
    static Storyboard storyboardWithName(const QString& name) { return Storyboard(name); }

    // A new controller without a parent (the caller owns it), or null for an unknown scene.
    // "Graph" makes a GraphWindow.
    QObject* instantiateControllerWithIdentifier(const QString& identifier) const;

    // The "Graph" scene around the given view controller, which the window takes over.
    static GraphWindow* makeGraphScene(GraphViewController* controller);

private:
    QString name_;
};
