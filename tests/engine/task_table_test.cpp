#include "engine/task_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/url_util.h"

namespace qk::engine {
namespace {

const std::wstring Page = L"http://example.com/blog/index.html";

TEST(TaskTableTest, duplicateTestIsPerKindIgnoringLetterCaseOnly) {
    TaskTable table;
    table.begin(L"http://example.com/blog/", true, {});
    table.addTask(TaskKind::Html, Page, TaskKind::Image, L"http://example.com/blog/Pic.GIF", L"other/1.gif", L"pic");

    const struct {
        TaskKind kind;
        std::wstring url;
        bool known;
    } cases[] = {
        {TaskKind::Image, L"http://example.com/blog/Pic.GIF", true},
        {TaskKind::Image, L"HTTP://EXAMPLE.COM/BLOG/pic.gif", true},
        {TaskKind::Html, L"http://example.com/blog/Pic.GIF", false},   // another kind
        {TaskKind::Media, L"http://example.com/blog/pic.gif", false},
        {TaskKind::Image, L"http://example.com/blog/Pic.GIF?", false},  // no other normalisation
        {TaskKind::Image, L"http://example.com/blog/./Pic.GIF", false},
        {TaskKind::Image, L"http://example.com/blog/Pic.GIF ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.known, table.isKnown(c.kind, c.url)) << c.url;

    // Still known once taken: the duplicate test is the list of every task added.
    ASSERT_TRUE(table.takeNextTask());
    EXPECT_TRUE(table.isKnown(TaskKind::Image, L"http://example.com/blog/pic.gif"));
}

TEST(TaskTableTest, tasksAreCountedWhenAddedAndTakenFirstInFirstOut) {
    TaskTable table;
    table.begin(L"http://example.com/blog/", true, {});
    const std::vector<DownloadTask> added = {
        {TaskKind::Html, Page, TaskKind::Html, Page, L"index.html", L"首页"},
        {TaskKind::Html, Page, TaskKind::Image, L"http://example.com/a.gif", L"other/2.gif", L"a"},
        {TaskKind::Css, L"http://example.com/s.css", TaskKind::Image, L"http://example.com/b.gif", L"other/3.gif", L""},
        {TaskKind::Html, Page, TaskKind::Media, L"http://example.com/c.swf", L"other/4.swf", L"c"},
        {TaskKind::Html, Page, TaskKind::Html, L"http://example.com/blog/p.html", L"5.html", L"p"},
    };
    for (const auto& t : added) table.addTask(t.parentKind, t.referrer, t.kind, t.url, t.localPath, t.name);

    EXPECT_EQ(added, table.knownTasks());
    EXPECT_EQ((KindCounts{2, 0, 0, 0, 2, 1, 0}), table.kindCounts());
    for (const auto& expected : added) {
        const auto taken = table.takeNextTask();
        ASSERT_TRUE(taken);
        EXPECT_EQ(expected, *taken);
    }
    EXPECT_FALSE(table.takeNextTask());
    EXPECT_TRUE(table.queueEmpty());
    EXPECT_EQ(5u, table.knownTasks().size());

    // A value outside the seven kinds is listed and queued but not counted.
    table.addTask(TaskKind::Html, Page, static_cast<TaskKind>(7), L"http://example.com/x", L"x", L"x");
    EXPECT_EQ((KindCounts{2, 0, 0, 0, 2, 1, 0}), table.kindCounts());
    EXPECT_EQ(6u, table.knownTasks().size());
    EXPECT_FALSE(table.queueEmpty());
}

// Page links are followed inside the blog only: on the start page's server
// (the whole host name and its port) and below the start page's directory.
// Other links are fetched from anywhere.
TEST(TaskTableTest, pageLinksAreFollowedOnlyInsideTheBlog) {
    const struct {
        std::wstring startPage;
        TaskKind kind;
        std::wstring link;
        bool followed;
    } cases[] = {
        {L"http://example.com", TaskKind::Html, L"http://example.com/a.html", true},
        {L"http://example.com", TaskKind::Html, L"HTTP://Example.COM:80/a.html", true},
        {L"http://example.com", TaskKind::Html, L"http://example.com.evil.org/", false},
        {L"http://example.com", TaskKind::Html, L"http://example.com.evil.org/a.html", false},
        {L"http://example.com", TaskKind::Html, L"http://example.com:8080/a.html", false},
        {L"http://example.com", TaskKind::Html, L"http://www.example.com/a.html", false},
        {L"http://example.com/blog/index.html", TaskKind::Html, L"2006/a.html", true},
        {L"http://example.com/blog/index.html", TaskKind::Html, L"/blog", true},
        {L"http://example.com/blog/index.html", TaskKind::Html, L"/blogger/a.html", true},
        {L"http://example.com/blog/index.html", TaskKind::Html, L"/blog.html", true},
        {L"http://example.com/blog/index.html", TaskKind::Html, L"http://example.com.evil.org/blog/a.html", false},
        {L"http://example.com", TaskKind::Css, L"http://example.com.evil.org/s.css", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.startPage + L" " + c.link));
        TaskTable table;
        table.begin(UrlUtil::getDirectory(c.startPage), true, {});
        const std::wstring replacement =
            table.mapLink(c.startPage, TaskKind::Html, c.startPage, L"index.html", c.kind, c.link, L"x");
        EXPECT_EQ(c.followed, table.knownTasks().size() == 1);
        if (!c.followed) {
            EXPECT_EQ(UrlUtil::resolve(c.startPage, c.link), replacement);
        }
    }
}

TEST(TaskTableTest, failuresKeepTheirOrderAndResetForgetsTheRun) {
    TaskTable table;
    EngineSettings settings;
    settings.layout = 1;
    table.begin(L"http://example.com/blog/", true, settings);
    const std::wstring first = table.localPathFor(TaskKind::Html, Page);
    table.addTask(TaskKind::Html, Page, TaskKind::Html, Page, first, L"home");
    table.addFailure(L"http://example.com/gone.gif", Page, L"404 Not Found");
    table.addFailure(L"http://example.com/gone.css", L"http://example.com/s.css", L"超时");
    table.recordSavedPage(table.knownTasks()[0]);
    EXPECT_EQ((std::vector<FailureRecord>{{L"404 Not Found", L"http://example.com/gone.gif", Page},
                                          {L"超时", L"http://example.com/gone.css", L"http://example.com/s.css"}}),
              table.failures());

    table.reset();
    EXPECT_TRUE(table.knownTasks().empty());
    EXPECT_TRUE(table.queueEmpty());
    EXPECT_TRUE(table.savedPages().empty());
    EXPECT_TRUE(table.failures().empty());
    EXPECT_EQ(KindCounts{}, table.kindCounts());
    EXPECT_FALSE(table.isKnown(TaskKind::Html, Page));
    // The settings stay and naming starts over: the same address gets the same first name.
    EXPECT_EQ(1, table.settings().layout);
    EXPECT_EQ(first, table.localPathFor(TaskKind::Html, Page));
}

// Two tasks of one local file: the first one taken fetches it; the other
// waits while it runs and then uses the saved file, or fetches it itself
// when the first one could not save it.
TEST(TaskTableTest, oneLocalFileIsFetchedByOneTaskAtATime) {
    TaskTable table;
    table.begin(L"http://example.com/blog/", true, {});
    const std::wstring url = L"http://example.com/blog/x.jpg";
    const DownloadTask image{TaskKind::Html, Page, TaskKind::Image, url, L"22284.jpg", L""};
    const DownloadTask link{TaskKind::Html, Page, TaskKind::Html, url, L"22284.jpg", L"x"};
    const DownloadTask other{TaskKind::Html, Page, TaskKind::Image, L"http://example.com/y.gif", L"22294.gif", L""};
    for (const auto& t : {image, link, other}) table.addTask(t.parentKind, t.referrer, t.kind, t.url, t.localPath, t.name);

    EXPECT_EQ(PathUse::Fetch, table.claimPath(*table.takeNextTask()));
    EXPECT_EQ(PathUse::Wait, table.claimPath(*table.takeNextTask()));  // held back by the table
    EXPECT_EQ(PathUse::Fetch, table.claimPath(*table.takeNextTask()));
    EXPECT_TRUE(table.queueEmpty());

    // The fetch failed: the waiting task comes back first and fetches again.
    table.addTask(TaskKind::Html, Page, TaskKind::Media, L"http://example.com/z.swf", L"22305.swf", L"");
    EXPECT_EQ(1u, table.releasePath(L"22284.jpg", false));
    EXPECT_EQ(link, *table.takeNextTask());
    EXPECT_EQ(PathUse::Fetch, table.claimPath(link));

    // Saved this time: every later task of the file reuses it.
    EXPECT_EQ(0u, table.releasePath(L"22284.jpg", true));
    EXPECT_EQ(PathUse::Reuse, table.claimPath(image));
    EXPECT_EQ(PathUse::Reuse, table.claimPath(link));
    EXPECT_EQ(0u, table.releasePath(L"never-claimed.html", true));

    table.reset();
    EXPECT_EQ(PathUse::Fetch, table.claimPath(image));
}

TEST(TaskTableTest, endedTasksAreCountedSavedOrFailed) {
    TaskTable table;
    table.begin(L"http://example.com/blog/", true, {});
    for (const auto* url : {L"http://example.com/a", L"http://example.com/b", L"http://example.com/c"}) {
        table.addTask(TaskKind::Html, Page, TaskKind::Image, url, L"x", L"");
    }
    table.recordSucceeded();
    table.addFailure(L"http://example.com/b", Page, L"404");
    EXPECT_EQ(1, table.succeededCount());
    EXPECT_EQ(2u, table.endedCount());  // one of three never ended
    table.reset();
    EXPECT_EQ(0u, table.endedCount());
}

}  // namespace
}  // namespace qk::engine
