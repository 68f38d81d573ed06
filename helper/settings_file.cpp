#include "settings_file.h"

#include "misc.h"

#include <QSettings>

QString iniFilePath()
{
    // Same folder as the logs, so an empty data folder falls back to the
    // program's folder instead of the file-system root.
    return CMisc::logDir() + "/app.ini";
}

void setIniValue(const QString &key, const QString &value)
{
    const QString path = iniFilePath();
    CMisc::ensurePrivateFile(path);
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}
