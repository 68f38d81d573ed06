#pragma once

#include <QThread>

class CTransFunc;
class CSyncSys;

// The service thread: builds the database holder and the task manager,
// publishes the manager and runs its event loop.
class CThdFunc : public QThread
{
public:
    CThdFunc() = default;

protected:
    void run() override;

private:
    CTransFunc *m_pTransFunc = nullptr;
    CSyncSys *m_pSyncSys = nullptr;
    int m_syncMode = 0;
};
