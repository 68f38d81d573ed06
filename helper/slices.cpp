/*
 * The file size alone fixes the part size, and from it come the part count, each part's length and
 * its offset. Indexes run from 0, while the part list text counts from 1. Digests must come in
 * part order, for both texts depend on it.
 */
#include "slices.h"

#include <QCryptographicHash>
#include <QFile>
#include <QStringList>

namespace {
const qint64 kMiB10 = 10485760;
} // namespace

qint64 getSliceSize(qint64 fileSize)
{
    if (fileSize < 10485760000LL)
        return kMiB10;
    if (fileSize < 20971520000LL)
        return 20971520;
    if (fileSize < 104857600000LL)
        return 52428800;
    // Steps of 10 MiB keep the count at 2000 parts or fewer: 104857600000 bytes give (5 + 1) * 10
    // MiB = 60 MiB and so 1667 parts.
    return (fileSize / 20971520000LL + 1) * kMiB10;
}

qint64 getSliceCount(qint64 fileSize)
{
    const qint64 size = getSliceSize(fileSize);
    const qint64 n = fileSize / size + (fileSize % size != 0 ? 1 : 0);
    // An empty file still counts as one part, of 0 bytes, which readSlice returns as an empty
    // array.
    return n < 1 ? 1 : n;
}

qint64 getSliceBytes(qint64 fileSize, qint64 index)
{
    const qint64 size = getSliceSize(fileSize);
    const qint64 count = getSliceCount(fileSize);
    if (index < 0 || index >= count)
        return 0;
    if (index < count - 1)
        return size;
    const qint64 rest = fileSize - (count - 1) * size;
    return rest > 0 ? rest : 0;
}

QByteArray readSlice(qint64 index, const QString &path)
{
    QFile file(path);
    if (index < 0 || !file.open(QIODevice::ReadOnly))
        return QByteArray();
    const qint64 fileSize = file.size();
    const qint64 bytes = getSliceBytes(fileSize, index);
    if (bytes <= 0 || !file.seek(index * getSliceSize(fileSize)))
        return QByteArray();
    return file.read(bytes);
}

QString sliceMd5(const QList<QByteArray> &partMd5s, const QString &fileMd5, qint64 fileSize)
{
    if (fileSize <= kMiB10)
        return fileMd5;
    QStringList hex;
    for (const QByteArray &d : partMd5s)
        hex << QString::fromLatin1(d.toHex().toUpper());
    return QString::fromLatin1(
        QCryptographicHash::hash(hex.join("\n").toLatin1(), QCryptographicHash::Md5).toHex().toUpper());
}

QString buildPartInfoText(const QList<QByteArray> &partMd5s)
{
    QStringList entries;
    for (int i = 0; i < partMd5s.size(); ++i)
        entries << QString("%1-%2").arg(i + 1).arg(QString::fromLatin1(partMd5s.at(i).toBase64()));
    return entries.join(",");
}
