/*
 * Keeps "app:" addresses out of the engine. registerAppScheme declares the scheme, and each pane
 * gets an AppLinkPage that installs a refusing handler on its profile once. Every navigation
 * request is checked there: "app:" ones are cancelled and passed to OnAppLink. CreateInPlace moves
 * the pane into a placeholder's layout slot.
 */
#include "app/html_ctrl.h"

#include <QLayout>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

namespace qk::app {

namespace {

constexpr QStringView AppScheme = u"app:";
const QByteArray AppSchemeName = QByteArrayLiteral("app");

// With a handler the engine treats "app:" links as navigations, which the
// page below cancels; the handler itself only ever refuses.
class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

// Checks every navigation, link clicks and frames included, for "app:".
class AppLinkPage final : public QWebEnginePage {
public:
    explicit AppLinkPage(CHtmlCtrl& pane) : QWebEnginePage(&pane), m_pane(pane) {
        QWebEngineProfile* shared = profile();
        // The profile may serve several pages; a pane after the first finds the handler already
        // there and adds none.
        if (!shared->urlSchemeHandler(AppSchemeName)) {
            shared->installUrlSchemeHandler(AppSchemeName, new AppSchemeHandler(shared));
        }
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        const QString address = url.toString();
        // Matched in any letter case: "APP:open" gives OnAppLink("open"), with the four characters
        // of the prefix cut off.
        if (!address.startsWith(AppScheme, Qt::CaseInsensitive)) return true;
        m_pane.OnAppLink(address.mid(AppScheme.size()));
        return false;
    }

private:
    CHtmlCtrl& m_pane;
};

}  // namespace

void registerAppScheme() {
    QWebEngineUrlScheme scheme(AppSchemeName);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::registerScheme(scheme);
}

CHtmlCtrl::CHtmlCtrl(QWidget* parent) : QWebEngineView(parent) {
    setPage(new AppLinkPage(*this));
}

bool CHtmlCtrl::CreateInPlace(QWidget* placeholder) {
    QWidget* parent = placeholder ? placeholder->parentWidget() : nullptr;
    QLayout* layout = parent ? parent->layout() : nullptr;
    if (!layout) return false;
    setParent(parent);
    if (!layout->replaceWidget(placeholder, this, Qt::FindChildrenRecursively)) return false;
    // The pane takes the placeholder's object name, so lookups by that name find the pane.
    setObjectName(placeholder->objectName());
    delete placeholder;
    // Reparenting leaves a widget hidden, so it is shown again here.
    show();
    return true;
}

void CHtmlCtrl::Navigate(const QString& address) {
    m_lastNavigation = address;
    load(QUrl::fromUserInput(address));
}

void CHtmlCtrl::OnAppLink(const QString&) {}

}  // namespace qk::app
