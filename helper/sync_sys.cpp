// The sync-directory engine: runs, passes and the decisions of a pass.
#include "sync_sys.h"

#include "base_db.h"
#include "log_funcs.h"
#include "misc.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>
#include <QWriteLocker>

namespace {
const char *kDateFormat = "yyyy-MM-dd hh:mm:ss.zzz";
const int kPassWaitMs = 60000;
const int kPauseWaitMs = 2000;
} // namespace

CSyncSys::CSyncSys(CBaseDb *db, QObject *parent)
    : QObject(parent), m_conn(db), m_lock(new QReadWriteLock(QReadWriteLock::Recursive)), m_task(db, nullptr),
      m_pDb(db)
{
    m_conn.setLogIdx(m_logIdx);
    db->setLogIdx(m_logIdx);
    m_service.setLogIndex(m_logIdx);
    m_task.m_logIdx = m_logIdx;
    m_task.m_service.setLogIndex(m_logIdx);
    m_task.m_syncMode = 1;
    m_task.m_pSync = this;
    // The worker's own statements run on the same database, in the same log.
    m_task.m_pConn->setLogIdx(m_logIdx);
}

CSyncSys::~CSyncSys()
{
    delete m_lock;
}

void CSyncSys::log(const QString &text) const
{
    writeLog(m_logIdx, CMisc::maskSecrets(text));
}

void CSyncSys::stop()
{
    m_stop.store(1);
    m_task.m_abort.store(true);
    QMetaObject::invokeMethod(&m_loop, "quit", Qt::QueuedConnection);
}

void CSyncSys::setPaused(bool paused)
{
    m_paused.store(paused);
    if (paused)
        QMetaObject::invokeMethod(&m_loop, "quit", Qt::QueuedConnection);
}

void CSyncSys::setChanged()
{
    QWriteLocker locker(m_lock);
    m_changed = true;
}

void CSyncSys::sendMsg(const TransTaskInfo &row, int code, const QByteArray &text)
{
    m_task.emitSyncMsg(row, code, text, QByteArray());
}

void CSyncSys::runMsg(int code, const QByteArray &text)
{
    TransTaskInfo run;
    run.mid = -2;
    sendMsg(run, code, text);
}

void CSyncSys::waitMs(int ms)
{
    QTimer::singleShot(ms, &m_loop, &QEventLoop::quit);
    m_loop.exec();
}

bool CSyncSys::fileDates(const QString &path, QString &createDate, QString &modifyDate)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isDir())
        return false;
    const QDateTime modified = info.lastModified();
    // Not every file system keeps a birth time; the modification time then
    // stands in, so that the stored dates stay comparable between passes.
    const QDateTime born = info.birthTime().isValid() ? info.birthTime() : modified;
    createDate = born.toString(kDateFormat);
    modifyDate = modified.toString(kDateFormat);
    return true;
}

bool CSyncSys::syncable(const QString &path) const
{
    const QFileInfo info(path);
    if (!info.isSymLink())
        return true;
    if (CMisc::isDirLink(path) || !info.exists())
        return false;
    // A file link is sent only when what it opens lies inside the root.
    const QString target = info.canonicalFilePath();
    const QString root = QFileInfo(m_sLocalRootDir).canonicalFilePath();
    return !root.isEmpty() && target.startsWith(root + "/");
}

int CSyncSys::mainSync()
{
    log("syncdir begin");
    m_service.setCompany(QString());
    m_task.m_service.setCompany(QString());
    if (m_pDb->openDb(100, "mainSync") != 0)
        return -1;
    m_pDb->createSyncTables();
    if (!m_rootArg.isEmpty())
        checkDirPath(m_rootArg);

    QString clientId;
    const int r = m_pDb->queryValue("select clientId from syncdir_client order by clientId", clientId);
    if (r < 0) {
        log("getClientId error");
        runMsg(20, "获取clientId失败");
        m_pDb->closeDb();
        return -1;
    }
    log("clientId:" + clientId);
    if (r == 1)
        m_clientId = clientId;

    syncLoop();
    m_pDb->closeDb();
    log("syncdir end");
    return 0;
}

int CSyncSys::checkDirPath(const QString &dir)
{
    log("sync dir set:" + dir);
    QString folder = dir;
    folder.replace('\\', '/');
    if (folder.endsWith('/') && folder.size() > 1)
        folder.chop(1);
    log("checkDirPath pre:" + folder);
    QString real;
    const int code = CMisc::getRealPath(folder, real);
    log(QString("checkDirPath:%1,%2").arg(code).arg(real));
    if (code == 0 && real.compare(folder, Qt::CaseInsensitive) == 0) {
        m_sLocalRootDir = real;
        return 0;
    }
    if (code == 0)
        log("checkDirPath inner error");
    return -1;
}

int CSyncSys::syncLoop()
{
    QString date;
    if (m_pDb->queryValue("select loadAllDate from syncdir_client where clientId=?", date, {m_clientId}) < 0)
        return -1;
    if (!date.isEmpty())
        debugLog("loadAllDate:" + date);
    m_fullPass = true;
    if (m_stop.load())
        return 0;
    if (m_paused.load()) {
        runMsg(212);
        while (m_paused.load()) {
            if (m_stop.load())
                return 0;
            waitMs(kPauseWaitMs);
        }
        if (m_stop.load())
            return 0;
    }
    runMsg(211);
    m_fullPass = true;
    while (!halted()) {
        {
            QWriteLocker locker(m_lock);
            if (m_changed) {
                m_changed = false;
                m_fullPass = true;
            }
        }
        if (m_fullPass) {
            runMsg(214, "1");
            const int r = procSyncAll();
            runMsg(214, "2");
            if (r != 0) {
                log("procSyncAll error");
                break;
            }
            m_fullPass = false;
            m_pDb->execSql("update syncdir_client set loadAllDate=datetime('now','localtime') where clientId=?",
                           {m_clientId});
        }
        if (!halted())
            waitMs(kPassWaitMs);
    }
    return m_stop.load() ? 0 : -1;
}

int CSyncSys::procSyncAll()
{
    log("begin procSyncAll");
    clearPass();
    int result = 0;

    log("begin scan local dir");
    QDateTime begin = QDateTime::currentDateTime();
    m_dirQueue.clear();
    m_dirQueue.append({m_sLocalRootDir, m_rootFolderId, QString(), 0});
    while (result == 0 && !m_dirQueue.isEmpty()) {
        if (halted() || m_sLocalRootDir.isEmpty()) {
            result = -1;
            break;
        }
        result = loadLocalDir(m_dirQueue.takeFirst());
    }
    log(QString("end scan local dir,sec:%1").arg(begin.secsTo(QDateTime::currentDateTime())));
    if (result != 0) {
        log("loadLocalDir error");
    } else {
        log(QString("m_fileMapLocal:%1").arg(m_fileMapLocal.size()));
        log(QString("m_dirMapLocal:%1").arg(m_dirMapLocal.size()));
        if (checkServDir() != 0) {
            log("loadServDir error");
            result = -1;
        }
    }
    if (result == 0) {
        log("begin scan serv dir");
        begin = QDateTime::currentDateTime();
        result = scanServDir();
        log(QString("end scan serv dir,sec:%1").arg(begin.secsTo(QDateTime::currentDateTime())));
        if (result != 0) {
            log("scanServDir error");
        } else {
            log(QString("m_fileMapServ:%1").arg(m_fileMapServ.size()));
            log(QString("m_dirMapServ:%1").arg(m_dirMapServ.size()));
            if (checkLocalAll() != 0) {
                log("loadServDir error");
                result = -1;
            }
        }
    }
    clearPass();
    return result;
}

void CSyncSys::clearPass()
{
    m_fileMapLocal.clear();
    m_dirMapLocal.clear();
    m_transList.clear();
    m_mkDirList.clear();
    m_dirQueue.clear();
}

int CSyncSys::loadLocalDir(const SyncDirEntry &entry)
{
    const QDir dir(entry.path);
    if (!dir.exists())
        return -1;
    const QFileInfoList list =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &info : list) {
        const QString path = childPath(entry.path, info.fileName());
        if (!syncable(path)) {
            log("skip link:" + path);
            continue;
        }
        SyncFileInfo item;
        item.fileName = path;
        if (info.isDir()) {
            item.type = 1;
            m_dirMapLocal.insert(path, item);
            m_dirQueue.append({path, QString(), QString(), 0});
        } else {
            m_fileMapLocal.insert(path, item);
        }
    }
    return 0;
}

int CSyncSys::runTransfers()
{
    if (procTrans() != 0) {
        log("procTrans error");
        return -1;
    }
    // The records are rows now; kept, the local walk would queue and run
    // the remote walk's transfers a second time.
    m_transList.clear();
    if (loadTransAll() != 0) {
        log("loadTransAll error");
        return -1;
    }
    return 0;
}

int CSyncSys::walkServ(int mode)
{
    m_dirQueue.clear();
    m_dirQueue.append({m_sLocalRootDir, m_rootFolderId, QString(), 0});
    while (!m_dirQueue.isEmpty()) {
        if (halted())
            return -1;
        SyncDirEntry entry = m_dirQueue.takeFirst();
        qint64 count = 0;
        int pages = 0;
        do {
            if (listServPage(entry, ++pages, count, mode) != 0)
                return -1;
        } while (100LL * pages < count);
    }
    return 0;
}

int CSyncSys::checkServDir()
{
    if (walkServ(DecideMode) != 0)
        return -1;
    for (const QString &path : m_mkDirList) {
        TransTaskInfo row;
        if (makeLocalDir(row, path) != 0)
            return -1;
    }
    return runTransfers();
}

int CSyncSys::scanServDir()
{
    m_fileMapServ.clear();
    m_dirMapServ.clear();
    return walkServ(MapMode);
}

int CSyncSys::dbKnowsDir(const QString &path)
{
    // instr() compares literally and with case: a "%" or "_" in a name is
    // just a character, and "A" does not match "a".
    QString count;
    if (m_pDb->queryValue("select count(*) from syncdir_file where (fileName=? and type=1) or instr(fileName, ?)=1",
                          count, {path, path + "/"}) < 0)
        return -1;
    return count.toLongLong() > 0 ? 1 : 0;
}

int CSyncSys::servTreeRecorded(const QString &folderId, const QString &path)
{
    QList<QPair<QString, QString>> queue{{folderId, path}};
    while (!queue.isEmpty()) {
        const auto [id, folderPath] = queue.takeFirst();
        QList<ServItem> items;
        if (readServFolder(id, folderPath, items) != 0)
            return -1;
        for (const ServItem &item : items) {
            if (!ThdTask::isPlainName(item.name))
                return 0;
            if (item.folder) {
                const int known = dbKnowsDir(item.info.fileName);
                if (known != 1)
                    return known;
                queue.append({item.info.fileId, item.info.fileName});
                continue;
            }
            SyncFileInfo row;
            const int found = m_conn.getSyncFile(item.info.fileName, row);
            if (found != 1)
                return found;
            if (row.md5 != item.info.md5)
                return 0;
        }
    }
    return 1;
}

int CSyncSys::checkServFolder(const SyncDirEntry &walked, const ServItem &item)
{
    const QString &path = item.info.fileName;
    SyncDirEntry next{path, item.info.fileId, QString(), 0};
    if (walked.isNew) {
        next.isNew = 1;
        m_mkDirList.append(path);
    } else if (m_dirMapLocal.contains(path)) {
        // walked with its remote id
    } else {
        const int known = dbKnowsDir(path);
        if (known < 0)
            return -1;
        if (known == 1) {
            // Deleted here after a sync. The remote folder goes to the recycle
            // bin only when it holds nothing but what the engine recorded;
            // otherwise what is new on the service is kept and comes back.
            const int recorded = servTreeRecorded(item.info.fileId, path);
            if (recorded < 0)
                return -1;
            if (recorded == 1) {
                log("local self del dir:" + path);
                if (deleteToRecycle(item.info.fileId, path, 1) != 0)
                    return -1;
                delLocalDirDb(path);
                return 0;
            }
            log("serv dir changed after local del:" + path);
            m_mkDirList.append(path);
        } else {
            next.isNew = 1;
            m_mkDirList.append(path);
        }
    }
    m_dirQueue.append(next);
    return 0;
}

int CSyncSys::checkServFile(const SyncDirEntry &walked, const SyncFileInfo &remote)
{
    const QString &path = remote.fileName;
    log("begin check serv file:" + path);
    bool download = walked.isNew != 0;
    if (!download && m_fileMapLocal.contains(path)) {
        bool same = false;
        bool skip = false;
        SyncFileInfo local;
        if (compareFile(path, remote, same, skip, local) != 0)
            return -1;
        if (skip)
            return 0;
        if (same) {
            log("file same:" + path);
            return 0;
        }
        log(QString("file not same:%1,%2,%3").arg(path, local.md5, remote.md5));
        log("up " + path);
        local.fileName = path;
        local.taskType = 0;
        local.action = 3;
        local.parentId = remote.parentId;
        m_transList.append(local);
        return 0;
    }
    if (!download) {
        QString type;
        const int r = m_conn.queryByFileName("select type from syncdir_file where fileName=:fileName", path, type);
        if (r < 0)
            return -1;
        if (r == 1 && type.toInt() == 0) {
            SyncFileInfo row;
            if (m_conn.getSyncFile(path, row) < 0)
                return -1;
            if (row.md5 == remote.md5) {
                log("local self del file:" + path);
                if (deleteToRecycle(remote.fileId, path, 0) != 0)
                    return -1;
                delLocalFileDb(path, 0);
                return 0;
            }
            // Changed on the service after the last sync: that content was
            // never seen here, so it is kept and fetched instead.
            log("serv file changed after local del:" + path);
        }
    }
    SyncFileInfo down = remote;
    down.taskType = 1;
    down.action = 1;
    log("down " + path);
    m_transList.append(down);
    return 0;
}

int CSyncSys::compareFile(const QString &path, const SyncFileInfo &remote, bool &same, bool &skip,
                          SyncFileInfo &local)
{
    same = false;
    skip = false;
    local = SyncFileInfo();
    local.fileSize = CMisc::getFileSize(path);
    if (local.fileSize != remote.fileSize)
        return 0;
    SyncFileInfo row;
    const int found = m_conn.getSyncFile(path, row);
    if (found < 0)
        return -1;
    const QFileInfo info(path);
    if (found == 1 && (!info.exists() || info.isDir())) {
        log("file del or is dir:" + path);
        skip = true;
        return 0;
    }
    fileDates(path, local.createDate, local.modifyDate);
    if (found == 1 && row.fileSize == local.fileSize && row.createDate == local.createDate &&
        row.modifyDate == local.modifyDate) {
        local.md5 = row.md5;
    } else {
        const int err = m_task.getFileMd5(path, local.md5);
        if (err != 0) {
            log(QString("getFileMd5 error:%1").arg(err));
            return -1;
        }
        SyncFileInfo store = local;
        store.fileName = path;
        store.type = 0;
        if (checkAndInsertFile(store) != 0)
            return -1;
    }
    same = local.md5 == remote.md5;
    return 0;
}

int CSyncSys::checkLocalAll()
{
    m_dirQueue.clear();
    m_dirQueue.append({m_sLocalRootDir, m_rootFolderId, QString(), 0});
    while (!m_dirQueue.isEmpty()) {
        if (halted())
            return -1;
        SyncDirEntry entry = m_dirQueue.takeFirst();
        if (checkLocalDir(entry) != 0)
            return -1;
    }
    return runTransfers();
}

int CSyncSys::checkLocalDir(SyncDirEntry &entry)
{
    if (entry.isNew) {
        if (createServDir(entry) != 0)
            return -1;
    } else if (entry.path != m_sLocalRootDir) {
        // A folder on both sides is part of the synced state: should it go
        // here later, the service's copy is recognised as deleted locally.
        SyncFileInfo folder;
        folder.fileName = entry.path;
        folder.type = 1;
        if (checkAndInsertFile(folder) != 0)
            return -1;
    }
    const QDir dir(entry.path);
    if (!dir.exists())
        return -1;
    const QFileInfoList list =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &info : list) {
        const QString path = childPath(entry.path, info.fileName());
        if (!syncable(path))
            continue;
        if (info.isDir()) {
            SyncDirEntry sub{path, QString(), QString(), 0};
            if (entry.isNew || !m_dirMapServ.contains(path))
                sub.isNew = 1;
            else
                sub.folderId = m_dirMapServ.value(path).fileId;
            m_dirQueue.append(sub);
            continue;
        }
        if (checkLocalFile(entry, path) != 0)
            return -1;
    }
    return 0;
}

int CSyncSys::checkLocalFile(const SyncDirEntry &walked, const QString &path)
{
    log("begin check local file:" + path);
    SyncFileInfo up;
    if (walked.isNew || !m_fileMapServ.contains(path)) {
        up.action = 1;
    } else {
        bool same = false;
        bool skip = false;
        if (compareFile(path, m_fileMapServ.value(path), same, skip, up) != 0)
            return -1;
        if (skip || same)
            return 0;
        up.action = 3;
    }
    log("up " + path);
    up.fileName = path;
    up.taskType = 0;
    up.parentId = walked.folderId;
    m_transList.append(up);
    return 0;
}

int CSyncSys::checkAndInsertFile(const SyncFileInfo &info)
{
    log("checkAndInsertFile:" + info.fileName);
    QString type;
    const int r = m_conn.queryByFileName("select type from syncdir_file where fileName=:fileName", info.fileName, type);
    if (r < 0)
        return -1;
    if (r == 1) {
        if (type.toInt() == 1 && info.type == 1)
            return 0;
        if (delLocalFileDb(info.fileName, type.toInt()) < 0)
            return -1;
    }
    log("insertFileInfo:" + info.fileName);
    qint64 id = 0;
    return m_conn.insertFileInfo(info, id);
}

int CSyncSys::delLocalFileDb(const QString &path, int type)
{
    log(QString("delLocalFileDb:%1,%2").arg(path).arg(type));
    const int rows = m_conn.execByFileName("delete from syncdir_file where fileName=:fileName", path);
    log(QString("del file:%1,rec count:%2").arg(path).arg(rows));
    return rows < 0 ? -1 : 0;
}

int CSyncSys::delLocalDirDb(const QString &path)
{
    log("delLocalDirDb:" + path);
    if (m_conn.execByFileName("delete from syncdir_file where fileName=:fileName", path) < 0)
        return -1;
    // Only the rows literally below the folder: instr() takes "%" and "_" as
    // plain characters and keeps case.
    const int rows = m_pDb->execSql("delete from syncdir_file where instr(fileName, ?)=1", {path + "/"});
    log(QString("del dir:%1,rec count:%2").arg(path).arg(rows));
    return rows < 0 ? -1 : 0;
}
