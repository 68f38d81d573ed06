/*
 * Runs ServiceHelper against FakeTarvo, which answers with scripted replies and records the calls
 * it gets. A test opens a TarvoSession, scripts a path where it needs a special answer, sends a
 * request, then compares the result and the helper's members with the record. Scripted replies are
 * used up and recorded calls add up within a test, so the order of calls matters for the counts.
 */
#include "helper_test_util.h"
#include "log_funcs.h"
#include "service_helper.h"
#include "tarvo_test_env.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using orvane::faketarvo::FakeTarvo;

namespace {
class ServiceHelperTest : public ::testing::Test
{
protected:
    // The data member is built before SetUp(), so its folder is in place when the log is opened; a
    // repeated call in the process just returns -1.
    void SetUp() override { openTransLog(); }
    int call(ServiceHelper &h, const QString &path, QJsonDocument &reply)
    {
        return h.sendRequest(QJsonDocument(QJsonObject{{"cloudId", "c1"}, {"n", 3}}), path, reply);
    }
    TempDataDir data;
};
} // namespace

TEST_F(ServiceHelperTest, EncryptedCallCarriesExactHeadersAndBody)
{
    TarvoSession s;
    ServiceHelper h;
    QJsonDocument reply;
    ASSERT_EQ(call(h, "/family/file/listFiles", reply), 0);
    // front() is not reached on an empty list: the message is evaluated only when the check fails.
    EXPECT_TRUE(s.fake->errors().empty()) << s.fake->errors().front();
    const auto calls = s.fake->calls("/family/file/listFiles");
    ASSERT_EQ(calls.size(), 1u);
    // postOnce() sends indented JSON, while dump() writes the parsed body compactly, so this
    // compares members and not spacing.
    EXPECT_EQ(calls[0].body.dump(), R"({"cloudId":"c1","n":3})");
    EXPECT_EQ(h.m_state, 1);
    EXPECT_EQ(h.m_code, 200);
    EXPECT_EQ(reply.object().value("message").toString(), "success");

    // The company flag picks the company base URL.
    h.setCompany("77");
    ASSERT_EQ(call(h, "/x", reply), 0);
    EXPECT_EQ(s.fake->calls("/company/x").size(), 1u);
}

TEST_F(ServiceHelperTest, WithoutTokenNoAuthorizationAndOlderVersion)
{
    TarvoSession s("");
    ServiceHelper h;
    QJsonDocument reply;
    ASSERT_EQ(call(h, "/a", reply), 0);
    EXPECT_TRUE(s.fake->errors().empty()) << s.fake->errors().front();

    // An own empty token sends no header even while the session has one.
    g_token.set("tok");
    h.m_req.m_ownToken = true;
    call(h, "/b", reply);
    const auto calls = s.fake->calls("/b");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].headers.count("Authorization"), 0u);
}

TEST_F(ServiceHelperTest, ReplyJudgement)
{
    TarvoSession s;
    struct Case
    {
        const char *name;
        std::function<void()> script;
        int result;
        int state;
        int code;
    };
    // In the last case "code } broken" is cut to "code }", which is not JSON, so m_state and
    // m_code keep the -1 from the start of postOnce(). A service code such as 420011 gives state
    // -10 and stays readable in m_code.
    const Case cases[] = {
        {"no code member", [&] { s.fake->replyNext("/p", {{"data", 1}}); }, 0, 1, -1},
        {"code as text", [&] { s.fake->replyNext("/p", {{"code", "200"}}); }, -1, -10, 0},
        {"service code", [&] { s.fake->failNext("/p", 420011, "gone"); }, -1, -10, 420011},
        {"plain error", [&] { s.fake->plainNext("/p", R"({"code":500,"message":"m"})"); }, -1, -10, 500},
        {"plain not json", [&] { s.fake->plainNext("/p", "code } broken"); }, -1, -1, -1},
    };
    for (const Case &c : cases) {
        c.script();
        ServiceHelper h;
        QJsonDocument reply;
        EXPECT_EQ(call(h, "/p", reply), c.result) << c.name;
        EXPECT_EQ(h.m_state, c.state) << c.name;
        EXPECT_EQ(h.m_code, c.code) << c.name;
        // m_sErr is filled from an HTTP status only, so a refusal by the service leaves it empty.
        EXPECT_TRUE(h.m_sErr.isEmpty()) << c.name;
    }
}

TEST_F(ServiceHelperTest, HttpErrorsAndRetries)
{
    TarvoSession s;
    ServiceHelper h;
    h.m_retryDelayMs = 0;
    // Filled beforehand to show that a failed post does not overwrite the caller's document.
    QJsonDocument reply(QJsonObject{{"kept", true}});

    // 404 is tried once even with retries on, and named in m_sErr.
    h.m_retry = true;
    s.fake->httpStatusNext("/c", 404);
    EXPECT_EQ(call(h, "/c", reply), -1);
    EXPECT_EQ(h.m_sErr, "http404");
    EXPECT_EQ(s.fake->calls("/c").size(), 1u);
    EXPECT_TRUE(reply.object().value("kept").toBool());

    // 502 then success: two tries, no error left.
    s.fake->httpStatusNext("/d", 502);
    EXPECT_EQ(call(h, "/d", reply), 0);
    EXPECT_TRUE(h.m_sErr.isEmpty());
    EXPECT_EQ(s.fake->calls("/d").size(), 2u);

    // Three 502s: three tries; without retries one.
    s.fake->httpStatusNext("/e", 502, 4);
    EXPECT_EQ(call(h, "/e", reply), -1);
    EXPECT_EQ(h.m_sErr, "http502");
    EXPECT_EQ(s.fake->calls("/e").size(), 3u);
    // Four 502s were scripted and three are used up; the single try now takes the last one, which
    // brings the count to 4.
    h.m_retry = false;
    EXPECT_EQ(call(h, "/e", reply), -1);
    EXPECT_EQ(s.fake->calls("/e").size(), 4u);

    // Nobody listening: no status, empty m_sErr.
    g_personUrl.set("http://127.0.0.1:1");
    EXPECT_EQ(call(h, "/f", reply), -1);
    EXPECT_TRUE(h.m_sErr.isEmpty());
}

TEST_F(ServiceHelperTest, RefusesKeysOfWrongLengthWithoutSending)
{
    TarvoSession s;
    ServiceHelper h;
    QJsonDocument reply;
    g_shortKey.set("short");
    EXPECT_EQ(call(h, "/k", reply), -1);
    // Puts the valid key back so that the second refusal comes from the info key alone, which is
    // 17 characters long.
    g_shortKey.set(QString::fromStdString(s.keys.bodyKey));
    CClientConf::setInfoKey("0123456789abcdef0");
    EXPECT_EQ(call(h, "/k", reply), -1);
    EXPECT_TRUE(s.fake->calls("/k").empty());
}

TEST_F(ServiceHelperTest, SecretsNeverReachTheLog)
{
    TarvoSession s;
    // Two masking rules are met here: the query of the URL is cut, while authorization, like
    // sToken in the request, is matched by its member name.
    s.fake->replyNext("/u", {{"code", 200},
                             {"data", {{"httpURL", "http://h/p?Signature=SIGVALUE"}, {"authorization", "AUTHVALUE"}}}});
    ServiceHelper h;
    QJsonDocument reply;
    ASSERT_EQ(h.sendRequest(QJsonDocument(QJsonObject{{"sToken", "TOKVALUE"}}), "/u", reply), 0);
    const QString log = readText(data.logDir() + "/trans.log");
    // Shows that the reply was logged, so the checks below do not pass merely because the log is
    // empty.
    EXPECT_TRUE(log.contains("back json:"));
    for (const char *secret : {"SIGVALUE", "AUTHVALUE", "TOKVALUE", "tok-3d8f", "b0dyKey-for-test"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}
