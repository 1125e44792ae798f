#include "net/cookies.hpp"

#include <gtest/gtest.h>

namespace kolbrin::net {
namespace {

constexpr UnixTime now = 1'800'000'000; // 2027-01-15

TEST(CookieDate, ParsesTheFormsServersSend) {
    struct Case {
        const char* text;
        std::optional<UnixTime> expected;
    };
    const Case cases[] = {
        {"Wed, 09 Jun 2021 10:18:14 GMT", 1623233894},
        {"Wednesday, 09-Jun-21 10:18:14 GMT", 1623233894}, // RFC 850, two-digit year
        {"Wed Jun  9 10:18:14 2021", 1623233894},          // asctime
        {"09 jun 1970 0:0:0", 13737600},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Fri, 30 Feb 2024 00:00:00 GMT", std::nullopt}, // no such day
        {"Wed, 09 Jun 1600 10:18:14 GMT", std::nullopt}, // before 1601
        {"Wed, 09 Jun 2021 24:00:00 GMT", std::nullopt},
        {"Wed, 09 Jun 2021", std::nullopt}, // no time
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_cookie_date(c.text), c.expected) << c.text;
}

TEST(CookieStore, OffersCookiesByDomainPathAndSecurity) {
    CookieStore store;
    store.receive("a=1", "update.example.com", "/kb/newest", now); // host-only, path /kb
    store.receive("b=2; Domain=.example.com; Path=/", "update.example.com", "/kb/newest", now);
    store.receive("c=3; Path=/kb/1.5", "update.example.com", "/kb/newest", now);
    store.receive("d=4; Secure", "update.example.com", "/kb/newest", now);           // https only
    store.receive("e=5; HttpOnly", "update.example.com", "/kb/newest", now);         // HTTP is fine
    store.receive("f=6; Domain=other.org", "update.example.com", "/kb/newest", now); // foreign domain
    store.receive("g=7; Path=/kbx", "update.example.com", "/kb/newest", now);
    store.receive("novalue", "update.example.com", "/kb/newest", now); // no "="
    store.receive("=8", "update.example.com", "/kb/newest", now);      // no name

    // Longer paths first, then in order of arrival.
    EXPECT_EQ(store.header_for("update.example.com", "/kb/1.5/update.zip", false, now), "c=3; a=1; e=5; b=2");
    EXPECT_EQ(store.header_for("UPDATE.example.com", "/kb/1.5/update.zip", true, now),
              "c=3; a=1; d=4; e=5; b=2");
    EXPECT_EQ(store.header_for("www.example.com", "/kb/1.5/update.zip", false, now), "b=2"); // a is host-only
    EXPECT_EQ(store.header_for("update.example.com", "/other", false, now), "b=2");
    EXPECT_EQ(store.header_for("example.org", "/", false, now), "");
}

TEST(CookieStore, ExpiryReplacementAndRemoval) {
    CookieStore store;
    store.receive("old=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", "h", "/", now); // already past
    store.receive("short=1; Max-Age=60", "h", "/", now);
    store.receive("both=1; Max-Age=60; Expires=Wed, 09 Jun 2100 10:18:14 GMT", "h", "/", now); // Max-Age wins
    store.receive("x=1", "h", "/", now);
    store.receive("x=2", "h", "/", now); // replaces, keeps its place
    store.receive("y=1", "h", "/", now);
    EXPECT_EQ(store.header_for("h", "/", false, now), "short=1; both=1; x=2; y=1");
    EXPECT_EQ(store.header_for("h", "/", false, now + 61), "x=2; y=1");
    store.receive("y=gone; Max-Age=0", "h", "/", now);
    EXPECT_EQ(store.header_for("h", "/", false, now), "x=2");
}

TEST(CookieStore, IpAddressHostsMatchOnlyThemselves) {
    CookieStore store;
    store.receive("a=1; Domain=0.0.1", "127.0.0.1", "/kb/newest", now);
    store.receive("b=1; Domain=127.0.0.1", "127.0.0.1", "/kb/newest", now);
    EXPECT_EQ(store.header_for("127.0.0.1", "/kb/x", false, now), "b=1");
}

} // namespace
} // namespace kolbrin::net
