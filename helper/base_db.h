#pragma once

#include <QObject>
#include <QReadWriteLock>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

class QSqlQuery;

// Owns the process's one SQLite connection. Every statement, whichever thread
// issues it, runs under m_lock so statements never overlap.
class CBaseDb : public QObject
{
    Q_OBJECT
public:
    explicit CBaseDb(QObject *parent = nullptr);
    ~CBaseDb() override;

    int openDb(int connNo, const QString &name);
    int closeDb();
    bool isTableExist(const QString &name);
    int createIndex(const QString &indexName, const QString &table, const QString &columns);
    int createTransTable();
    int createSyncTables();
    // Rows affected, or -1. binds fill the statement's "?" markers in order.
    int execSql(const QString &sql, const QVariantList &binds = {});
    // 1 with the first column of the first row, 0 without a row, -1 on error.
    int queryValue(const QString &sql, QString &out, const QVariantList &binds = {});

    // Prepares and runs a statement; logs "sql error:" on failure.
    bool runQuery(QSqlQuery &query, const QString &sql, const QVariantList &binds = {},
                  const char *errPrefix = "sql error:");

    QReadWriteLock *lock() { return m_lock; }
    QSqlDatabase &db() { return m_db; }
    int logIdx() const { return m_logIdx; }
    void setLogIdx(int idx) { m_logIdx = idx; }
    bool isOpen() const { return m_open; }
    QString filePath() const;

private:
    QString connName() const;

    QSqlDatabase m_db;
    QReadWriteLock *m_lock;
    int m_connNo = 0;
    QString m_name;
    int m_logIdx = 0;
    bool m_open = false;
    QString m_filePath;
};
