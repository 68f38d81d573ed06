#include "helper_test_util.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>


TEST(Startup, PublishesPortAndStateAndLogsInLineForm)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("log");
    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start(TARVOHELPER_BIN, {QString::fromLatin1(dir.path().toUtf8().toBase64())});
    ASSERT_TRUE(proc.waitForStarted(10000));
    const QString ini = dir.path() + "/log/app.ini";
    const bool ready = waitForHelperReady(ini, proc);
    const int port = iniValue(ini, "Share", "port").toInt();
    const QString log = readText(dir.path() + "/log/trans.log");
    stopHelper(proc);
    ASSERT_TRUE(ready);

    EXPECT_GE(port, 13123);
    EXPECT_LE(port, 13322);
    EXPECT_EQ(fileMode(ini), 0600);
    EXPECT_EQ(fileMode(dir.path() + "/log/trans.log"), 0600);
    const QRegularExpression first("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}> log path:" +
                                   QRegularExpression::escape(dir.path()) + "\r\n");
    EXPECT_TRUE(first.match(log).hasMatch()) << log.toStdString();
    EXPECT_TRUE(log.contains(QString("> port ok:%1\r\n").arg(port)));
}

TEST(Startup, EmptyDataFolderUsesTheProgramFolder)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("log");
    const QString bin = dir.path() + "/tarvohelper";
    ASSERT_TRUE(QFile::copy(TARVOHELPER_BIN, bin));
    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start(bin, {QString()});
    ASSERT_TRUE(proc.waitForStarted(10000));
    const bool ready = waitForHelperReady(dir.path() + "/log/app.ini", proc);
    const QString log = readText(dir.path() + "/log/trans.log");
    stopHelper(proc);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(log.contains("> log path:\r\n"));
}

TEST(Startup, NoArgumentEndsAtOnce)
{
    QProcess proc;
    proc.start(TARVOHELPER_BIN, QStringList());
    ASSERT_TRUE(proc.waitForFinished(30000));
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc.exitCode(), 255);
}

TEST(Startup, CreatesItsLogFolderInAFreshDataFolder)
{
    QTemporaryDir dir;
    const QString data = dir.path() + "/fresh";
    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start(TARVOHELPER_BIN, {QString::fromLatin1(data.toUtf8().toBase64())});
    ASSERT_TRUE(proc.waitForStarted(10000));
    const bool ready = waitForHelperReady(data + "/log/app.ini", proc);
    const QString log = readText(data + "/log/trans.log");
    stopHelper(proc);
    ASSERT_TRUE(ready);
    EXPECT_EQ(fileMode(data + "/log"), 0700);
    EXPECT_TRUE(log.contains("> log path:" + data + "\r\n"));
}
