#pragma once

#include <QString>

// Logging shared by every part of the helper.
// index 0 goes to the "trans" log, any other index to the sync log.
void writeLog(int index, const QString &text);
void writeTransLog(const QString &text);
// Console only: local time and the text.
void debugLog(const QString &text);
// Opens the "trans" log once per process; a second call returns -1.
int openTransLog();
