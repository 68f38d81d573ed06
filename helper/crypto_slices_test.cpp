/*
 * Compares the AES helper with the openssl program and checks the file-slicing functions against
 * worked sizes and digests. The cipher tests run both directions and the refusal of bad lengths.
 * The slice tests go from pure arithmetic to a real file of two parts, whose digests are
 * recomputed here with QCryptographicHash.
 */
#include "aes_ecb.h"
#include "slices.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
// What `openssl enc` makes of the text under the key, Base64 on one line.
QByteArray opensslEnc(const QByteArray &key, const QByteArray &plain, bool decrypt = false)
{
    QProcess p;
    QStringList args{"enc", "-aes-128-ecb", "-K", QString::fromLatin1(key.toHex()), "-base64", "-A"};
    if (decrypt)
        args << "-d";
    p.start("openssl", args);
    p.write(plain);
    // openssl reads until its input ends, so without closing the channel it would wait until the
    // timeout.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().trimmed();
}
} // namespace

TEST(AesEcb, MatchesOpensslBothWays)
{
    const QByteArray key = "0123456789abcdef";
    for (const QByteArray &plain : {QByteArray(), QByteArray("{\"a\":1}"), QByteArray(16, 'x'),
                                    QByteArray("{\n    \"cloudId\": \"云\"\n}")}) {
        QByteArray ours;
        ASSERT_TRUE(CAesEcb::encryptBase64(key, plain, ours));
        EXPECT_EQ(ours, opensslEnc(key, plain)) << plain.toStdString();
        // The reader keeps the padding; openssl's text is a prefix of it.
        QByteArray back;
        ASSERT_TRUE(CAesEcb::decryptRaw(key, QByteArray::fromBase64(opensslEnc(key, plain)), back));
        EXPECT_TRUE(back.startsWith(plain));
        EXPECT_EQ(back.size() % 16, 0);
        // Padding always adds 1 to 16 bytes: 0 or 7 bytes of text give 16, and a full block of 16
        // gives 32.
        EXPECT_EQ(back.size(), (plain.size() / 16 + 1) * 16);
    }
}

TEST(AesEcb, RefusesKeysOtherThan16Bytes)
{
    QByteArray out;
    for (const QByteArray &key : {QByteArray(), QByteArray(15, 'k'), QByteArray(17, 'k'), QByteArray(32, 'k')}) {
        EXPECT_FALSE(CAesEcb::encryptBase64(key, "x", out)) << key.size();
        EXPECT_FALSE(CAesEcb::decryptRaw(key, QByteArray(16, 0), out)) << key.size();
    }
    // The key is valid here; the 15 bytes of data are refused because they are not whole blocks.
    EXPECT_FALSE(CAesEcb::decryptRaw("0123456789abcdef", QByteArray(15, 0), out));
}

// The part size grows when a file would reach 1000 parts of 10485760 or 20971520 bytes, or 2000 of
// 52428800. So 10485759999 bytes still make 1000 small parts, while one byte more makes 500 parts
// of double size. An empty file counts as one part of 0 bytes.
TEST(Slices, PartSizesAndCounts)
{
    struct Case
    {
        qint64 size, part, count, last;
    };
    const Case cases[] = {
        {0, 10485760, 1, 0},
        {1, 10485760, 1, 1},
        {10485760, 10485760, 1, 10485760},
        {10485761, 10485760, 2, 1},
        {10485759999LL, 10485760, 1000, 10485759999LL - 999LL * 10485760},
        {10485760000LL, 20971520, 500, 20971520},
        {20971520000LL, 52428800, 400, 52428800},
        {104857600000LL, 62914560, 1667, 104857600000LL - 1666LL * 62914560},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(getSliceSize(c.size), c.part) << c.size;
        EXPECT_EQ(getSliceCount(c.size), c.count) << c.size;
        EXPECT_EQ(getSliceBytes(c.size, c.count - 1), c.last) << c.size;
        // Indexes start at 0, so the index equal to the count is the first one past the end and
        // has 0 bytes.
        EXPECT_EQ(getSliceBytes(c.size, c.count), 0) << c.size;
        EXPECT_LE(c.count, 2000);
    }
}

TEST(Slices, DigestsAndPartInfoOfOneAndTwoPartFiles)
{
    QTemporaryDir dir;
    const auto md5 = [](const QByteArray &d) { return QCryptographicHash::hash(d, QCryptographicHash::Md5); };
    const auto upperHex = [](const QByteArray &d) { return QString::fromLatin1(d.toHex().toUpper()); };

    // Exactly one part: sliceMd5 is the file MD5.
    QByteArray one(10485760, '\0');
    for (int i = 0; i < one.size(); ++i)
        one[i] = static_cast<char>(i * 7);
    const QString fileMd5 = upperHex(md5(one));
    // With a single part the given file MD5 comes back as it is, with no second hash over it.
    EXPECT_EQ(sliceMd5({md5(one)}, fileMd5, one.size()), fileMd5);
    EXPECT_EQ(buildPartInfoText({md5(one)}), "1-" + QString::fromLatin1(md5(one).toBase64()));

    // One byte more: two parts, sliceMd5 over the uppercase hex digests.
    const QByteArray two = one + "Z";
    const QList<QByteArray> parts{md5(one), md5("Z")};
    // The joined text has a newline between the digests but none at the end; a trailing one would
    // change the hash.
    const QString joined = upperHex(md5(one)) + "\n" + upperHex(md5("Z"));
    EXPECT_EQ(sliceMd5(parts, upperHex(md5(two)), two.size()), upperHex(md5(joined.toLatin1())));
    EXPECT_EQ(buildPartInfoText(parts), QString("1-%1,2-%2")
                                            .arg(QString::fromLatin1(md5(one).toBase64()),
                                                 QString::fromLatin1(md5("Z").toBase64())));

    const QString path = dir.path() + "/two.bin";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(two);
    // Closing writes out buffered bytes before readSlice opens the same path.
    f.close();
    EXPECT_EQ(readSlice(0, path), one);
    EXPECT_EQ(readSlice(1, path), QByteArray("Z"));
    // Past the end and a missing file both give an empty result, so callers cannot tell them apart
    // by it.
    EXPECT_TRUE(readSlice(2, path).isEmpty());
    EXPECT_TRUE(readSlice(0, dir.path() + "/missing").isEmpty());
}
