#include "thd_func.h"

#include "base_db.h"
#include "batch_msg.h"
#include "globals.h"
#include "misc.h"
#include "service_helper.h"
#include "sync_sys.h"
#include "trans_func.h"
#include "work_pool.h"

#include <QJsonDocument>

void CThdFunc::run()
{
    // Nothing in this build selects the sync-directory mode: m_syncMode stays
    // 0 and the task manager always runs. The engine would still need its
    // local folder (CSyncSys::setLocalRoot) before a pass could succeed.
    if (m_syncMode) {
        CBaseDb syncDb;
        m_pSyncSys = new CSyncSys(&syncDb);
        m_pSyncSys->mainSync();
        delete m_pSyncSys;
        m_pSyncSys = nullptr;
        return;
    }
    auto *db = new CBaseDb();
    m_pTransFunc = new CTransFunc(db);
    CWorkPool pool(m_pTransFunc);
    m_pTransFunc->setPool(&pool);
    // The speed-up call runs on this thread, each with a client of its own.
    m_pTransFunc->batchMsg()->setServiceCall([](const QJsonObject &body, const QString &path) {
        ServiceHelper service;
        QJsonDocument reply;
        return service.sendRequest(QJsonDocument(body), path, reply);
    });
    m_pTransFunc->initLocal();
    CTransFunc *trans = m_pTransFunc;
    CMisc::setActionMsgHandler([trans](const TransTaskInfo &task, int action, const QByteArray &msg,
                                       const QByteArray &msg2, CommTask *) {
        trans->queueActionMsg(task, action, msg, msg2);
    });
    g_pTransFunc.store(m_pTransFunc, std::memory_order_release);
    exec();
    // Nobody calls the manager once its loop has ended; clear the pointer
    // before the objects go so that no late reader sees a dangling one.
    g_pTransFunc.store(nullptr, std::memory_order_release);
    CMisc::setActionMsgHandler(nullptr);
    pool.stopAll();
    m_pTransFunc->setPool(nullptr);
    delete m_pTransFunc;
    m_pTransFunc = nullptr;
    delete db;
}
