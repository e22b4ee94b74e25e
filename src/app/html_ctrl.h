#pragma once

#include <QString>
#include <QWebEngineView>

namespace qk::app {

// Makes "app:" a scheme of the browser engine, so that its links are offered
// to the pane like any other navigation. Call before the QApplication exists.
void registerAppScheme();

// The browser pane of the main window. Navigations to the private scheme
// "app:" (any letter case) never load: they are cancelled and the text after
// "app:" goes to OnAppLink, which a subclass may act on.
class CHtmlCtrl : public QWebEngineView {
    Q_OBJECT

public:
    explicit CHtmlCtrl(QWidget* parent = nullptr);

    // Takes the place of `placeholder` in its parent's layout and deletes it.
    // False (and nothing changed) when the placeholder sits in no layout.
    bool CreateInPlace(QWidget* placeholder);

    // Loads an address as the user gave it. A text without a scheme is read
    // the way a browser's address bar reads it ("example.org" is a web site).
    void Navigate(const QString& address);

    // Called with the text after "app:"; does nothing here.
    virtual void OnAppLink(const QString& command);

    // The address of the last Navigate call, exactly as given.
    [[nodiscard]] const QString& lastNavigation() const { return m_lastNavigation; }

private:
    QString m_lastNavigation;
};

}  // namespace qk::app
