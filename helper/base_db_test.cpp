/*
 * Checks the SQLite files that CBaseDb creates by reading them back with the sqlite command-line
 * tool, so the schema is judged from outside the class. Each test gets a fresh fixture, lets
 * CBaseDb open and build its tables, closes it, and then compares columns, indexes, rows or log
 * lines with literal text. The tests cover a new task table, the upgrade of an older one, the sync
 * tables, and reopening under another database name. Column order is part of what is compared, so
 * moving a column fails a test even if its name and type stay the same.
 */
#include "base_db.h"
#include "globals.h"
#include "helper_test_util.h"
#include "log_funcs.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace {
// Expected schemas go through the same upper-casing as the tool's output, so "varchar" and
// "VARCHAR" compare equal.
std::string upper(const char *text)
{
    return QString(text).toUpper().toStdString();
}

// Supplies the temporary data folder and the path where the database should appear. The path is
// spelled out here instead of being taken from CBaseDb, so a change in how openDb names its file
// makes the tests fail.
class BaseDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The name has to be set before a test calls openDb: "42.db" here leads to the file
        // "2_42.db" in the log folder.
        g_dbName.set("42.db");
        // The upgrade test counts lines in trans.log, so the log must be open before any database
        // work starts.
        openTransLog();
        file = data.logDir() + "/2_42.db";
    }
    TempDataDir data;
    QString file;
};
} // namespace

TEST_F(BaseDbTest, TaskTableMatchesTheFormatAsSqliteSeesIt)
{
    CBaseDb db;
    ASSERT_EQ(db.openDb(0, "main"), 0);
    ASSERT_EQ(db.createTransTable(), 0);
    db.closeDb();

    // Octal 0600: the owner may read and write, group and others get nothing.
    EXPECT_EQ(fileMode(file), 0600);
    // Newer sqlite3 prints standard type names in capitals; compare without case.
    EXPECT_EQ(sqliteCli(file, "PRAGMA table_info(trans_task);").toUpper().toStdString(),
              QString(
              "0|mid|INTEGER|0||1\n"
              "1|parMid|INTEGER|0||0\n"
              "2|fileName|varchar|0||0\n"
              "3|rootMid|INTEGER|0||0\n"
              "4|fileSize|int|0||0\n"
              "5|fileId|varchar|0||0\n"
              "6|parentId|varchar(100)|0||0\n"
              "7|sourceId|int|0||0\n"
              "8|cloudId|varchar|0||0\n"
              "9|albumId|varchar|0||0\n"
              "10|taskType|int|0||0\n"
              "11|type|int|0||0\n"
              "12|opertype|int|0||0\n"
              "13|stage|int|0|0|0\n"
              "14|state|int|0|0|0\n"
              "15|ifStop|int|0|0|0\n"
              "16|progress|int|0||0\n"
              "17|insertDate|varchar(50)|0||0\n"
              "18|stateDate|varchar(50)|0||0\n"
              "19|md5|varchar|0||0\n"
              "20|comId|varchar|0||0\n"
              "21|oldFileId|varchar|0||0\n")
                  .toUpper()
                  .toStdString());
    EXPECT_EQ(sqliteCli(file, "select name, tbl_name from sqlite_master where type='index' and tbl_name='trans_task';")
                  .toStdString(),
              "trans_task_idx1|trans_task\n");
    // Beside it, the versions that downloads' temporary files hold bytes of.
    EXPECT_EQ(sqliteCli(file, "PRAGMA table_info(down_part);").toUpper().toStdString(),
              QString("0|tempPath|varchar|0||1\n1|version|varchar|0||0\n").toUpper().toStdString());
    // The index covers the state column alone; a second column would add a line to this output.
    EXPECT_EQ(sqliteCli(file, "select name from pragma_index_info('trans_task_idx1');").toStdString(), "state\n");
    // AUTOINCREMENT keeps its sequence table.
    EXPECT_EQ(sqliteCli(file, "select count(*) from sqlite_master where name='sqlite_sequence';").toStdString(), "1\n");
}

// Builds a table with 21 columns, cid 0 to 20, before CBaseDb sees the file. The first
// createTransTable must append oldFileId as cid 21, and the second must find it there and change
// nothing.
TEST_F(BaseDbTest, OlderFileGainsOldFileIdOnceAndKeepsItsIndex)
{
    sqliteCli(file,
              "create table trans_task (mid INTEGER PRIMARY KEY AUTOINCREMENT, parMid INTEGER, fileName varchar, "
              "rootMid INTEGER, fileSize int, fileId varchar, parentId varchar(100), sourceId int, cloudId varchar, "
              "albumId varchar, taskType int, type int, opertype int, stage int default 0, state int default 0, "
              "ifStop int default 0, progress int, insertDate varchar(50), stateDate varchar(50), md5 varchar, "
              "comId varchar); create index trans_task_idx1 on trans_task (state);"
              "insert into trans_task (fileName, state) values ('/a', 10);");
    CBaseDb db;
    ASSERT_EQ(db.openDb(0, "main"), 0);
    ASSERT_EQ(db.createTransTable(), 0);
    ASSERT_EQ(db.createTransTable(), 0);
    db.closeDb();

    EXPECT_EQ(sqliteCli(file, "select name from pragma_table_info('trans_task') where cid=21;").toStdString(),
              "oldFileId\n");
    // The tool prints NULL as empty text, so ifnull makes it visible: the old row keeps its values
    // and gets no made-up oldFileId.
    EXPECT_EQ(sqliteCli(file, "select fileName, state, ifnull(oldFileId,'null') from trans_task;").toStdString(),
              "/a|10|null\n");
    const QString log = readText(data.logDir() + "/trans.log");
    // Two calls leave one "ok" line and one "exists" line, which proves that the column was added
    // only by the first.
    EXPECT_EQ(log.count("add col oldFileId ok"), 1);
    EXPECT_EQ(log.count("col oldFileId exists"), 1);
    EXPECT_EQ(log.count("sql:create index"), 0);
}

// The tables are created twice on purpose: the second call must also return 0 and leave the
// columns as they were.
TEST_F(BaseDbTest, SyncTablesHaveTheirColumnsInOrder)
{
    CBaseDb db;
    ASSERT_EQ(db.openDb(0, "main"), 0);
    ASSERT_EQ(db.createSyncTables(), 0);
    ASSERT_EQ(db.createSyncTables(), 0);
    db.closeDb();
    // Folds a table's schema into one line of name:type pairs, such as
    // "clientId:varchar,insertDate:varchar(30)", then upper-cased. Defaults and key flags are not
    // part of this comparison.
    auto cols = [&](const char *table) {
        return sqliteCli(file, QString("select group_concat(name || ':' || type, ',') from pragma_table_info('%1');")
                                   .arg(table))
            .trimmed()
            .toUpper()
            .toStdString();
    };
    EXPECT_EQ(cols("syncdir_client"), upper("clientId:varchar,insertDate:varchar(30),loadAllDate:varchar(30)"));
    EXPECT_EQ(cols("syncdir_local"),
              upper("serialId:INTEGER,action:int,fileName:varchar,fileNameNew:varchar,insertDate:BIGINT,state:int,"
              "stateDate:varchar(30),skipBy:INTEGER,skipReason:int,stateDir:int,stateDirDate:varchar(30)"));
    EXPECT_EQ(cols("syncdir_file"), upper("fileName:varchar,type:int,fileSize:int,createDate:varchar(30),"
                                    "modifyDate:varchar(30),md5:varchar,insertDate:varchar(30)"));
    EXPECT_EQ(cols("syncdir_trans"),
              upper("mid:INTEGER,fileName:varchar,fileSize:int,fileId:varchar,parentId:varchar(100),sourceId:int,"
              "cloudId:varchar,taskType:int,type:int,opertype:int,state:int,ifStop:int,progress:int,"
              "insertDate:varchar(50),stateDate:varchar(50),md5:varchar,createDate:varchar(30),"
              "modifyDate:varchar(30),action:int,fileNameNew:varchar,msgId:INTEGER,clientId:varchar,msgType:int,"
              "servCreateDate:varchar(30)"));
}

TEST_F(BaseDbTest, ReopenFollowsTheCurrentUserAndMissingFolderFails)
{
    CBaseDb db;
    ASSERT_EQ(db.openDb(0, "main"), 0);
    ASSERT_EQ(db.createTransTable(), 0);
    g_dbName.set("7.db");
    // Opened again without closeDb in between: the same object has to move to the file of the new
    // name.
    ASSERT_EQ(db.openDb(0, "main"), 0);
    ASSERT_EQ(db.createTransTable(), 0);
    EXPECT_TRUE(QFileInfo::exists(data.logDir() + "/2_7.db"));
    EXPECT_EQ(db.filePath(), data.logDir() + "/2_7.db");
    db.closeDb();

    // The folder does not exist, and openDb must report that with -1 instead of creating it.
    g_dataDir.set(data.path() + "/nowhere");
    CBaseDb other;
    EXPECT_EQ(other.openDb(0, "main"), -1);
}
