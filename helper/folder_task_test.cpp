// Folder tasks and downloads end to end: a running tarvohelper driven through
// its WebSocket commands against the fake second service.
#include "helper_test_util.h"
#include "json_values.h"
#include "tarvo_test_env.h"
#include "thd_task.h"
#include "trans_func_fixture.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <functional>

#include <gtest/gtest.h>

namespace {
// An upper limit and not a delay: waitFor returns as soon as its condition holds.
const int kWaitMs = 180000; // a whole folder under the sanitizers

// One WebSocket client of the helper; collects what it receives.
class WsClient
{
public:
    explicit WsClient(const QString &origin) : m_sock(origin)
    {
        QObject::connect(&m_sock, &QWebSocket::textMessageReceived, [this](const QString &text) {
            const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
            if (doc.isArray()) {
                // An array is a batch of pushed messages, a single object the reply to a command.
                // They are kept apart because call() finds its reply by counting m_replies.
                for (const QJsonValue &v : doc.array())
                    m_pushed.append(v.toObject());
            } else {
                m_replies.append(doc.object());
            }
        });
    }

    bool open(int port)
    {
        QEventLoop loop;
        QObject::connect(&m_sock, &QWebSocket::connected, &loop, &QEventLoop::quit);
        // Without this timer a connection that never comes up would block the loop for good. The
        // state check after the loop tells the two endings apart.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        m_sock.open(QUrl(QString("ws://127.0.0.1:%1/").arg(port)));
        loop.exec();
        return m_sock.state() == QAbstractSocket::ConnectedState;
    }

    // Runs the event loop until the condition holds or the time is up.
    bool waitFor(const std::function<bool()> &done, int ms = kWaitMs)
    {
        // The awaited message may have arrived already, and then no further signal would wake the
        // loop.
        if (done())
            return true;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Qt calls slots in the order they were connected. The constructor's slot came first, so
        // the message is already stored when done() looks for it.
        const auto c = QObject::connect(&m_sock, &QWebSocket::textMessageReceived, &loop, [&] {
            if (done())
                loop.quit();
        });
        // A helper that goes away ends the wait at once instead of after the full time.
        const auto gone = QObject::connect(&m_sock, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        timer.start(ms);
        loop.exec();
        QObject::disconnect(c);
        QObject::disconnect(gone);
        // Three things can end the loop, so the result comes from the condition itself and not
        // from whichever signal fired.
        return done();
    }

    // A command and its "ret".
    int call(const QString &func, const QJsonValue &param)
    {
        // The reply is taken to be the first one after this count, which holds as long as one
        // command is outstanding at a time. The value -1000 stands for no reply in a minute or a
        // reply without a numeric "ret".
        const int before = m_replies.size();
        const QJsonObject req{{"func", func}, {"param", param}};
        m_sock.sendTextMessage(QString::fromUtf8(QJsonDocument(req).toJson(QJsonDocument::Compact)));
        if (!waitFor([&] { return m_replies.size() > before; }, 60000))
            return -1000;
        const QJsonObject reply = m_replies.at(before);
        EXPECT_EQ(reply.value("func").toString(), func);
        return reply.value("ret").toInt(-1000);
    }

    // The first pushed message that matches, or an empty object.
    QJsonObject pushed(const std::function<bool(const QJsonObject &)> &match) const
    {
        // Messages are kept for the life of the client, so an old one satisfies a later wait too.
        // A test with two tasks must wait for something that the first task did not send.
        for (const QJsonObject &m : m_pushed) {
            if (match(m))
                return m;
        }
        return {};
    }
    QList<QJsonObject> allPushed(const std::function<bool(const QJsonObject &)> &match) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &m : m_pushed) {
            if (match(m))
                out.append(m);
        }
        return out;
    }

private:
    QWebSocket m_sock;
    QList<QJsonObject> m_replies;
    QList<QJsonObject> m_pushed;
};

// The state a row-change message (112 for 105) shows for a task.
int shownState(const QJsonObject &m)
{
    // The msg field is text that itself holds a JSON object, so it is parsed a second time. The
    // answer is -1 when there is no state in it.
    return QJsonDocument::fromJson(m.value("msg").toString().toUtf8()).object().value("state").toInt(-1);
}

// Builds a matcher for messages about top-level tasks, recognised by a parMid of "-1", which
// arrives as text. Values are captured by copy because the matcher outlives this call. Action 111
// for a top task is what the tests wait for as its end: the finished task leaves its list.
std::function<bool(const QJsonObject &)> topMessage(int taskType, int action)
{
    return [=](const QJsonObject &m) {
        return m.value("action").toInt() == action && m.value("taskType").toInt() == taskType &&
               m.value("parMid").toString() == "-1";
    };
}

// Narrows topMessage to row changes that show one given state. Tests that expect a failure wait
// for state 6 through it, since no 111 comes for a folder that holds a failed file.
std::function<bool(const QJsonObject &)> topStateShown(int taskType, int state)
{
    return [=](const QJsonObject &m) {
        return topMessage(taskType, 112)(m) && m.value("msg2").toString() == "105" && shownState(m) == state;
    };
}

// Runs each test against its own helper process, with a fake service and a data directory that
// nothing else uses. One socket listens as the display and the other sends commands. SetUp writes
// the settings, starts the helper and connects; a test then logs in and starts the workers when it
// is ready for them.
class FolderTaskE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir(dir.path()).mkpath("log"));
        ASSERT_TRUE(QDir(dir.path()).mkpath("work"));
        {
            // The braces end the life of the settings object before the process starts; its
            // destructor writes the file that the helper is about to read.
            QSettings s(dir.path() + "/log/app.ini", QSettings::IniFormat);
            s.setValue("Client/infoKey", QString::fromStdString(session.keys.infoKey));
            s.setValue("Client/deviceSerial", "0123456789abcdef0123456789ABCDEF");
            s.setValue("Serv/tickMs", 100);
            // Read here and not earlier, so a derived fixture can set the port in its constructor.
            if (firstPort > 0)
                s.setValue("Serv/firstPort", firstPort);
        }
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The path travels as Base64 of its UTF-8 bytes, which keeps the argument plain ASCII
        // whatever the directory is called.
        proc.start(TARVOHELPER_BIN, {QString::fromLatin1(dir.path().toUtf8().toBase64())});
        ASSERT_TRUE(proc.waitForStarted(10000));
        // The port is read from the settings file on the next line, so the helper has to be up and
        // have written it first.
        ASSERT_TRUE(waitForHelperReady(dir.path() + "/log/app.ini", proc));
        const int port = iniValue(dir.path() + "/log/app.ini", "Share", "port").toInt();
        // The display connects before the command socket, so it is already listening when the
        // first command can cause a message.
        ASSERT_TRUE(display.open(port));
        ASSERT_TRUE(cmd.open(port));
    }
    void TearDown() override
    {
        // The result is not checked, as the helper may close the socket before it answers; that
        // also ends the wait inside call(). A process still running after 30 seconds is stopped by
        // stopHelper.
        cmd.call("exitServ", QJsonObject());
        if (!proc.waitForFinished(30000))
            stopHelper(proc);
    }

    // Logs in (company space when companyId is given) and starts the workers.
    void login(const QString &companyId = QString())
    {
        logInOnly(companyId);
        startWorkers();
    }
    // Kept apart from the login so that a test can queue a task and prepare files before a worker
    // touches them.
    void startWorkers() { ASSERT_EQ(cmd.call("resumeLastTrans", QJsonObject{{"autoStart", 1}}), 0); }
    void logInOnly(const QString &companyId = QString())
    {
        // Both service addresses lead to the same fake, and the "/company" prefix shows in the
        // recorded path which of the two was used. The user id 5 has to agree with the 2_5.db that
        // db() opens.
        const QJsonObject token{{"sUserId", "5"},
                                {"sToken", QString::fromStdString(session.keys.token)},
                                {"sShortKey", QString::fromStdString(session.keys.bodyKey)},
                                {"sLongKey", QString::fromStdString(session.keys.longKey)},
                                {"m_personUrl", QString::fromStdString(session.fake->baseUrl())},
                                {"m_companyUrl", QString::fromStdString(session.fake->baseUrl() + "/company")},
                                {"companyId", companyId}};
        ASSERT_EQ(cmd.call("setToken", token), 0);
    }

    QString work() const { return dir.path() + "/work"; }
    QString db(const QString &sql) const { return sqliteCli(dir.path() + "/log/2_5.db", sql); }
    // Keeps the calls in one sequence over the different paths, which the separate lists from
    // calls(path) cannot show.
    std::vector<std::string> callPaths() const
    {
        std::vector<std::string> out;
        for (const auto &c : session.fake->calls())
            out.push_back(c.path);
        return out;
    }
    void expectNoFakeErrors() const
    {
        const auto errors = session.fake->errors();
        // The streamed part runs only when the expectation fails, so front() is never called on an
        // empty list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    // Where the helper starts its search for a free port (0: the usual start).
    int firstPort = 0;
    // Members are destroyed from the bottom up: the sockets and the process go before the
    // directory they use and the fake service they call.
    TarvoSession session;
    // The task database of a folder run takes some thousand durable writes:
    // on a memory-backed folder they cost nothing.
    QTemporaryDir dir{fastTempTemplate()};
    QProcess proc;
    WsClient display{"http://localhost"};
    WsClient cmd{"tv_dll"};
};

// Text and length both depend on i, so swapped or shortened files are noticed: body(3) ends in
// "3###", body(7) in a bare "7".
std::string body(int i)
{
    return "content of file " + std::to_string(i) + std::string(static_cast<size_t>(i % 7), '#');
}
} // namespace

TEST_F(FolderTaskE2E, FolderDownloadListsPagesBreadthFirstAndReleasesChildrenAtTheEnd)
{
    // R: 120 files and the folders A and B (122 entries, two pages);
    // A: one file and the empty A1; B: only the empty B1.
    auto &fake = *session.fake;
    qint64 total = 0;
    for (int i = 0; i < 120; ++i) {
        fake.addRemoteFile("R", "f" + std::to_string(i), "file" + std::to_string(i) + ".txt", body(i));
        total += static_cast<qint64>(body(i).size());
    }
    fake.addRemoteFolder("R", "A", "A");
    fake.addRemoteFolder("R", "B", "B");
    fake.addRemoteFile("A", "fa", "inA.txt", "deep");
    fake.addRemoteFolder("A", "A1", "A1");
    fake.addRemoteFolder("B", "B1", "B1");
    // The four bytes of "deep" in inA.txt, needed for the sum expected in the root's fileSize.
    total += 4;
    login();

    const QString dest = work() + "/dest";
    ASSERT_EQ(cmd.call("addDirDownload",
                       QJsonArray{QJsonObject{{"fileId", "R"}, {"fileName", dest}, {"sourceId", 1}, {"cloudId", "C"}}}),
              1);
    ASSERT_TRUE(display.waitFor([&] { return !display.pushed(topMessage(1, 111)).isEmpty(); }));
    expectNoFakeErrors();

    // Pages of 100 in breadth-first order; no download before the walk ended.
    std::vector<std::string> listed;
    for (const auto &c : fake.calls("/family/file/listFiles")) {
        EXPECT_EQ(c.body.value("pageSize", 0), 100);
        EXPECT_EQ(c.body.value("orderBy", ""), "filename");
        EXPECT_EQ(c.body.value("cloudId", ""), "C");
        listed.push_back(c.body.value("folderId", "") + ":" + std::to_string(c.body.value("pageNum", 0)));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"R:1", "R:2", "A:1", "B:1", "A1:1", "B1:1"}));
    const auto paths = callPaths();
    // firstUrl starts at paths.size() as the mark for "not seen yet", so the first match alone
    // sets it, while lastList moves on with each listing. The case of no download at all is ruled
    // out by the count of 121 below: 120 files in R and one in A.
    size_t lastList = 0, firstUrl = paths.size();
    for (size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == "/family/file/listFiles")
            lastList = i;
        if (paths[i] == "/family/file/getFileDownloadUrl" && firstUrl == paths.size())
            firstUrl = i;
    }
    EXPECT_LT(lastList, firstUrl);
    EXPECT_EQ(fake.calls("/family/file/getFileDownloadUrl").size(), 121u);

    // The files on disk, and the folders, empty ones included.
    for (int i : {0, 57, 119}) {
        QFile f(dest + QString("/file%1.txt").arg(i));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll().toStdString(), body(i));
    }
    EXPECT_TRUE(QFileInfo(dest + "/A/inA.txt").isFile());
    EXPECT_TRUE(QFileInfo(dest + "/A/A1").isDir());
    EXPECT_TRUE(QFileInfo(dest + "/B/B1").isDir());
    // Downloads are written to a name ending in .tarvo first; none may remain once the files are
    // in place.
    EXPECT_EQ(QDir(dest).entryList(QStringList{"*.tarvo"}, QDir::Files).size(), 0);

    // Every row finished and released; folders hang under their parents.
    EXPECT_EQ(db("select state, stage, count(*) from trans_task group by state, stage;").toStdString(), "10|0|126\n");
    EXPECT_EQ(db("select fileSize from trans_task where parMid=-1;").toStdString(), std::to_string(total) + "\n");
    EXPECT_EQ(db("select substr(d.fileName, length('" + dest + "')+1), p.fileId from trans_task d join trans_task p "
                 "on d.parMid=p.mid where d.type=1 order by d.mid;")
                  .toStdString(),
              "/A|R\n/B|R\n/A/A1|A\n/B/B1|B\n");
    // The file in A has the id "fa", which fits the pattern too. It lies under another parent, so
    // parMid=1 keeps the count at 120.
    EXPECT_EQ(db("select count(*) from trans_task where type=0 and rootMid=1 and fileId like 'f%' and parMid=1;")
                  .toStdString(),
              "120\n");
}

// Downloads of single files, on ports of their own (the other helper tests
// search from the start of the range).
class DownloadE2E : public FolderTaskE2E
{
protected:
    // Set in the constructor because SetUp, which runs after it, writes the port into the
    // settings.
    DownloadE2E() { firstPort = 13300; }
    void SetUp() override
    {
        FolderTaskE2E::SetUp();
        // The byte pattern repeats every 2048 bytes, and the cut used below at 1000000 is no
        // multiple of that. A second part joined at the wrong place, such as the start of the file
        // again, therefore differs from the expected bytes.
        content.resize(3000000);
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 131) >> 3);
        session.fake->addRemoteFile("R", "big", "big.bin", content);
    }
    void download(const QString &target)
    {
        // A failed ASSERT here leaves download() and not the calling test, which would then go on
        // and fail in waitDone.
        ASSERT_EQ(cmd.call("addFileDownload", QJsonArray{QJsonObject{{"fileId", "big"},
                                                                     {"fileName", target},
                                                                     {"sourceId", 1},
                                                                     {"fileSize", 3000000},
                                                                     {"cloudId", "C"}}}),
                  1);
    }
    void waitDone()
    {
        ASSERT_TRUE(display.waitFor([&] { return !display.pushed(topMessage(1, 111)).isEmpty(); }));
        expectNoFakeErrors();
    }
    std::string read(const QString &path)
    {
        QFile f(path);
        // A missing file is recorded as a failure, and the test goes on with an empty string, so
        // its remaining checks still report.
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        return f.readAll().toStdString();
    }
    QString log() const { return readText(dir.path() + "/log/trans.log"); }

    std::string content;
};

TEST_F(DownloadE2E, ACutDownloadGoesOnFromTheBytesItKept)
{
    const QString target = work() + "/big.bin";
    // Set before the login, because the workers may ask for the file as soon as it is queued.
    session.fake->cutDownloads(1000000);
    login();
    download(target);
    waitDone();
    // The connection broke after a third; the next attempt asked for the rest.
    EXPECT_EQ(session.fake->ranges(), (std::vector<std::string>{"", "bytes=1000000-3000000"}));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(read(target) == content);
    EXPECT_FALSE(QFileInfo::exists(target + ".tarvo"));
    const auto url = session.fake->calls("/family/file/getFileDownloadUrl");
    // Each of the two attempts asks for a download address of its own; the first is not used again
    // after the cut.
    ASSERT_EQ(url.size(), 2u);
    EXPECT_EQ(url[0].body.dump(), R"({"cloudId":"C","fileId":"big","forcedGet":0,"ifShort":false,)"
                                  R"("limitRate":"10485760","shareId":"","source":1})");
    EXPECT_EQ(db("select state from trans_task;").toStdString(), "10\n");
    // The table down_part must hold nothing for a finished download, or later attempts could find
    // notes on a temporary file that is gone.
    EXPECT_EQ(db("select count(*) from down_part;").toStdString(), "0\n");
}

// Bytes of one version are never joined to another's: a file that changed
// between two attempts is fetched from its start.
TEST_F(DownloadE2E, AFileThatChangedBetweenAttemptsStartsOver)
{
    std::string changed = content;
    // One byte in a thousand changes and the length stays the same, so the size cannot give the
    // new version away. Bytes kept from the first attempt would show up in the final comparison.
    for (size_t i = 0; i < changed.size(); i += 1000)
        changed[i] = static_cast<char>(changed[i] + 1);
    session.fake->cutDownloads(1000000);
    session.fake->changeAfterCut("big", changed);
    login();
    download(work() + "/big.bin");
    waitDone();
    // The second request carries no range, unlike after a plain cut, where it starts at byte
    // 1000000.
    EXPECT_EQ(session.fake->ranges(), (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(read(work() + "/big.bin") == changed);
}

// A temporary file whose version nobody wrote down (left by an older
// program, say) is not taken for the start of this one.
TEST_F(DownloadE2E, ATemporaryFileOfUnknownVersionStartsOver)
{
    const QString target = work() + "/big.bin";
    // No worker runs yet, so the stray temporary file is in place before the first attempt looks
    // for one. With login() the two would race.
    logInOnly();
    download(target);
    {
        QFile temp(target + ".tarvo");
        ASSERT_TRUE(temp.open(QIODevice::WriteOnly));
        temp.write("STALE BYTES OF SOMETHING ELSE");
    }
    startWorkers();
    waitDone();
    // A single request without a range: the 29 old bytes are neither continued nor counted.
    EXPECT_EQ(session.fake->ranges(), std::vector<std::string>{""});
    EXPECT_TRUE(read(target) == content);
}

// What arrived is checked before it takes its place: a damaged answer is
// thrown away and fetched again.
TEST_F(DownloadE2E, AFileWhoseHashDiffersIsNotPlaced)
{
    session.fake->corruptDownloads(1);
    login();
    download(work() + "/big.bin");
    waitDone();
    // The first answer is damaged and the second is good, which makes two requests and no more.
    EXPECT_EQ(session.fake->downloadRequests(), 2);
    EXPECT_TRUE(read(work() + "/big.bin") == content);
    EXPECT_TRUE(log().contains("downloaded md5"));
    // One entry in the folder means that neither the damaged data nor a temporary file was left
    // behind.
    EXPECT_EQ(QDir(work()).entryList(QDir::Files), QStringList{"big.bin"});
}

// A file the user put at the target while the download ran is kept; the
// download takes the next free name and the task says so.
TEST_F(DownloadE2E, AFileThatAppearedAtTheTargetIsKept)
{
    const QString target = work() + "/big.bin";
    session.fake->stallDownloads(true);
    login();
    download(target);
    // Waits until the request has reached the service. The helper has then begun the download, and
    // the file written next appears while it runs.
    ASSERT_TRUE(session.fake->waitDownloads(1, 60000));
    {
        QFile mine(target);
        ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
        mine.write("the user's own");
    }
    session.fake->stallDownloads(false);
    waitDone();
    EXPECT_TRUE(read(target) == "the user's own");
    EXPECT_TRUE(read(work() + "/big(1).bin") == content);
    // The row takes the new name as well, so the finished list points at the file that was really
    // written.
    EXPECT_EQ(db("select fileName, state from trans_task;").toStdString(),
              (work() + "/big(1).bin|10\n").toStdString());
}

TEST_F(FolderTaskE2E, FolderWithAFailedFileEndsInState6AndAnEmptyTreeFinishesAtOnce)
{
    auto &fake = *session.fake;
    fake.addRemoteFile("R", "gone", "gone.txt", "x");
    fake.addRemoteFolder("E", "E1", "E1");
    // The file's three attempts all fail.
    fake.failNext("/family/file/getFileDownloadUrl", 500, "文件已删除", 3);
    login();
    ASSERT_EQ(cmd.call("addDirDownload", QJsonArray{QJsonObject{{"fileId", "R"}, {"fileName", work() + "/r"}}}), 1);
    ASSERT_TRUE(display.waitFor([&] { return !display.pushed(topStateShown(1, 6)).isEmpty(); }));
    // Action 0 carries error texts for the user. Two failed attempts pass without one.
    const auto errors = display.allPushed([](const QJsonObject &m) { return m.value("action").toInt() == 0; });
    ASSERT_EQ(errors.size(), 1); // only the last attempt reaches the user
    // The text is put together from the local path, the helper's own wording and the reason given
    // by the service.
    EXPECT_TRUE(errors[0].value("msg").toString().endsWith("/r/gone.txt下载初始化失败:文件已删除"));
    // The folder ends in 6 and the file in 2, so the cause stays visible in the row that failed.
    EXPECT_EQ(db("select type, state from trans_task order by mid;").toStdString(), "1|6\n0|2\n");
    EXPECT_TRUE(QFileInfo(work() + "/r").isDir());

    // A tree without files: its folders are made, and the task is done at once.
    ASSERT_EQ(cmd.call("addDirDownload", QJsonArray{QJsonObject{{"fileId", "E"}, {"fileName", work() + "/e"}}}), 1);
    // The first folder ended in state 6 without a 111, so the one awaited here can come from the
    // second folder alone.
    ASSERT_TRUE(display.waitFor([&] { return !display.pushed(topMessage(1, 111)).isEmpty(); }));
    EXPECT_TRUE(QFileInfo(work() + "/e/E1").isDir());
    // Rows 1 and 2 belong to the first task and stay in the table, hence mid>2. The two left are
    // the folder e and its child E1, both finished.
    EXPECT_EQ(db("select type, state from trans_task where mid>2 order by mid;").toStdString(), "1|10\n1|10\n");
    expectNoFakeErrors();
}

TEST_F(FolderTaskE2E, HostileRemoteNamesAreRefusedAndNothingLeavesTheDestination)
{
    auto &fake = *session.fake;
    fake.addRemoteFile("R", "ok", "ok.txt", "fine");
    fake.addRemoteFile("R", "up", "../escape.txt", "evil");
    fake.addRemoteFile("R", "dots", "..", "evil");
    fake.addRemoteFile("R", "colon", "c:x", "evil");
    // This folder is itself called "..". Entering it would put escape2.txt beside the destination,
    // so it must not even be listed, as the single listing call checked below confirms.
    fake.addRemoteFolder("R", "P", "..");
    fake.addRemoteFile("P", "deep", "escape2.txt", "evil");
    login("co1");
    // The destination lies one level below "in", so that a file escaping by one or two levels
    // still lands in a directory that the test inspects.
    const QString dest = work() + "/in/dest";
    ASSERT_TRUE(QDir().mkpath(work() + "/in"));
    ASSERT_EQ(cmd.call("addDirDownload",
                       QJsonArray{QJsonObject{{"fileId", "R"}, {"fileName", dest}, {"sourceId", 10}, {"cloudId", "C"}}}),
              1);
    ASSERT_TRUE(display.waitFor([&] { return !display.pushed(topStateShown(1, 6)).isEmpty(); }));
    expectNoFakeErrors();

    // The company listing was used; only the plain name was fetched.
    const auto listed = fake.calls("/company/file/file/companyListFiles");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].body.dump(), R"({"companyId":"co1","fileId":"R","page":1,"pageSize":100,"rootId":"C",)"
                                     R"("sortFiled":"fileName","sortType":"ASC"})");
    const auto urls = fake.calls("/company/file/fileoperation/getFileDownloadUrl");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0].body.value("fileId", ""), "ok");
    // The task's sourceId 10 goes out as source 2 on the company path, where the personal download
    // sent 1 for 1.
    EXPECT_EQ(urls[0].body.value("source", 0), 2);
    EXPECT_EQ(QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"ok.txt"});
    EXPECT_EQ(QDir(work() + "/in").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"dest"});
    EXPECT_EQ(QDir(work()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"in"});

    // The user is told of each refused name; the folder shows the error.
    const auto errors = display.allPushed([](const QJsonObject &m) { return m.value("action").toInt() == 0; });
    QStringList texts;
    for (const QJsonObject &e : errors)
        texts << e.value("msg").toString().mid(dest.size());
    // Names come in listing order, files before folders, so the two lines ending in ".." are the
    // file "dots" and the folder "P".
    EXPECT_EQ(texts, (QStringList{"下载失败,文件名不合法:../escape.txt", "下载失败,文件名不合法:..",
                                  "下载失败,文件名不合法:c:x", "下载失败,文件名不合法:.."}));
    // Refused names get no row of their own. The folder still ends in 6 although its one queued
    // file finished, so the refusals are not lost once the messages are gone.
    EXPECT_EQ(db("select type, state, fileName from trans_task order by mid;").toStdString(),
              ("1|6|" + dest + "\n0|10|" + dest + "/ok.txt\n").toStdString());
}

TEST_F(FolderTaskE2E, FolderUploadCreatesTheRemoteFoldersAndQueuesTheFiles)
{
    // top/{a.txt, .hidden, .hdir/h.txt, sub/{b.txt, x/c.txt}, empty/, in -> a.txt, out -> outside, dirlink -> sub}
    const QString top = work() + "/top";
    ASSERT_TRUE(QDir().mkpath(top + "/sub/x"));
    ASSERT_TRUE(QDir().mkpath(top + "/empty"));
    ASSERT_TRUE(QDir().mkpath(top + "/.hdir"));
    // The ASSERT leaves the lambda and not the test; a file that could not be written is still
    // reported as a fatal failure.
    auto write = [](const QString &path, const QByteArray &data) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    };
    write(top + "/a.txt", "aaa");
    write(top + "/.hidden", "hidden");
    write(top + "/.hdir/h.txt", "hidden");
    write(top + "/sub/b.txt", "bbbb");
    write(top + "/sub/x/c.txt", "ccccc");
    write(work() + "/secret.txt", "not to be sent");
    // Three links with different outcomes: "in" points to a file inside the folder and is sent
    // with that file's content, "out" points outside and is skipped, and "dirlink" is neither
    // created as a folder nor followed.
    ASSERT_TRUE(QFile::link(top + "/a.txt", top + "/in"));
    ASSERT_TRUE(QFile::link(work() + "/secret.txt", top + "/out"));
    ASSERT_TRUE(QFile::link(top + "/sub", top + "/dirlink"));
    auto &fake = *session.fake;
    fake.addRemoteFolder("", "P0", "parent");
    login();

    ASSERT_EQ(cmd.call("addDirUpload", QJsonArray{QJsonObject{
                                           {"fileName", top}, {"parentId", "P0"}, {"cloudId", "C"}, {"sourceId", 1}}}),
              1);
    ASSERT_TRUE(display.waitFor([&] { return !display.pushed(topMessage(0, 111)).isEmpty(); }));
    expectNoFakeErrors();

    // Folders, breadth first, each with the relative path of its parent.
    QStringList made;
    // The parent sent is P0 for each folder, and the place in the tree comes from relativePath:
    // empty for top itself, "/top/sub" for x.
    for (const auto &c : fake.calls("/family/file/createFolderPC")) {
        EXPECT_EQ(c.body.value("parentFolderId", ""), "P0");
        made << QString::fromStdString(c.body.value("relativePath", "") + "|" + c.body.value("folderName", ""));
    }
    EXPECT_EQ(made, (QStringList{"|top", "/top|empty", "/top|sub", "/top/sub|x"}));
    // Looks up the id the fake gave to a new folder. The three lookups build on each other, so the
    // one check on xId covers top and sub as well.
    auto folderId = [&](const std::string &parent, const std::string &name) {
        for (const auto &e : fake.remoteChildren(parent)) {
            if (e.folder && e.name == name)
                return e.id;
        }
        return std::string("<missing>");
    };
    const std::string topId = folderId("P0", "top");
    const std::string subId = folderId(topId, "sub");
    const std::string xId = folderId(subId, "x");
    ASSERT_NE(xId, "<missing>");

    // Files into their folders; hidden entries and links that leave the folder stay home.
    std::map<std::string, std::string> sent;
    // Gathers what arrived under "folder id/file name", so a file with the right content in the
    // wrong folder still fails the comparison.
    for (const auto &[id, u] : fake.uploads()) {
        EXPECT_TRUE(u.committed) << u.fileName;
        std::string data;
        for (const auto &[n, part] : u.parts)
            data += part;
        sent[u.commitBody.value("folderId", "") + "/" + u.fileName] = data;
    }
    EXPECT_EQ(sent, (std::map<std::string, std::string>{{topId + "/a.txt", "aaa"},
                                                        {topId + "/in", "aaa"},
                                                        {subId + "/b.txt", "bbbb"},
                                                        {xId + "/c.txt", "ccccc"}}));
    // Only the root row gets a size: 3 + 3 + 4 + 5 = 15 bytes, with the linked file counted like a
    // real one. The folders below it stay at 0.
    EXPECT_EQ(db("select type, state, stage, substr(fileName, length('" + top + "')+1), fileSize from trans_task "
                 "order by mid;")
                  .toStdString(),
              "1|10|0||15\n1|10|0|/empty|0\n1|10|0|/sub|0\n1|10|0|/sub/x|0\n0|10|0|/a.txt|3\n0|10|0|/in|3\n"
              "0|10|0|/sub/b.txt|4\n0|10|0|/sub/x/c.txt|5\n");
}

// Dots are refused only as the whole name "." or "..", so ".hidden" and "..." pass. A slash,
// backslash or colon anywhere is enough to refuse. The last case is built from pieces because a
// plain literal would end at the zero character, just as a path handed to the system would.
TEST(ThdTaskNames, OnlyOnePlainComponentIsAName)
{
    const struct
    {
        QString name;
        bool plain;
    } cases[] = {
        {"a.txt", true},         {".hidden", true},  {"...", true},     {"名字 1", true}, {"", false},
        {".", false},            {"..", false},      {"a/b", false},    {"/", false},     {"a\\b", false},
        {"c:x", false},          {"C:", false},      {QString("a") + QChar(0) + "b", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ThdTask::isPlainName(c.name), c.plain) << c.name.toStdString();
}

namespace {
// Gives the test a folder task that it runs by calling downDirTask itself, with no helper process
// and no worker thread of its own.
struct DirTask : ThdTask
{
    using ThdTask::ThdTask;
};

class FolderRerun : public TransFuncFixture
{
protected:
    FolderRerun() : TransFuncFixture("41") {}
    TarvoSession session;
};
} // namespace

TEST_F(FolderRerun, SecondWalkReusesTheFolderRowsAndQueuesNoDuplicates)
{
    auto &fake = *session.fake;
    fake.addRemoteFile("R", "f1", "f1.txt", "one");
    fake.addRemoteFolder("R", "A", "A");
    fake.addRemoteFile("A", "fa", "fa.txt", "two");
    // The first walk fails at A, after the first page of R was taken.
    fake.replyNext("/family/file/listFiles",
                   {{"code", 200},
                    {"data",
                     {{"fileListAO",
                       {{"count", 2},
                        {"fileList", {{{"id", "f1"}, {"name", "f1.txt"}, {"size", 3}}}},
                        {"folderList", {{{"id", "A"}, {"name", "A"}}}}}}}}});
    // The second listing request, the one for A, fails. The answer set above has already served R
    // with one file and one folder.
    fake.failNext("/family/file/listFiles", 500, "busy");

    TransTaskInfo t = makeTask(data.path() + "/dest", 1, 1, -1, -1, 1);
    t.fileId = "R";
    t.mid = add(t);
    DirTask task(&db, &trans);
    task.m_taskType = 1;
    task.m_curTask = t;
    // downDirTask gets this copy, while t keeps its starting values, so that each of the three
    // walks begins alike.
    TransTaskInfo work = t;
    EXPECT_EQ(task.downDirTask(work), -1);
    const QString rows = "select type, state, stage, substr(fileName, length('" + t.fileName +
                         "')+1) from trans_task order by mid;";
    // The folder A has its row already, but f1.txt has none: files are not queued before the walk
    // has reached its end, so no worker can start on half a folder.
    EXPECT_EQ(sqliteCli(dbFile(), rows).toStdString(), "1|1|0|\n1|5|0|/A\n");

    task.m_curTask = t;
    work = t;
    EXPECT_EQ(task.downDirTask(work), 0);
    EXPECT_TRUE(readText(data.logDir() + "/trans.log").contains("dir check repeat:2"));
    // A keeps its one row from the first walk, and both files now stand in state 0, ready for the
    // workers. The root has moved from state 1 to 5.
    EXPECT_EQ(sqliteCli(dbFile(), rows).toStdString(),
              "1|5|0|\n1|5|0|/A\n0|0|0|/f1.txt\n0|0|0|/A/fa.txt\n");
    // One wake for two walks: the failed one queued nothing and had no reason to rouse the
    // workers.
    EXPECT_EQ(pool.wakes, QList<int>{1});

    // A third walk, after the children were queued, adds none again.
    task.m_curTask = t;
    work = t;
    EXPECT_EQ(task.downDirTask(work), 0);
    // The same four rows as before: the root, A and the two files.
    EXPECT_EQ(sqliteCli(dbFile(), "select count(*) from trans_task;").toStdString(), "4\n");
    EXPECT_TRUE(fake.errors().empty());
}

TEST(JsonValues, SizesFromNumbersAndTexts)
{
    // The number n is 2^53 + 1, the first whole number a double cannot hold. Passing through one
    // would turn it into 9007199254740992, so both checks fail if a size ever takes that way.
    const QJsonObject o = QJsonDocument::fromJson(R"({"n":9007199254740993,"t":" 4194304","x":"abc","b":true})")
                              .object();
    EXPECT_EQ(jsonInt64(o.value("n")), 9007199254740993LL);
    EXPECT_EQ(jsonText(o.value("n")), "9007199254740993");
    // A size sent as text counts too, even with a space in front. Other text, a boolean and a
    // missing field give 0.
    EXPECT_EQ(jsonInt64(o.value("t")), 4194304);
    EXPECT_EQ(jsonInt64(o.value("x")), 0);
    EXPECT_EQ(jsonInt64(o.value("b")), 0);
    EXPECT_EQ(jsonInt64(o.value("missing")), 0);
}
