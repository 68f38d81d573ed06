#include "misc.h"
#include "socket_serv.h"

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
        {"null", true},
        {"tv_dll", true},
        {"tv_active", true},
        {"file://", true},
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
