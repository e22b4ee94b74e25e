// A copy of a present-day blog, made over https by the command-line program,
// opened from disk in the browser engine with every network request refused:
// its images, style sheet and web font must all come from the copy.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui_support.h"
#include "support/test_server.h"
#include "support/test_tls.h"

namespace {

// Refuses every request that would leave the copy, and remembers it.
class OfflineGuard final : public QWebEngineUrlRequestInterceptor {
public:
    // Lets file, data and blob URLs through untouched, since they are the copy itself or are made
    // inside the page. Every other scheme counts as leaving the copy: it is blocked, and its URL
    // is recorded for the final check.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QString scheme = info.requestUrl().scheme();
        if (scheme == QLatin1String("file") || scheme == QLatin1String("data") || scheme == QLatin1String("blob")) {
            return;
        }
        // The block happens before the lock is taken, so the refusal never waits on a caller of
        // refused().
        info.block(true);
        QMutexLocker lock(&m_mutex);
        m_refused << info.requestUrl().toString();
    }
    // Returns a copy of the list taken under the lock, so the caller never reads it while
    // interceptRequest appends.
    QStringList refused() const {
        QMutexLocker lock(&m_mutex);
        return m_refused;
    }

private:
    // The mutex is mutable so that the const refused() can still lock it. It guards m_refused,
    // which both methods share.
    mutable QMutex m_mutex;
    QStringList m_refused;
};

// Opened in binary mode so the font bytes reach the server unchanged. The stream buffer is copied
// whole into a string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}


}  // namespace

class OfflineCopyTest : public QObject {
    Q_OBJECT

private slots:
    void presentDayBlogCopiedOverHttpsWorksOffline() {
        qk::test::TestAuthority authority;
        qk::test::TestServer server(authority.issue({"127.0.0.1"}));
        const std::filesystem::path fixture = std::filesystem::path(QK_SOURCE_DIR) / "tests/fixtures/modern-blog";
        server.serveFolder("/", fixture);
        // The web font sits beside the fixture folder with the font/ttf type. The check on
        // shown["faces"] later shows whether the copied page loaded it.
        server.serve("/fonts/face.ttf", readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf"),
                     "font/ttf");

        QTemporaryDir destination;
        QVERIFY(destination.isValid());
        QProcess backup;
        // The empty --proxy value and the --ca-file option match the command-line tests. The start
        // URL and the temporary destination are the two positional arguments.
        backup.start(QStringLiteral(QK_CLI_BINARY),
                     {"backup", "--quiet", "--yes", "--proxy", "", "--ca-file",
                      QString::fromStdString(authority.caFile().string()),
                      QString::fromStdWString(server.url("/index.html")), destination.path()});
        QVERIFY(backup.waitForFinished(120000));
        const QString output = QString::fromUtf8(backup.readAllStandardOutput()).trimmed();
        QVERIFY2(backup.exitCode() == 0, qPrintable(output + QString::fromUtf8(backup.readAllStandardError())));
        // The run folder is the last line the program prints on standard output.
        const QString folder = output.split('\n').last();
        QVERIFY(QFile::exists(folder + "/index.html"));
        // The request count is taken right after copying. The last check then proves that browsing
        // the copy sent nothing further to the server.
        const auto requestsWhileCopying = server.requests().size();

        OfflineGuard guard;
        QWebEngineProfile profile;
        profile.setUrlRequestInterceptor(&guard);
        QWebEngineView view;
        // The page is built on the guarded profile, so every request it makes passes through the
        // guard. It is parented to the view, so it goes away with the view.
        auto* page = new QWebEnginePage(&profile, &view);
        view.setPage(page);
        view.resize(800, 600);
        view.show();
        QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
        page->load(QUrl::fromLocalFile(folder + "/index.html"));
        QVERIFY(loaded.wait(30000));
        // The loadFinished argument is true only when the load succeeded.
        QVERIFY(loaded.first().first().toBool());

        // The spy is attached before the script runs, so no title change can be missed.
        QSignalSpy titled(page, &QWebEnginePage::titleChanged);
        QFile report(QStringLiteral(QK_SOURCE_DIR "/tests/app/page_report.js"));
        QVERIFY(report.open(QIODevice::ReadOnly));
        page->runJavaScript(QString::fromUtf8(report.readAll()));
        QString title;
        // The report script hands back its result through the document title, prefixed with "qk:".
        // Any other title change, such as the page's own title, is skipped. Each wait has a limit
        // of 30 s.
        while (!title.startsWith("qk:")) {
            QVERIFY(titled.wait(30000));
            title = titled.takeFirst().first().toString();
        }
        // mid(3) drops the three-character "qk:" prefix before the JSON is parsed.
        const QJsonObject shown = QJsonDocument::fromJson(title.mid(3).toUtf8()).object();

        const QJsonArray images = shown["images"].toArray();
        QCOMPARE(images.size(), 4);
        for (const auto& image : images) {
            const QJsonObject img = image.toObject();
            // Every image must have loaded, and each must come from a file: URL, not from the
            // server.
            QVERIFY2(img["ok"].toBool(), qPrintable(img["id"].toString() + " " + img["src"].toString()));
            QVERIFY2(img["src"].toString().startsWith("file:"), qPrintable(img["src"].toString()));
        }
        QCOMPARE(shown["background"].toString(), QStringLiteral("rgb(1, 2, 3)"));
        QVERIFY2(shown["faces"].toArray().contains(QJsonValue("QkFace:loaded")),
                 qPrintable(QJsonDocument(shown["faces"].toArray()).toJson()));
        QVERIFY(shown["more"].toString().endsWith("#comments"));

        // Both checks are needed: the guard refused nothing, and the server saw no request beyond
        // those made while copying.
        QCOMPARE(guard.refused(), QStringList());
        QCOMPARE(server.requests().size(), requestsWhileCopying);
    }
};

QK_GUI_TEST_MAIN(OfflineCopyTest)
#include "offline_copy_test.moc"
