/*
 * Drives CMultiLog on real files in a temporary data folder and checks line format, file mode,
 * rotation and a missing folder. The folder is set up before init(), which builds the log path
 * from it. write() flushes, so sizes can be read while the log is open.
 */
#include "globals.h"
#include "helper_test_util.h"
#include "log_funcs.h"
#include "multi_log.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {
// Must equal m_maxSize in CMultiLog, which is private and cannot be read from here.
const qint64 kLimit = 20971520;
// "yyyy-MM-dd hh:mm:ss.zzz> " and "\r\n" around the text.
const int kFrame = 25 + 2;
} // namespace

TEST(MultiLog, WritesTimestampedCrLfLinesIntoPrivateFile)
{
    TempDataDir data;
    CMultiLog log;
    ASSERT_EQ(log.init("trans"), 0);
    log.write("first %1 line");
    log.write(QString::fromUtf8("zweite Zeile"));
    log.close();

    const QString path = data.logDir() + "/trans.log";
    const QString text = readText(path);
    const QRegularExpression re(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}> first %1 line\r\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}> zweite Zeile\r\n$");
    EXPECT_TRUE(re.match(text).hasMatch()) << text.toStdString();
    EXPECT_EQ(fileMode(path), 0600);
}

TEST(MultiLog, RotatesOnlyAboveTheLimitAndKeepsOnePredecessor)
{
    TempDataDir data;
    CMultiLog log;
    ASSERT_EQ(log.init("trans"), 0);
    const QString path = data.logDir() + "/trans.log";
    const QString rotated = data.logDir() + "/trans_1.log";

    // Text plus frame gives exactly 20971520 bytes, and write() rotates only when the size is
    // greater.
    log.write(QString(kLimit - kFrame, 'a'));
    EXPECT_EQ(QFileInfo(path).size(), kLimit);
    EXPECT_FALSE(QFileInfo::exists(rotated));

    // The size is checked after the write, so this 28-byte entry still lands in the old file,
    // which then becomes trans_1.log.
    log.write("b");
    EXPECT_EQ(QFileInfo(rotated).size(), kLimit + kFrame + 1);
    EXPECT_EQ(QFileInfo(path).size(), 0);

    // This entry is over the limit by itself; rotating it removes the earlier trans_1.log.
    log.write(QString(kLimit, 'c'));
    EXPECT_EQ(QFileInfo(rotated).size(), kLimit + kFrame);
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_EQ(QDir(data.logDir()).entryList(QDir::Files).size(), 2);

    log.write("after");
    EXPECT_TRUE(readText(path).endsWith("> after\r\n"));
}

TEST(MultiLog, MissingLogFolderDropsLines)
{
    TempDataDir data;
    QDir(data.logDir()).removeRecursively();
    CMultiLog log;
    // open() creates the file but not its folder, so init() fails and write() returns on the
    // closed file.
    EXPECT_EQ(log.init("trans"), -1);
    log.write("lost");
    EXPECT_FALSE(QFileInfo::exists(data.logDir() + "/trans.log"));
}

TEST(MultiLog, LineBreaksInTheTextAreEscaped)
{
    TempDataDir data;
    CMultiLog log;
    ASSERT_EQ(log.init("trans"), 0);
    log.write("sock msg:a\r\n2020-01-01 00:00:00.000> forged\nb");
    log.close();
    const QStringList lines = readText(data.logDir() + "/trans.log").split("\r\n");
    // The closing line break leaves an empty second piece; an unescaped break would add a third.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith("> sock msg:a\\r\\n2020-01-01 00:00:00.000> forged\\nb")) << lines[0].toStdString();
}

TEST(MultiLog, TransLogOpensOncePerProcess)
{
    TempDataDir data;
    // The first call may have been made by an earlier test of this process.
    openTransLog();
    EXPECT_EQ(openTransLog(), -1);
    writeTransLog("one");
    EXPECT_TRUE(readText(data.logDir() + "/trans.log").endsWith("> one\r\n"));
}
