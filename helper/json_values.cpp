/*
 * Converts JSON values that may be numbers or text into one form, and unpacks or prints whole
 * replies.
 */
#include "json_values.h"

#include <QVariant>

QString jsonText(const QJsonValue &v)
{
    // toString() gives an empty string for a number, so 42 is formatted here as "42".
    if (v.isDouble())
        return QString::number(v.toVariant().toLongLong());
    return v.toString();
}

qint64 jsonInt64(const QJsonValue &v)
{
    if (v.isDouble())
        return v.toVariant().toLongLong();
    if (v.isString())
        return v.toString().trimmed().toLongLong();
    return 0;
}

QJsonObject replyData(const QJsonDocument &reply)
{
    return reply.object().value("data").toObject();
}

QString compactJson(const QJsonDocument &reply)
{
    return QString::fromUtf8(reply.toJson(QJsonDocument::Compact));
}
