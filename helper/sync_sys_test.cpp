/*
 * Runs the sync engine end to end on a temporary data directory and a fake service, then compares
 * four views of the result: the local tree, the remote tree, the rows of syncdir_file and the
 * queue in syncdir_trans. A typical scenario seeds both sides, calls run() and checks those views.
 * Each run() builds a new engine, so only the database, the disk and the fake service carry state
 * from one run to the next. The last scenario skips the full pass and calls the queue methods on
 * an opened database directly.
 */
#include "base_db.h"
#include "db_conn.h"
#include "globals.h"
#include "helper_test_util.h"
#include "log_funcs.h"
#include "sync_sys.h"
#include "tarvo_test_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {
using Tree = std::map<std::string, std::string>;

// An engine whose run ends after its first full pass, with its messages kept.
class TestSync : public CSyncSys
{
public:
    using CSyncSys::CSyncSys;
    // One sendMsg call as the engine made it. The mid tells the source apart: queue rows carry
    // their own mid, the run's own messages carry -2.
    struct Msg
    {
        qint64 mid;
        int code;
        QByteArray text;
    };
    QList<Msg> msgs;

protected:
    // The message is recorded and forwarded before stop() is called, so the one that ends the run
    // is kept too. The text matters: a finished queue row also sends 214, but with "0", and must
    // not end the pass.
    void sendMsg(const TransTaskInfo &row, int code, const QByteArray &text) override
    {
        msgs.append({row.mid, code, text});
        CSyncSys::sendMsg(row, code, text);
        if (code == 214 && text == "2")
            stop();
    }
};

// Upper-case hex. The comparison with the md5 column is an exact text match, so the letter case
// has to be the one the engine stores.
QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper());
}

class SyncSysTest : public ::testing::Test
{
protected:
    // The name set here comes back as the tail of the file name in dbFile(), so the two must
    // change together. A failed assertion in SetUp keeps the test body from running.
    void SetUp() override
    {
        g_dbName.set("55.db");
        openTransLog();
        ASSERT_TRUE(QDir().mkpath(root()));
    }

    QString root() const { return data.path() + "/root"; }
    QString dbFile() const { return data.logDir() + "/2_55.db"; }
    std::string sql(const QString &statement) const { return sqliteCli(dbFile(), statement).toStdString(); }
    // A column of paths below the root.
    QString rel(const QString &column) const
    {
        // SQL substr counts from 1, and the slash after the root has to go as well, hence 2. With
        // the root "/t/root", 7 characters long, the start is 9, the first character after
        // "/t/root/".
        return QString("substr(%1, %2)").arg(column).arg(root().size() + 2);
    }

    // Creates missing parent folders and replaces existing content. The assertion leaves only this
    // helper, so the calling test goes on after a failed open.
    void write(const QString &relPath, const QByteArray &content)
    {
        const QString path = root() + "/" + relPath;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    // Folders become keys with a trailing slash and empty content, the form remoteTree() is
    // compared in. The iterator does not follow folder links, but isDir() does, so a link to a
    // folder shows up as one folder key with nothing below it.
    Tree localTree() const
    {
        Tree out;
        QDirIterator it(root(), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const std::string key = path.mid(root().size() + 1).toStdString();
            if (it.fileInfo().isDir()) {
                out[key + "/"] = "";
            } else {
                QFile f(path);
                EXPECT_TRUE(f.open(QIODevice::ReadOnly));
                out[key] = f.readAll().toStdString();
            }
        }
        return out;
    }
    // Looks up the id the fake service gave to a folder the engine created, which a test cannot
    // know beforehand. An absent name gives a text that stands out in a failure.
    std::string idOf(const std::string &parent, const std::string &name) const
    {
        for (const auto &e : fake().remoteChildren(parent)) {
            if (e.name == name)
                return e.id;
        }
        return "<missing>";
    }
    orvane::faketarvo::FakeTarvo &fake() const { return *session.fake; }

    // One run of the engine on the root; its result.
    int run(QList<TestSync::Msg> *msgs = nullptr)
    {
        // A new engine for each run means a local delete can only be recognised from what the
        // previous run stored in the database, not from memory.
        TestSync engine(&db);
        engine.setLocalRoot(root());
        const int r = engine.mainSync();
        if (msgs)
            *msgs = engine.msgs;
        return r;
    }
    // The synced state: path|type|md5 of every syncdir_file row.
    std::string fileRows() const
    {
        // Folder rows may have no md5, and ifnull turns that into empty text so that they end in a
        // bare "|".
        return sql("select " + rel("fileName") + ", type, ifnull(md5,'') from syncdir_file order by 1;");
    }
    // Builds the text fileRows() should give: "ldir|1|" for a folder, "same.txt|0|" and the hash
    // for a file. Rows follow the map's order while the query sorts without the trailing slash. A
    // tree holding both a folder "a" and a file "a.txt" would therefore differ: the map puts
    // "a.txt" before "a/", the query puts "a" first.
    static std::string expectedRows(const Tree &tree)
    {
        std::string out;
        for (const auto &[path, content] : tree) {
            if (path.back() == '/')
                out += path.substr(0, path.size() - 1) + "|1|\n";
            else
                out += path + "|0|" + md5Hex(QByteArray::fromStdString(content)).toStdString() + "\n";
        }
        return out;
    }
    // The count runs over the whole test, so a single run is measured by the difference before and
    // after it.
    size_t callCount(const std::string &path) const { return fake().calls(path).size(); }

    // Members are destroyed in reverse order, so the database object and the session are gone
    // before the data directory is.
    TempDataDir data;
    TarvoSession session;
    CBaseDb db;
};

// Changes on both sides, the synced state and a quiet pass afterwards.
TEST_F(SyncSysTest, PassesBringBothSidesInStepAndTheLocalCopyWins)
{
    write("same.txt", "same");
    write("loc.txt", "local only");
    write("chg.txt", "version-1");
    write("del.txt", "to delete");
    write("ldir/a.txt", "in ldir");
    write("keep/k.txt", "kept");
    // In an SQL LIKE pattern "_" stands for any one character, so "x_y" would also match "xzy".
    // Deleting x_y later must leave the rows of xzy alone.
    write("x_y/f.txt", "underscore");
    write("xzy/g.txt", "not matched by x_y");
    // Equal on both sides, so it must end up in syncdir_file without a transfer; the list of
    // downloads below has no row for it.
    fake().addRemoteFile("0", "S", "same.txt", "same");
    fake().addRemoteFile("0", "R", "rem.txt", "remote one");
    fake().addRemoteFolder("0", "RD", "rdir");
    fake().addRemoteFile("RD", "B", "b.txt", "in rdir");

    QList<TestSync::Msg> msgs;
    ASSERT_EQ(run(&msgs), 0);
    EXPECT_TRUE(fake().errors().empty());
    const Tree first{{"same.txt", "same"},     {"loc.txt", "local only"}, {"chg.txt", "version-1"},
                     {"del.txt", "to delete"}, {"ldir/", ""},             {"ldir/a.txt", "in ldir"},
                     {"keep/", ""},            {"keep/k.txt", "kept"},    {"x_y/", ""},
                     {"x_y/f.txt", "underscore"}, {"xzy/", ""},           {"xzy/g.txt", "not matched by x_y"},
                     {"rem.txt", "remote one"},   {"rdir/", ""},           {"rdir/b.txt", "in rdir"}};
    EXPECT_EQ(localTree(), first);
    EXPECT_EQ(fake().remoteTree("0"), first);
    EXPECT_EQ(fileRows(), expectedRows(first));
    // Every queued transfer ran.
    EXPECT_EQ(sql("select count(*) from syncdir_trans where state<>10;"), "0\n");
    // taskType 1 is a download. Only the two files that were missing locally may appear.
    EXPECT_EQ(sql("select " + rel("fileName") + ", type, action from syncdir_trans where taskType=1 order by 1;"),
              "rdir/b.txt|0|1\nrem.txt|0|1\n");
    // The run's own messages: start, and one pass.
    QList<int> runCodes;
    for (const auto &m : msgs) {
        if (m.mid == -2)
            runCodes << m.code;
    }
    EXPECT_EQ(runCodes, (QList<int>{211, 214, 214}));

    // Changes on both sides.
    write("n.txt", "new local");
    write("chg.txt", "version-2"); // same size, other content
    ASSERT_TRUE(QFile::remove(root() + "/del.txt"));
    ASSERT_TRUE(QDir(root() + "/ldir").removeRecursively());
    ASSERT_TRUE(QDir(root() + "/x_y").removeRecursively());
    ASSERT_TRUE(QDir(root() + "/keep").removeRecursively());
    fake().addRemoteFile("0", "RN", "rn.txt", "new remote");
    fake().setRemoteContent("R", "remote changed!!");
    fake().removeRemote("B");
    // The folder is gone locally but still on the service, so its id can be looked up and a file
    // added there. That makes keep differ from ldir, which nobody changed remotely.
    const std::string keepId = idOf("0", "keep");
    fake().addRemoteFile(keepId, "KN", "new.txt", "new in keep");
    // Rows queued by the next run get higher mids, so this value separates them from those of the
    // first run.
    const qint64 midBefore = QString::fromStdString(sql("select max(mid) from syncdir_trans;")).trimmed().toLongLong();

    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(fake().errors().empty());
    // Local deletes go to the recycle bin; what the service changed under a
    // locally deleted folder is kept; changed remote content loses to the
    // local copy; a file deleted on the service comes back from here.
    const Tree second{{"same.txt", "same"},         {"loc.txt", "local only"}, {"chg.txt", "version-2"},
                      {"n.txt", "new local"},       {"rn.txt", "new remote"},  {"rem.txt", "remote one"},
                      {"rdir/", ""},                {"rdir/b.txt", "in rdir"}, {"keep/", ""},
                      {"keep/new.txt", "new in keep"}, {"xzy/", ""},           {"xzy/g.txt", "not matched by x_y"}};
    EXPECT_EQ(localTree(), second);
    EXPECT_EQ(fake().remoteTree("0"), second);
    EXPECT_EQ(fileRows(), expectedRows(second));
    EXPECT_EQ(sql("select count(*) from syncdir_trans where state<>10;"), "0\n");
    // The untouched folders ldir and x_y go as one row each, with no rows for their files. The
    // folder keep has a new remote file, so only its known file k.txt is deleted and the folder
    // stays.
    EXPECT_EQ(sql(QString("select %1, type from syncdir_trans where action=2 and mid>%2 order by 1;")
                      .arg(rel("fileName"))
                      .arg(midBefore)),
              "del.txt|0\nkeep/k.txt|0\nldir|1\nx_y|1\n");
    // Columns are path, taskType and action. The edited chg.txt and the remotely changed rem.txt
    // go up with action 3; rdir/b.txt, deleted on the service, goes up with action 1 like a new
    // file.
    EXPECT_EQ(sql(QString("select %1, taskType, action from syncdir_trans where type=0 and action<>2 and mid>%2 "
                          "order by 1;")
                      .arg(rel("fileName"))
                      .arg(midBefore)),
              "chg.txt|0|3\nkeep/new.txt|1|1\nn.txt|0|1\nrdir/b.txt|0|1\nrem.txt|0|3\nrn.txt|1|1\n");

    // Nothing changed: nothing is queued and nothing moves.
    const std::string rowsBefore = sql("select count(*) from syncdir_trans;");
    // Listing calls are left out of these counts, because a pass with nothing to do still has to
    // read the listings.
    const size_t uploads = callCount("/fileupload/service/initMultiUpload");
    const size_t downloads = callCount("/family/file/getFileDownloadUrl");
    const size_t recycled = callCount("/family/recycle/deleteToRecycle");
    const size_t created = callCount("/family/file/createFolderPC");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(sql("select count(*) from syncdir_trans;"), rowsBefore);
    EXPECT_EQ(callCount("/fileupload/service/initMultiUpload"), uploads);
    EXPECT_EQ(callCount("/family/file/getFileDownloadUrl"), downloads);
    EXPECT_EQ(callCount("/family/recycle/deleteToRecycle"), recycled);
    EXPECT_EQ(callCount("/family/file/createFolderPC"), created);
    EXPECT_EQ(localTree(), second);
    EXPECT_EQ(fake().remoteTree("0"), second);
}

// Folders created on one side, the folder-creation body and the recycle body.
TEST_F(SyncSysTest, FoldersAreCreatedWhereMissing)
{
    write("top/inner/i.txt", "deep");
    fake().addRemoteFolder("0", "RT", "rtop");
    fake().addRemoteFolder("RT", "RI", "rinner");
    fake().addRemoteFile("RI", "RF", "r.txt", "remote deep");
    ASSERT_EQ(run(), 0);

    QStringList made;
    for (const auto &c : fake().calls("/family/file/createFolderPC")) {
        // The parent is the root's id even for the nested folder; its place is given by
        // relativePath alone.
        EXPECT_EQ(c.body.value("parentFolderId", ""), "0");
        EXPECT_EQ(c.body.value("source", ""), "1");
        made << QString::fromStdString(c.body.value("relativePath", "") + "|" + c.body.value("folderName", ""));
    }
    // The order is part of the check: a parent has to exist before its child is created. The path
    // "/top" gives an empty relativePath and the name "top"; "/top/inner" gives "/top" and
    // "inner".
    EXPECT_EQ(made, (QStringList{"|top", "/top|inner"}));
    const Tree both{{"top/", ""},           {"top/inner/", ""},          {"top/inner/i.txt", "deep"},
                    {"rtop/", ""},          {"rtop/rinner/", ""},        {"rtop/rinner/r.txt", "remote deep"}};
    EXPECT_EQ(localTree(), both);
    EXPECT_EQ(fake().remoteTree("0"), both);

    ASSERT_TRUE(QDir(root() + "/rtop").removeRecursively());
    ASSERT_EQ(run(), 0);
    const auto recycle = fake().calls("/family/recycle/deleteToRecycle");
    // One request for the topmost deleted folder covers everything below it.
    ASSERT_EQ(recycle.size(), 1u);
    // QJsonObject writes its keys in alphabetical order, which makes an exact text comparison
    // possible.
    EXPECT_EQ(recycle[0].body.dump(), R"({"source":1,"taskInfos":{"fileId":"RT","fileType":0,"isFolder":1},"type":3})");
    EXPECT_EQ(fake().remoteTree("0").count("rtop/"), 0u);
    // The pattern also catches the rows of rinner and r.txt, so a row left over from below the
    // deleted folder would be counted.
    EXPECT_EQ(sql("select count(*) from syncdir_file where fileName like '%rtop%';"), "0\n");
}

// What comes from the service or through a link stays inside the root.
TEST_F(SyncSysTest, RemoteNamesAndLinksStayInsideTheRoot)
{
    const QString outside = data.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(outside));
    QFile secret(outside + "/secret.txt");
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("not to be sent");
    secret.close();
    write("in.txt", "inside");
    // Three kinds of link: to a file inside the root, to a file outside it and to a folder outside
    // it. Only the first may be uploaded.
    ASSERT_TRUE(QFile::link(root() + "/in.txt", root() + "/inlink"));
    ASSERT_TRUE(QFile::link(outside + "/secret.txt", root() + "/outlink"));
    ASSERT_TRUE(QFile::link(outside, root() + "/dirlink"));
    // A remote folder with the name of the folder link would write through it.
    fake().addRemoteFolder("0", "DL", "dirlink");
    fake().addRemoteFile("DL", "DLF", "planted.txt", "planted");
    // Each of these names is either a relative step or holds a separator or drive character, so
    // none is one plain path component.
    for (const char *bad : {"..", ".", "a\\b", "c:d"})
        fake().addRemoteFile("0", std::string("bad") + bad, bad, "evil");
    // Skipping this folder must skip its content too, or escape.txt would land beside the root.
    fake().addRemoteFolder("0", "UP", "..");
    fake().addRemoteFile("UP", "UPF", "escape.txt", "evil");

    ASSERT_EQ(run(), 0);
    EXPECT_FALSE(QFileInfo::exists(outside + "/planted.txt"));
    EXPECT_FALSE(QFileInfo::exists(data.path() + "/escape.txt"));
    EXPECT_EQ(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"secret.txt"});
    // The helper reads through links, so outlink shows the outside text here although that text is
    // never uploaded.
    EXPECT_EQ(localTree(), (Tree{{"in.txt", "inside"}, {"inlink", "inside"}, {"outlink", "not to be sent"}, {"dirlink/", ""}}));
    // Only what lies inside the root goes up; the folder link is not entered.
    std::set<std::string> sent;
    for (const auto &[id, u] : fake().uploads())
        sent.insert(u.fileName);
    EXPECT_EQ(sent, (std::set<std::string>{"in.txt", "inlink"}));
    // A row for planted.txt may exist, but it must not have reached state 10.
    EXPECT_EQ(sql("select count(*) from syncdir_trans where fileName like '%planted%' and state=10;"), "0\n");
}

// A download that does not match the listing is neither kept nor recorded.
TEST_F(SyncSysTest, DownloadThatFailsItsCheckIsDropped)
{
    // The content can be fetched by its id, while the listing comes from the prepared reply. The
    // listed size of 7 is right for "content", so it is the md5 that makes the check fail.
    fake().addFile("BAD", "content");
    fake().replyNext("/family/file/listFiles",
                     {{"code", 200},
                      {"data",
                       {{"fileListAO",
                         {{"count", 1},
                          {"folderList", nlohmann::ordered_json::array()},
                          {"fileList",
                           {{{"id", "BAD"}, {"name", "bad.txt"}, {"size", "7"}, {"md5", "00000000000000000000000000000000"}}}}}}}}});
    // A failed download is marked on its row and the pass goes on, so the run as a whole still
    // succeeds.
    ASSERT_EQ(run(), 0);
    EXPECT_FALSE(QFileInfo::exists(root() + "/bad.txt"));
    EXPECT_EQ(sql("select " + rel("fileName") + ", taskType, state from syncdir_trans;"), "bad.txt|1|2\n");
    EXPECT_EQ(sql("select count(*) from syncdir_file;"), "0\n");
}

// Pages are read while 100 times the pages read stays below the count.
TEST_F(SyncSysTest, ListingReadsEveryPageOfTheCount)
{
    // With a count of 250 and pages of 100, reading goes on after pages 1 and 2 (100 and 200 are
    // below 250) and ends after page 3 (300 is not).
    const nlohmann::ordered_json empty{
        {"code", 200},
        {"data",
         {{"fileListAO",
           {{"count", 250}, {"folderList", nlohmann::ordered_json::array()}, {"fileList", nlohmann::ordered_json::array()}}}}}};
    // One prepared reply for each expected page. A later request gets the fake's own listing of
    // the empty root, which needs one page.
    for (int i = 0; i < 3; ++i)
        fake().replyNext("/family/file/listFiles", empty);
    ASSERT_EQ(run(), 0);
    std::vector<std::string> pages;
    for (const auto &c : fake().calls("/family/file/listFiles"))
        pages.push_back(c.body.value("folderId", "") + ":" + std::to_string(c.body.value("pageNum", 0)) + ":" +
                        std::to_string(c.body.value("pageSize", 0)) + ":" + c.body.value("source", ""));
    // Three pages of the walk with decisions, then one of the rescan.
    EXPECT_EQ(pages, (std::vector<std::string>{"0:1:100:1", "0:2:100:1", "0:3:100:1", "0:1:100:1"}));
}

// A transfer whose equal row is still pending is not queued twice.
TEST_F(SyncSysTest, PendingEqualRowsAreReused)
{
    // No pass runs here, so the test has to open the database and create the tables that a full
    // run would otherwise find ready.
    TestSync engine(&db);
    ASSERT_EQ(db.openDb(100, "mainSync"), 0);
    ASSERT_EQ(db.createSyncTables(), 0);
    // The file name is the same for every row, so a mismatch can only come from the fields passed
    // in.
    auto row = [](int taskType, int type, int action, const QString &fileId, const QString &parentId) {
        TransTaskInfo t;
        t.fileName = "/r/f.txt";
        t.taskType = taskType;
        t.type = type;
        t.action = action;
        t.fileId = fileId;
        t.parentId = parentId;
        return t;
    };
    // The row queued second, and whether it should get the mid of the first.
    struct Case
    {
        TransTaskInfo second;
        bool reused;
    };
    const TransTaskInfo up = row(0, 0, 1, "", "P");
    const TransTaskInfo down = row(1, 0, 1, "F", "P");
    const TransTaskInfo del = row(0, 0, 2, "F", "P");
    const QList<QPair<TransTaskInfo, Case>> cases{
        {up, {row(0, 0, 3, "", "P"), true}},   // new then changed: one upload
        {up, {row(0, 0, 1, "", "Q"), false}},  // another folder
        {down, {row(1, 0, 1, "F", "X"), true}}, // downloads match by file id
        {down, {row(1, 0, 1, "G", "P"), false}},
        {del, {row(0, 0, 2, "G", "Q"), true}}, // other rows by their action
        {del, {row(0, 0, 1, "F", "P"), false}},
    };
    for (const auto &[firstRow, c] : cases) {
        // Without this, pending rows of an earlier case could match and hide a wrong result.
        ASSERT_GE(db.execSql("delete from syncdir_trans"), 0);
        TransTaskInfo a = firstRow;
        TransTaskInfo b = c.second;
        ASSERT_EQ(engine.addSyncTrans(a), 0);
        ASSERT_EQ(engine.addSyncTrans(b), 0);
        // addSyncTrans reports reuse only through the mid it writes into the row, so equal mids
        // mean that one stored row serves both.
        EXPECT_EQ(a.mid == b.mid, c.reused) << b.taskType << "," << b.action << "," << b.fileId.toStdString();
        // A finished row is no longer pending.
        ASSERT_EQ(engine.setTransState(a, 10), 0);
        TransTaskInfo again = firstRow;
        ASSERT_EQ(engine.addSyncTrans(again), 0);
        EXPECT_NE(again.mid, a.mid);
    }
    db.closeDb();
}

} // namespace
