#pragma once

#include <QString>

// Writes one value of "<data folder>/log/app.ini" and syncs it at once; the
// front end reads the service's port and state from there.
void setIniValue(const QString &key, const QString &value);
QString iniFilePath();
