#pragma once

#include <QString>

// What one transfer of the object storage needs: the URL, where a download
// resumes, or which part an upload sends with its presigned headers.
struct TransPartInfo
{
    QString url;
    qint64 startOffset = 0;  // downloads: the size of the temporary file
    qint64 partSize = 0;     // uploads: bytes read for the part
    qint64 partOffset = 0;   // uploads: bytes of the file before this part
    qint64 counted = 0;      // bytes of the file that earlier attempts counted as done
    qint32 partNumber = 0;   // uploads: 1-based
    QString authorization;
    QString date;
    QString contentMd5;
};
