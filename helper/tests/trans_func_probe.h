/*
 * Gives tests direct access to the task manager's private counters, byte totals, running-task map
 * and shown lists. It keeps a reference and no state of its own, so the manager must outlive it,
 * and a write changes the live field without taking a lock. Direction 0 selects the upload field
 * and any other value the download field.
 */
#pragma once

#include "trans_func.h"

// Reads and sets the task manager's private state for the checks.
class CTransFuncProbe
{
public:
    explicit CTransFuncProbe(CTransFunc &f) : m_f(f) {}
    qint32 upNum() const { return m_f.m_upNum; }
    qint32 dnNum() const { return m_f.m_dnNum; }
    qint32 fnNum() const { return m_f.m_fnNum; }
    qint64 upTotal() const { return m_f.m_upTotal; }
    qint64 upDone() const { return m_f.m_upDone; }
    qint64 dnTotal() const { return m_f.m_dnTotal; }
    qint64 dnDone() const { return m_f.m_dnDone; }
    bool hasRun(qint64 mid) const { return m_f.m_runTasks.contains(mid); }
    RunTaskInfo run(qint64 mid) const { return m_f.m_runTasks.value(mid); }
    // Indexing adds a default entry when mid is absent, so hasRun answers true afterwards; run
    // leaves the map as it is.
    RunTaskInfo &runRef(qint64 mid) { return m_f.m_runTasks[mid]; }
    int runCount() const { return m_f.m_runTasks.size(); }
    QString slotName(int dir, int i) const { return (dir == 0 ? m_f.m_upThdFiles : m_f.m_dnThdFiles).value(i).name; }
    void setNum(int dir, int n) { (dir == 0 ? m_f.m_upNum : m_f.m_dnNum) = n; }
    void setFnNum(int n) { m_f.m_fnNum = n; }
    void setTotals(int dir, qint64 total, qint64 done)
    {
        (dir == 0 ? m_f.m_upTotal : m_f.m_dnTotal) = total;
        (dir == 0 ? m_f.m_upDone : m_f.m_dnDone) = done;
    }
    QList<qint64> shown(int dir) const { return dir == 0 ? m_f.m_upShown : m_f.m_dnShown; }
    void setShown(int dir, const QList<qint64> &mids) { (dir == 0 ? m_f.m_upShown : m_f.m_dnShown) = mids; }

private:
    CTransFunc &m_f;
};
