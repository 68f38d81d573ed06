#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Reading the service's replies: its texts and sizes may arrive as numbers
// or as text.
QString jsonText(const QJsonValue &v);
// A 64-bit integer from a number or a numeric text; 0 otherwise.
qint64 jsonInt64(const QJsonValue &v);
QJsonObject replyData(const QJsonDocument &reply);
QString compactJson(const QJsonDocument &reply);
