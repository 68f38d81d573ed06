#pragma once

#include "trans_task_info.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class CommTask;

// Static helpers shared by the helper's classes; never instantiated.
class CMisc : public QObject
{
    Q_OBJECT
public:
    using ActionMsgHandler = std::function<void(const TransTaskInfo &task, int action, const QByteArray &msg,
                                                const QByteArray &msg2, CommTask *logger)>;

    static qint64 getFileSize(const QString &path);
    static bool isDirLink(const QString &path);
    static QString sizeToText(qint64 bytes);
    static int getRealPath(const QString &path, QString &out);
    static bool replaceFile(const QString &from, const QString &to);
    // Moves `from` to `to` only while nothing stands at `to`, in one step:
    // 1 moved, 0 the name is taken (nothing moved), -1 another failure.
    static int moveNoReplace(const QString &from, const QString &to);

    // The data folder, or the program's folder when it is empty, followed by
    // "/log": where the logs, the settings file and the database live.
    static QString dataDir();
    static QString logDir();
    // Creates the file with mode 0600 when missing and narrows an existing
    // one: the files of the helper hold local paths and session data.
    static bool ensurePrivateFile(const QString &path);

    // Queues a UI message about a task. The message queue registers itself as
    // the handler; without one the message is dropped.
    // Logs it, then hands it to the handler, which filters and queues it.
    static void emitActionMsg(const TransTaskInfo &task, int action, const QByteArray &msg,
                              const QByteArray &msg2, CommTask *logger);
    // Queues an error of a task (code below 101); errors are never filtered.
    static void emitErrMsg(const TransTaskInfo &task, int code, const QByteArray &msg, const QByteArray &msg2);
    // Log line only, for the sync-directory engine.
    static void emitSync(const TransTaskInfo &task, int action, const QByteArray &msg, const QByteArray &msg2);
    static void setActionMsgHandler(ActionMsgHandler handler);

    // A JSON string literal (quotes included) for a text.
    static QByteArray jsonQuote(const QString &text);
    // The text with the values of secret members (tokens, keys, passwords,
    // signatures) and the query part of every URL replaced by "***", for logs.
    static QString maskSecrets(const QString &text);

private:
    CMisc() = delete;
};
