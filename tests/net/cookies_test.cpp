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
    store.receive("long=1; Max-Age=99999999999999999999999999", "h", "/", now); // saturates
    EXPECT_EQ(store.header_for("h", "/", false, now), "short=1; both=1; x=2; y=1; long=1");
    EXPECT_EQ(store.header_for("h", "/", false, now + 61), "x=2; y=1; long=1");
    store.receive("y=gone; Max-Age=0", "h", "/", now);
    EXPECT_EQ(store.header_for("h", "/", false, now), "x=2; long=1");
}

TEST(CookieStore, IpAddressHostsMatchOnlyThemselves) {
    CookieStore store;
    store.receive("a=1; Domain=0.0.1", "127.0.0.1", "/kb/newest", now);
    store.receive("b=1; Domain=127.0.0.1", "127.0.0.1", "/kb/newest", now);
    EXPECT_EQ(store.header_for("127.0.0.1", "/kb/x", false, now), "b=1");
}

// `stem` + i + `rest`, built by appending (mingw's GCC warns falsely on literal + string).
std::string numbered(std::string_view stem, int i, std::string_view rest = "=1") {
    std::string text(stem);
    text += std::to_string(i);
    text += rest;
    return text;
}

TEST(CookieStore, KeepsWithinItsBounds) {
    CookieStore store;
    // The whole Set-Cookie value counts: 4,096 bytes are taken, 4,097 not.
    const std::string fits = "big=" + std::string(max_cookie_size - 4, 'v');
    store.receive(fits, "h", "/", now);
    store.receive("huge=" + std::string(max_cookie_size - 4, 'v'), "h", "/", now);
    EXPECT_EQ(store.header_for("h", "/", false, now),
              fits.substr(0, 4) + std::string(max_cookie_size - 4, 'v'));

    // A flood from one server: the store keeps its last 50, and the request stays small.
    CookieStore flooded;
    for (int i = 0; i < 20'000; ++i)
        flooded.receive(numbered("c", i), "update.example.com", "/", now);
    EXPECT_EQ(flooded.size(), max_cookies_per_domain);
    std::string expected;
    for (int i = 20'000 - 50; i < 20'000; ++i)
        expected += numbered(expected.empty() ? "c" : "; c", i);
    EXPECT_EQ(flooded.header_for("update.example.com", "/", false, now), expected);

    // Across domains the store holds 3,000 in all, evicting the least recently used anywhere.
    CookieStore wide;
    for (int d = 0; d < 61; ++d)
        for (int i = 0; i < 50; ++i)
            wide.receive(numbered("c", i), numbered("h", d, ".example"), "/", now);
    EXPECT_EQ(wide.size(), max_cookies);
    EXPECT_EQ(wide.size_of_domain("h0.example"), 0u);
    EXPECT_EQ(wide.size_of_domain("h60.example"), 50u);
}

TEST(CookieStore, EvictsExpiredThenLeastRecentlyUsed) {
    CookieStore store;
    store.receive("short=1; Max-Age=10", "h", "/", now);
    for (int i = 1; i < 50; ++i)
        store.receive(numbered("c", i), "h", "/", now);
    // Expired by now: it goes, not a live one.
    store.receive("late=1", "h", "/", now + 11);
    EXPECT_EQ(store.size(), 50u);
    EXPECT_EQ(store.header_for("h", "/c", false, now + 11).substr(0, 10), "c1=1; c2=1");

    CookieStore order;
    for (int i = 0; i < 50; ++i)
        order.receive(numbered("c", i, "=1; Path=/p") + std::to_string(i), "h", "/", now);
    order.header_for("h", "/p0", false, now); // c0 used: c1 is now the oldest
    order.receive("new=1", "h", "/", now);
    EXPECT_EQ(order.header_for("h", "/p0", false, now), "c0=1; new=1");
    EXPECT_EQ(order.header_for("h", "/p1", false, now), "new=1");
    EXPECT_EQ(order.header_for("h", "/p2", false, now), "c2=1; new=1");
}

} // namespace
} // namespace kolbrin::net
