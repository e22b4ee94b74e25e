#include "app/html_ctrl.h"

#include <QLayout>
#include <QUrl>
#include <QWebEnginePage>

namespace qk::app {

namespace {

constexpr QStringView AppScheme = u"app:";

// Checks every navigation, link clicks and frames included, for "app:".
class AppLinkPage final : public QWebEnginePage {
public:
    AppLinkPage(CHtmlCtrl& pane) : QWebEnginePage(&pane), m_pane(pane) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        const QString address = url.toString();
        if (!address.startsWith(AppScheme, Qt::CaseInsensitive)) return true;
        m_pane.OnAppLink(address.mid(AppScheme.size()));
        return false;
    }

private:
    CHtmlCtrl& m_pane;
};

}  // namespace

CHtmlCtrl::CHtmlCtrl(QWidget* parent) : QWebEngineView(parent) {
    setPage(new AppLinkPage(*this));
}

bool CHtmlCtrl::CreateInPlace(QWidget* placeholder) {
    QWidget* parent = placeholder ? placeholder->parentWidget() : nullptr;
    QLayout* layout = parent ? parent->layout() : nullptr;
    if (!layout) return false;
    setParent(parent);
    if (!layout->replaceWidget(placeholder, this, Qt::FindChildrenRecursively)) return false;
    setObjectName(placeholder->objectName());
    delete placeholder;
    show();
    return true;
}

void CHtmlCtrl::Navigate(const QString& address) {
    m_lastNavigation = address;
    load(QUrl::fromUserInput(address));
}

void CHtmlCtrl::OnAppLink(const QString&) {}

}  // namespace qk::app
