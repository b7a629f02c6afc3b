#include "core/ConnectorOriginPolicy.h"

#include <gtest/gtest.h>

using namespace quillmere;

namespace {

bool refusedLocally(const QString& origin) {
    try {
        ConnectorOriginPolicy().validate(origin);
        return false;
    } catch (const ConnectorOriginError& error) {
        return error.kind() == ConnectorOriginError::Kind::invalidOrigin;
    }
}

bool hostedPolicyRefused(const QString& hostedOrigin) {
    try {
        ConnectorOriginPolicy policy(hostedOrigin);
        return false;
    } catch (const ConnectorOriginError&) {
        return true;
    }
}

} // namespace

TEST(ConnectorOriginPolicyLocal, AcceptsOnlyTheLoopbackAddressOnAnUnprivilegedPort) {
    const ConnectorOriginPolicy local;
    EXPECT_FALSE(local.hostedOrigin().has_value());
    EXPECT_EQ(local.validate(u"http://127.0.0.1:18888"), QStringLiteral("http://127.0.0.1:18888"));
    EXPECT_EQ(local.validate(u"http://127.0.0.1:1024"), QStringLiteral("http://127.0.0.1:1024"));
    EXPECT_EQ(local.validate(u"http://127.0.0.1:65535"), QStringLiteral("http://127.0.0.1:65535"));
}

TEST(ConnectorOriginPolicyLocal, RefusesLookalikes) {
    for (const char* origin :
         {"https://127.0.0.1:18888", "http://localhost:18888", "http://127.0.0.1:18888/",
          "http://127.0.0.1:18888@example.test", "http://127.0.0.1:18888?x=1", "http://127.0.0.1:18888#x",
          "http://127.0.0.1:80", "http://127.0.0.1:99999", "http://example.test:18888",
          // Ports outside the range or not written plainly.
          "http://127.0.0.1:1023", "http://127.0.0.1:65536", "http://127.0.0.1:018888",
          "http://127.0.0.1:+18888", "http://127.0.0.1:", "http://127.0.0.1", "http://127.0.0.1:18888 ",
          " http://127.0.0.1:18888", "http://127.0.0.1:18888\n", "HTTP://127.0.0.1:18888",
          "http://127.000.0.1:18888", "http://user@127.0.0.1:18888", "http://127.0.0.1:18888/path",
          "http://[::1]:18888", "http://127.0.0.2:18888", "http://0x7f.0.0.1:18888", "",
          "http://127.0.0.1:1888８", "http://127.0.0.1:18888:18889",
          // Ports in the range once read as numbers, but not written the one plain way: a leading
          // zero within five characters, another base, a sign, a fraction, spaces, wide digits.
          "http://127.0.0.1:01024", "http://127.0.0.1:02000", "http://127.0.0.1:09999",
          "http://127.0.0.1:00000", "http://127.0.0.1:0x400", "http://127.0.0.1:0x7FF",
          "http://127.0.0.1:1e4", "http://127.0.0.1:-1024", "http://127.0.0.1:1024.0",
          "http://127.0.0.1:1_024", "http://127.0.0.1: 1024", "http://127.0.0.1:\t2048",
          "http://127.0.0.1:１０２４"}) {
        EXPECT_TRUE(refusedLocally(QString::fromUtf8(origin))) << origin;
    }
    // Characters that a careless comparison might stop at.
    EXPECT_TRUE(refusedLocally(QStringLiteral("http://127.0.0.1:18888") + QChar(u'\0')));
}

TEST(ConnectorOriginPolicyHosted, NeedsExactlyHttpsAndALowerCaseHostName) {
    const ConnectorOriginPolicy hosted(QStringLiteral("https://connector.example.com"));
    EXPECT_EQ(hosted.hostedOrigin(), QStringLiteral("https://connector.example.com"));
    EXPECT_EQ(hosted.validate(u"https://connector.example.com"),
              QStringLiteral("https://connector.example.com"));
    EXPECT_THROW(hosted.validate(u"https://connector.example.com/"), ConnectorOriginError);
    EXPECT_THROW(hosted.validate(u"https://CONNECTOR.example.com"), ConnectorOriginError);
    // A hosted build never talks to the local service.
    EXPECT_THROW(hosted.validate(u"http://127.0.0.1:18888"), ConnectorOriginError);

    for (const char* origin : {"https://a.io", "https://xn--bcher-kva.example", "https://a-b.c0.example",
                               "https://1password.com"}) {
        EXPECT_FALSE(hostedPolicyRefused(QString::fromUtf8(origin))) << origin;
    }
}

TEST(ConnectorOriginPolicyHosted, RefusesEverythingButABareHostName) {
    const QString longLabel(64, u'a');
    const QString longHost = QString(QStringLiteral("a.")).repeated(126) + QStringLiteral("io"); // 254
    for (const QString& origin : {QStringLiteral(""),
                                  QStringLiteral("https://"),
                                  QStringLiteral("http://connector.example.com"),
                                  QStringLiteral("https://Connector.example.com"),
                                  QStringLiteral("https://connector.example.com/"),
                                  QStringLiteral("https://connector.example.com:443"),
                                  QStringLiteral("https://user@connector.example.com"),
                                  QStringLiteral("https://connector.example.com?x=1"),
                                  QStringLiteral("https://connector.example.com#x"),
                                  QStringLiteral("https://localhost"),
                                  QStringLiteral("https://127.0.0.1"),
                                  QStringLiteral("https://connector.example.com."),
                                  QStringLiteral("https://.example.com"),
                                  QStringLiteral("https://a..example.com"),
                                  QStringLiteral("https://-a.example.com"),
                                  QStringLiteral("https://a-.example.com"),
                                  QStringLiteral("https://a_b.example.com"),
                                  QStringLiteral("https://bücher.example"),
                                  QStringLiteral("https://exa mple.com"),
                                  QStringLiteral(" https://example.com"),
                                  QStringLiteral("https://example.com\t"),
                                  QStringLiteral("https://") + longLabel + QStringLiteral(".com"),
                                  QStringLiteral("https://") + longHost,
                                  QStringLiteral("https://example.123"),
                                  QStringLiteral("https://[::1]"),
                                  QStringLiteral("https://example.com\\@evil.test")}) {
        EXPECT_TRUE(hostedPolicyRefused(origin)) << origin.toStdString();
    }
    // The longest allowed host name is fine.
    const QString maxHost = QString(QStringLiteral("a.")).repeated(125) + QStringLiteral("abc"); // 253
    EXPECT_FALSE(hostedPolicyRefused(QStringLiteral("https://") + maxHost));
}
