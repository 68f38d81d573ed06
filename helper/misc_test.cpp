/*
 * Checks the CMisc helpers for sizes, paths, links and renames, and setIniValue(), on real files.
 * Tests that touch the disk create a TempDataDir first and work below its path. setIniValue()
 * takes no path, so that object must exist before the call for app.ini to land in its log folder.
 */
#include "globals.h"
#include "helper_test_util.h"
#include "misc.h"
#include "settings_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

TEST(Misc, SizeToText)
{
    const struct
    {
        qint64 bytes;
        const char *text;
    } cases[] = {
        {0, "0 KB"},          {1, "0.01 KB"},          {1023, "1.00 KB"},       {1536, "1.50 KB"},
        {1048575, "1024.00 KB"}, {1048576, "1.00 MB"}, {1073741823, "1024.00 MB"}, {1073741824, "1.00 GB"},
    };
    // The unit is chosen from the raw byte count before rounding: 1048575 is below 1048576, so it
    // stays in KB and rounds up to 1024.00. One byte is about 0.00098 KB, which would print as
    // 0.00 and is raised to 0.01.
    for (const auto &c : cases)
        EXPECT_EQ(CMisc::sizeToText(c.bytes).toStdString(), c.text) << c.bytes;
}

TEST(Misc, RealPathRestoresCaseOfEachComponent)
{
    TempDataDir data;
    ASSERT_TRUE(QDir(data.path()).mkpath("Program Files/Sub Dir"));
    QString out;
    EXPECT_EQ(CMisc::getRealPath(data.path() + "/program files/SUB DIR", out), 0);
    EXPECT_EQ(out, data.path() + "/Program Files/Sub Dir");
    EXPECT_EQ(CMisc::getRealPath(data.path() + "/program files/missing", out), -1);
    // A component with a colon is looked up among the drives; x: matches none, so the walk ends
    // there.
    EXPECT_EQ(CMisc::getRealPath("x:/program files", out), -1);
}

TEST(Misc, LinksAreMeasuredThroughAndFolderLinksRecognised)
{
    TempDataDir data;
    QFile f(data.path() + "/real.bin");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1234, 'x'));
    f.close();
    ASSERT_TRUE(QFile::link(data.path() + "/real.bin", data.path() + "/link.bin"));
    ASSERT_TRUE(QDir(data.path()).mkdir("dir"));
    ASSERT_TRUE(QFile::link(data.path() + "/dir", data.path() + "/dirlink"));

    // The link is opened to measure it, so the result is the size of the target.
    EXPECT_EQ(CMisc::getFileSize(data.path() + "/link.bin"), 1234);
    EXPECT_TRUE(CMisc::isDirLink(data.path() + "/dirlink"));
    EXPECT_FALSE(CMisc::isDirLink(data.path() + "/dir"));
    EXPECT_FALSE(CMisc::isDirLink(data.path() + "/link.bin"));
}

TEST(Misc, ReplaceFileOverwritesTarget)
{
    TempDataDir data;
    for (const char *name : {"a", "b"}) {
        QFile f(data.path() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(name);
    }
    EXPECT_TRUE(CMisc::replaceFile(data.path() + "/a", data.path() + "/b"));
    EXPECT_EQ(readText(data.path() + "/b"), "a");
    EXPECT_FALSE(QFile::exists(data.path() + "/a"));

    // Without a source the target stays; a folder is never replaced.
    EXPECT_FALSE(CMisc::replaceFile(data.path() + "/a", data.path() + "/b"));
    EXPECT_EQ(readText(data.path() + "/b"), "a");
    ASSERT_TRUE(QDir(data.path()).mkdir("d"));
    // rename() refuses to put a file over a folder, so both sides stay as they were.
    EXPECT_FALSE(CMisc::replaceFile(data.path() + "/b", data.path() + "/d"));
    EXPECT_TRUE(QFileInfo(data.path() + "/d").isDir());
    EXPECT_EQ(readText(data.path() + "/b"), "a");
}

TEST(Misc, IniValuesArePrivateAndReadable)
{
    TempDataDir data;
    setIniValue("Share/port", "13125");
    // The second write must keep the key written by the first.
    setIniValue("Share/state", "1");
    const QString path = data.logDir() + "/app.ini";
    EXPECT_EQ(fileMode(path), 0600);
    QSettings s(path, QSettings::IniFormat);
    EXPECT_EQ(s.value("Share/port").toString(), "13125");
    EXPECT_EQ(s.value("Share/state").toString(), "1");
}
