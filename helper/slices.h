#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// How an upload cuts a file into parts. Every place that cuts, hashes or
// counts parts uses these, so the service sees one consistent layout.

// The part size for a file of this size.
qint64 getSliceSize(qint64 fileSize);
// Number of parts: at least 1.
qint64 getSliceCount(qint64 fileSize);
// Size of part index (from 0): the part size, or the remainder for the last.
qint64 getSliceBytes(qint64 fileSize, qint64 index);
// The bytes of part index (from 0) of the file; empty when it cannot be read
// or the index lies beyond the file.
QByteArray readSlice(qint64 index, const QString &path);

// "sliceMd5": the file MD5 for a one-part file (at most one part size of
// 10 MiB), else the MD5 of the parts' uppercase hex digests joined by "\n";
// uppercase hex.
QString sliceMd5(const QList<QByteArray> &partMd5s, const QString &fileMd5, qint64 fileSize);
// "partInfo": "n-<Base64 of part n's raw digest>" joined by ",".
QString buildPartInfoText(const QList<QByteArray> &partMd5s);
