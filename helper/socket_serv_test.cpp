#include "globals.h"
#include "helper_test_util.h"
#include "misc.h"
#include "socket_serv.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

TEST(SocketServ, OriginsThatMayConnect)
{
    struct Case
    {
        const char *origin;
        bool allowed;
    };
    const Case cases[] = {
        {"", true},
        {"null", false},
        {"tv_dll", true},
        {"tv_active", true},
        {"file://", false},
        {"FILE:///home/u/page.html", false},
        {"app://front", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost", true},
        {"https://LOCALHOST:3000", true},
        {"http://[::1]:80", true},
        {"http://evil.example", false},
        {"https://127.0.0.1.evil.example", false},
        {"http://localhost.evil.example", false},
        {"https://partner.example", true}, // configured below
        {"https://partner.example:444", false},
    };
    const QStringList allow{"https://partner.example/"};
    for (const Case &c : cases)
        EXPECT_EQ(CSocketServ::isOriginAllowed(c.origin, allow), c.allowed) << c.origin;

    // Opaque and file origins only when the settings name them.
    const QStringList listed{"null", "file://"};
    EXPECT_TRUE(CSocketServ::isOriginAllowed("null", listed));
    EXPECT_TRUE(CSocketServ::isOriginAllowed("file://", listed));
    EXPECT_FALSE(CSocketServ::isOriginAllowed("http://evil.example", listed));
}

TEST(SocketServ, MessagesAreCappedByRoleAndCutInTheLog)
{
    EXPECT_EQ(CSocketServ::maxMessageSize("tv_dll"), 16 * 1024 * 1024);
    EXPECT_EQ(CSocketServ::maxMessageSize("tv_active"), 64 * 1024);
    EXPECT_EQ(CSocketServ::maxMessageSize(""), 64 * 1024);

    const QString small = R"({"func":"setToken","param":{"sToken":"T0K"}})";
    EXPECT_EQ(CSocketServ::loggedMessage(small), R"({"func":"setToken","param":{"sToken":"***"}})");
    const QString big = QString(R"({"sToken":"T0K","x":")") + QString(100000, 'a') + "\"}";
    const QString logged = CSocketServ::loggedMessage(big);
    EXPECT_LT(logged.size(), CSocketServ::kLoggedMessageChars + 100);
    EXPECT_TRUE(logged.endsWith(QString("...(%1 chars)").arg(big.size()))) << logged.right(40).toStdString();
    EXPECT_FALSE(logged.contains("T0K"));
}

TEST(SocketServ, UnsafeUserIdChangesNothingOfTheSession)
{
    TempDataDir data;
    g_personUrl.set("https://person.example");
    g_companyUrl.set("https://company.example");
    g_shortKey.set("short-1");
    g_longKey.set("long-1");
    g_dbName.set("7.db");
    m_companyId.set("co-7");
    CSocketServ serv;
    for (const char *id : {"../evil", "a/b", "..", "a\\b"}) {
        const QJsonObject param{{"sUserId", id},         {"sToken", "t2"},
                                {"sShortKey", "short-2"}, {"sLongKey", "long-2"},
                                {"m_personUrl", "https://attacker.example"},
                                {"m_companyUrl", "https://attacker.example"},
                                {"companyId", "co-2"}};
        QString func;
        const QString msg =
            QString::fromUtf8(QJsonDocument(QJsonObject{{"func", "setToken"}, {"param", param}}).toJson());
        EXPECT_EQ(serv.procFunc(msg, func), 0);
        EXPECT_EQ(func, "setToken");
    }
    EXPECT_EQ(g_personUrl.get(), "https://person.example");
    EXPECT_EQ(g_companyUrl.get(), "https://company.example");
    EXPECT_EQ(g_shortKey.get(), "short-1");
    EXPECT_EQ(g_longKey.get(), "long-1");
    EXPECT_EQ(g_dbName.get(), "7.db");
    EXPECT_EQ(m_companyId.get(), "co-7");
    EXPECT_TRUE(readText(data.logDir() + "/trans.log").contains("invalid user id"));
    g_shortKey.set(QString());
    g_longKey.set(QString());
}

TEST(SocketServ, HostMustNameLoopbackWithOurPort)
{
    EXPECT_TRUE(CSocketServ::isHostAllowed("127.0.0.1:13125", 13125));
    EXPECT_TRUE(CSocketServ::isHostAllowed("LocalHost:13125", 13125));
    EXPECT_FALSE(CSocketServ::isHostAllowed("127.0.0.1:13124", 13125));
    EXPECT_FALSE(CSocketServ::isHostAllowed("127.0.0.1", 13125));
    EXPECT_FALSE(CSocketServ::isHostAllowed("attacker.example:13125", 13125));
    EXPECT_FALSE(CSocketServ::isHostAllowed("", 13125));
}

TEST(SocketServ, SecretsAreMaskedInLogLines)
{
    struct Case
    {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {R"({"func":"setToken","param":{"sUserId":"5","sToken":"T0K","sShortKey":"abc","sLongKey":"x\"y","m_personUrl":"https://p.example/api"}})",
         R"({"func":"setToken","param":{"sUserId":"5","sToken":"***","sShortKey":"***","sLongKey":"***","m_personUrl":"https://p.example/api"}})"},
        {R"(put https://bucket.example/part?X-Amz-Signature=abc&x=1 done)", "put https://bucket.example/part?*** done"},
        {"Authorization: Bearer abc.def", "Authorization: ***"},
        {R"({"fileName":"/a?b","mid":3})", R"({"fileName":"/a?b","mid":3})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CMisc::maskSecrets(c.in).toStdString(), c.out);
}
