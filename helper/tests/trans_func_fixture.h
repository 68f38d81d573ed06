#pragma once

#include "base_db.h"
#include "db_conn.h"
#include "globals.h"
#include "helper_test_util.h"
#include "log_funcs.h"
#include "trans_func.h"
#include "trans_func_probe.h"

#include <gtest/gtest.h>

// A task manager on a fresh database "2_<user>.db" in its own data folder,
// with a fake worker pool and the UI messages recorded.
class TransFuncFixture : public ::testing::Test
{
protected:
    explicit TransFuncFixture(const QString &user) : m_user(user) {}

    void SetUp() override
    {
        g_dbName.set(m_user + ".db");
        openTransLog();
        trans.setPool(&pool);
        ASSERT_EQ(trans.init(), 0);
    }
    void TearDown() override { db.closeDb(); }

    qint64 add(const TransTaskInfo &t) { return insertRow(conn, t); }
    QString dbFile() const { return data.logDir() + "/2_" + m_user + ".db"; }

    QString m_user;
    TempDataDir data;
    MsgRecorder rec;
    FakePool pool;
    CBaseDb db;
    CDbConn conn{&db};
    CTransFunc trans{&db};
    CTransFuncProbe probe{trans};
};
