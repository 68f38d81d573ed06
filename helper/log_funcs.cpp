/*
 * Sends text to one of two global log files or to the console.
 */
#include "log_funcs.h"

#include "globals.h"
#include "multi_log.h"

#include <QDateTime>
#include <QDebug>

#include <atomic>

void writeLog(int index, const QString &text)
{
    if (index == 0)
        g_transLog.write(text);
    else
        g_syncLog.write(text);
}

void writeTransLog(const QString &text)
{
    writeLog(0, text);
}

void debugLog(const QString &text)
{
    qDebug().noquote() << QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss.zzz") << text;
}

int openTransLog()
{
    // exchange() lets one caller through even when threads race; the flag is set before init(), so
    // a failed open is not repeated.
    static std::atomic<bool> opened{false};
    if (opened.exchange(true))
        return -1;
    return g_transLog.init("trans");
}
