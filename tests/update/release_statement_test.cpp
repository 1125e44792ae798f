/*
 * Checks a signed release statement from its text to the decision whether an installation is
 * offered the release. Parsing comes first and looks only at form, so its tests make do with a
 * made-up signature. The share tests then turn a parsed statement and a clock into hundredths of a
 * percent, and those into a yes or no per installation. The judging tests join these steps with
 * real test signatures and the record of the last accepted statement. Each time is passed in, so
 * no result depends on the day the tests run.
 */
#include "update/release_statement.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/sha256.hpp"
#include "signature/update_signature.hpp"
#include "support/test_signer.hpp"
#include "update/channels.hpp"
#include "update/release_check.hpp"
#include "update/rollout.hpp"

namespace kolbrin::update {
namespace {

// 64 equal bytes have the length of a signature but sign nothing. The parser takes them because it
// checks the form alone; tests that need a valid signature use TestSigner instead.
const std::string signature_line =
    "signature " + base::base64_encode(std::vector<std::uint8_t>(64, 7)) + "\n";
const std::string body = "KOLBRIN-RELEASE 1\nversion 1.5\nsequence 42\nissued 2026-12-01T08:00:00Z\n"
                         "expires 2026-12-15T08:00:00Z\nrollout 10\nphased 7\n";

TEST(ReleaseStatement, ReadsEachFieldAndTheSignedBytes) {
    const auto s = parse_release_statement(body + signature_line);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version, "1.5");
    EXPECT_EQ(s->sequence, 42u);
    EXPECT_EQ(s->issued, 1'796'112'000); // date -u -d 2026-12-01T08:00:00Z +%s
    // Fourteen days after the issue: 14 * 86400 = 1'209'600 seconds more.
    EXPECT_EQ(s->expires, 1'797'321'600);
    EXPECT_EQ(s->expires_text, "2026-12-15T08:00:00Z");
    EXPECT_EQ(s->rollout, 10u);
    EXPECT_EQ(s->phased_days, 7u);
    EXPECT_EQ(s->signed_text, body);
    // '\7' is an octal escape for the byte 7, the one signature_line encodes: the field holds the
    // decoded bytes, not the base64 text.
    EXPECT_EQ(s->signature, std::string(64, '\7'));
    // Written back, the text is the one signed.
    EXPECT_EQ(release_statement_text(*s), body);
    // Without the optional phase.
    const std::string unphased = "KOLBRIN-RELEASE 1\nversion 2\nsequence 0\nissued 1970-01-01T00:00:00Z\n"
                                 "expires 9999-12-31T23:59:59Z\nrollout 0\n";
    // Takes the fields to their edges too: sequence 0, rollout 0, the epoch itself and the last
    // second of a four-digit year.
    const auto u = parse_release_statement(unphased + signature_line);
    ASSERT_TRUE(u);
    // A missing phase is nullopt, not 0; a written "phased 0" is refused, as the next test shows.
    EXPECT_EQ(u->phased_days, std::nullopt);
    EXPECT_EQ(u->rollout, 0u);
    EXPECT_EQ(release_statement_text(*u), unphased);
}

TEST(ReleaseStatement, EveryDamagedFormIsRefusedWithItsLine) {
    const auto with = [](std::string from, const std::string& what, const std::string& by) {
        return from.replace(from.find(what), what.size(), by);
    };
    const std::string whole = body + signature_line;
    const std::pair<std::string, std::size_t> damaged[] = {
        {"", 1},
        {with(whole, "RELEASE 1", "RELEASE 2"), 1},
        {with(whole, "\n", "\r\n"), 1},
        {with(whole, "version 1.5", "version 1,5"), 2},
        {with(whole, "version 1.5", "version "), 2},
        {with(whole, "version 1.5\n", ""), 2},           // a field missing
        {with(whole, "sequence 42", "sequence 042"), 3}, // leading zero
        {with(whole, "sequence 42", "sequence -1"), 3},
        {with(whole, "sequence 42", "sequence 18446744073709551616"), 3}, // beyond 64 bits
        {with(whole, "sequence 42\nissued 2026-12-01T08:00:00Z", "issued 2026-12-01T08:00:00Z\nsequence 42"),
         3},
        {with(whole, "2026-12-01T08:00:00Z", "2026-12-01 08:00:00Z"), 4},
        {with(whole, "2026-12-01T08:00:00Z", "2026-02-29T08:00:00Z"), 4}, // no such day
        {with(whole, "2026-12-01T08:00:00Z", "2026-12-01T24:00:00Z"), 4},
        {with(whole, "2026-12-01T08:00:00Z", "2026-12-01T08:00:60Z"), 4}, // no leap second
        {with(whole, "2026-12-01T08:00:00Z", "2026-12-01T08:00:00+01:00"), 4},
        {with(whole, "2026-12-15T08:00:00Z", "2026-12-01T08:00:00Z"), 5}, // expires as issued
        {with(whole, "rollout 10", "rollout 101"), 6},
        {with(whole, "rollout 10", "rollout 10%"), 6},
        {with(whole, "phased 7", "phased 0"), 7},
        {with(whole, "phased 7", "phased 3651"), 7},
        {with(whole, "phased 7\n", "phased 7\nphased 7\n"), 8}, // a field twice
        {body, 8},                                              // no signature
        {with(whole, signature_line, "signature AAAA\n"), 8},   // not 64 bytes
        {with(whole, signature_line, signature_line.substr(0, signature_line.size() - 1)), 8}, // cut
        {whole + "\n", 9}, // after the signature
        {whole + "comment x\n", 9},
    };
    for (const auto& [text, line] : damaged) {
        // Fresh for each text, so a line number left by the previous one cannot make the check
        // pass.
        base::ParseError error;
        EXPECT_FALSE(parse_release_statement(text, &error)) << text;
        EXPECT_EQ(error.line, line) << text << error.text();
    }
    EXPECT_FALSE(
        parse_release_statement(body + std::string(max_release_statement_size, 'x') + signature_line));
}

TEST(ReleaseStatement, UtcTimesBothWays) {
    for (const char* text : {"1970-01-01T00:00:00Z", "2000-02-29T12:34:56Z", "2026-12-15T08:00:00Z",
                             "2100-03-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        // Parsing and formatting must undo each other. The dates sit on the calendar's exceptions:
        // 2000 is a leap year because 400 divides it, 2100 is not.
        const auto t = parse_utc_time(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(format_utc_time(*t), text);
    }
    // Two days rather than one, because 29 February 2000 lies between them.
    EXPECT_EQ(parse_utc_time("2000-03-01T00:00:00Z").value() - parse_utc_time("2000-02-28T00:00:00Z").value(),
              2 * 86400);
    // Refused in turn: a time before the epoch, a leap day 2100 lacks, months 13 and 0, a month of
    // one digit, a small z and empty text.
    for (const char* text : {"1969-12-31T23:59:59Z", "2100-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                             "2026-00-10T00:00:00Z", "2026-1-01T00:00:00Z", "2026-01-01T00:00:00z", ""})
        EXPECT_FALSE(parse_utc_time(text)) << text;
}

} // namespace
} // namespace kolbrin::update

namespace kolbrin::update {
namespace {

TEST(Rollout, AShareReachesItsPartOfInstallationsAndTheSameOneEachTime) {
    // The first 32 of the digest's 64 hex digits. Hashing a counter gives identifiers that look
    // random yet are the same in each run, so the counts below do not vary.
    const auto identifier = [](int i) {
        const base::Sha256Digest d = base::sha256("installation " + std::to_string(i));
        return base::to_hex(d).substr(0, 32);
    };
    // Shares are in hundredths of a percent: 1'000 is 10 % and 10'000 is everybody. Each bool adds
    // 0 or 1 to its count.
    int at_ten = 0, at_zero = 0, at_all = 0;
    for (int i = 0; i < 10'000; ++i) {
        at_ten += offered(identifier(i), "1.5", 1'000);
        at_zero += offered(identifier(i), "1.5", 0);
        at_all += offered(identifier(i), "1.5", 10'000);
    }
    // 10 % of 10'000 is 1'000. The spread of such a draw is about 30, so 100 either way leaves
    // room for just over three times that.
    EXPECT_GE(at_ten, 900);
    EXPECT_LE(at_ten, 1'100);
    EXPECT_EQ(at_zero, 0);
    EXPECT_EQ(at_all, 10'000);
    // The same installation, the same answer; another version draws anew (some installations
    // outside 1.5's share are inside 1.6's).
    int differ = 0;
    for (int i = 0; i < 1'000; ++i) {
        EXPECT_EQ(offered(identifier(i), "1.5", 1'000), offered(identifier(i), "1.5", 1'000));
        // Counts a change in either direction. Two independent draws at 10 % differ for about 2 *
        // 0.1 * 0.9 = 18 %, some 180 of the 1'000; if the version played no part, none would.
        differ += offered(identifier(i), "1.5", 1'000) != offered(identifier(i), "1.6", 1'000);
    }
    EXPECT_GT(differ, 0);
}

TEST(Rollout, APhasedShareGrowsEvenlyFromItsIssue) {
    auto s = parse_release_statement(body + signature_line).value(); // rollout 10, phased 7
    const Seconds day = 86400;
    // The phase closes the gap between the rollout and 100 % in proportion to the time passed:
    // 1'000 + 9'000 * 3.5 / 7 = 5'500 halfway. It is held at both ends, so a clock before the
    // issue gives no less than the rollout and one long after it no more than 10'000.
    const std::pair<Seconds, std::uint32_t> shares[] = {
        {s.issued - day, 1'000},         // issued in the future: the rollout alone
        {s.issued, 1'000},               // day 0
        {s.issued + 7 * day / 2, 5'500}, // day 3.5: halfway from 10 % to 100 %
        {s.issued + 7 * day, 10'000},    // day 7
        {s.issued + 70 * day, 10'000},
    };
    for (const auto& [now, share] : shares)
        EXPECT_EQ(current_share(s, now), share) << (now - s.issued);
    // Without a phase the rollout stays as it is, however old the statement.
    s.phased_days.reset();
    EXPECT_EQ(current_share(s, s.issued + 70 * day), 1'000);
    // A rollout of 0 with a phase still grows: 10'000 * 3.5 / 7 = 5'000. It holds a release back
    // for good only where no phase is given.
    s.rollout = 0;
    s.phased_days = 7;
    EXPECT_EQ(current_share(s, s.issued + 7 * day / 2), 5'000);
}

} // namespace
} // namespace kolbrin::update

namespace kolbrin::update {
namespace {

// What the updater makes of a statement: each refusal with its message, the share judged for this
// installation, and what it keeps for the next run.
TEST(ReleaseCheck, EachStatementJudgedAgainstTheLastAccepted) {
    // Only the publisher's key goes into the accepted keys; the stranger's signatures are well
    // formed but match none of them.
    const test_support::TestSigner publisher, stranger;
    const std::vector<signature::PublicKey> keys = {publisher.public_key()};
    // The subject is signed along with the text, so a signature made for one purpose does not pass
    // for another. The default is that of stable's statements.
    const auto signed_by = [](const test_support::TestSigner& signer, const std::string& text,
                              std::string_view subject = signature::statement_message_prefix) {
        return signer.signed_statement(text, subject);
    };
    // Leaves out the phase, so the share is the rollout at any time: 50 gives 5'000.
    const auto statement = [](std::uint64_t sequence, unsigned rollout, const char* version = "1.5") {
        return "KOLBRIN-RELEASE 1\nversion " + std::string(version) + "\nsequence " +
               std::to_string(sequence) +
               "\nissued 2026-12-01T08:00:00Z\nexpires 2026-12-15T08:00:00Z\nrollout " +
               std::to_string(rollout) + "\n";
    };
    const Seconds now = *parse_utc_time("2026-12-10T00:00:00Z");
    const std::string current = signed_by(publisher, statement(5, 100));
    // The record pairs the sequence with a digest of the whole signed text. The digest tells the
    // same statement fetched again from another one under the same number.
    const AcceptedStatement accepted_current{5, base::sha256(current)};
    // The identifier is asked for only where the share is neither none nor all.
    int identifier_asked = 0;
    const auto identifier = [&identifier_asked] {
        ++identifier_asked;
        return std::string("00112233445566778899aabbccddeeff");
    };
    struct Case {
        const char* name;
        std::optional<std::string> text;
        // nullopt stands for an updater that has accepted no statement yet.
        std::optional<AcceptedStatement> accepted;
        bool required;
        Seconds now;
        std::string refusal; // empty: accepted
    };
    const std::string gone = message_statement_gone, older = message_statement_older,
                      unsigned_ = message_statement_unsigned;
    const Case cases[] = {
        {"none, never any", std::nullopt, std::nullopt, false, now, ""},
        {"none after one was accepted", std::nullopt, accepted_current, false, now, gone},
        {"none where the build demands one", std::nullopt, std::nullopt, true, now, gone},
        {"the first", current, std::nullopt, false, now, ""},
        {"the same again", current, accepted_current, false, now, ""},
        {"a newer one", signed_by(publisher, statement(6, 100)), accepted_current, false, now, ""},
        {"an older one replayed", signed_by(publisher, statement(4, 100)), accepted_current, false, now,
         older},
        {"the same sequence, other bytes", signed_by(publisher, statement(5, 50)), accepted_current, false,
         now, older},
        {"expired", current, std::nullopt, false, *parse_utc_time("2026-12-15T08:00:01Z"),
         "Die Versionsangabe des Servers ist abgelaufen (gültig bis 2026-12-15T08:00:00Z)"},
        {"issued in the future", current, std::nullopt, false, *parse_utc_time("2026-11-30T00:00:00Z"), ""},
        {"an untrusted key", signed_by(stranger, statement(6, 100)), std::nullopt, false, now, unsigned_},
        {"an archive's signature moved onto it",
         signed_by(publisher, statement(6, 100), signature::signed_message_prefix), std::nullopt, false, now,
         unsigned_},
        {"damaged", current.substr(0, 20), std::nullopt, false, now,
         "Die Versionsangabe des Servers ist beschädigt (Zeile 2: abgeschnitten)"},
    };
    for (const Case& c : cases) {
        try {
            // The view refers to the string in the case table, which outlives the call. Returning
            // normally and throwing are both compared with c.refusal, so a wrong outcome fails
            // either way.
            const ReleaseVerdict v =
                judge_release_statement(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt,
                                        keys, c.accepted, c.required, c.now, identifier);
            EXPECT_EQ(c.refusal, "") << c.name << " was accepted";
            EXPECT_EQ(v.without_statement, !c.text) << c.name;
            if (c.text) {
                EXPECT_EQ(v.accepted, (AcceptedStatement{parse_release_statement(*c.text)->sequence,
                                                         base::sha256(*c.text)}))
                    << c.name;
                EXPECT_EQ(v.version, "1.5") << c.name;
                EXPECT_EQ(v.issued_in_future, c.now < parse_release_statement(*c.text)->issued) << c.name;
            }
        } catch (const base::Failure& f) {
            EXPECT_EQ(f.message(), c.refusal) << c.name;
            EXPECT_EQ(f.kind(), base::FailureKind::release_statement) << c.name;
        }
    }
    // A share of 0 pulls the release: nobody is offered it; at 100 everybody is.
    const auto pulled = judge_release_statement(signed_by(publisher, statement(6, 0)), keys, accepted_current,
                                                false, now, identifier);
    EXPECT_FALSE(pulled.offered);
    EXPECT_EQ(pulled.share, 0u);
    EXPECT_TRUE(judge_release_statement(current, keys, std::nullopt, false, now, identifier).offered);
    // Covers the table above too: its accepted statements have a rollout of 100, and the one with
    // 50 is refused before its share matters.
    EXPECT_EQ(identifier_asked, 0);
    // The verdict is dropped, since here only the asking counts: at 50 % the answer depends on the
    // identifier, so it must be fetched, and just once.
    judge_release_statement(signed_by(publisher, statement(6, 50)), keys, accepted_current, false, now,
                            identifier);
    EXPECT_EQ(identifier_asked, 1);
}

// A channel's statement is signed under a subject naming it: it passes only as that channel's,
// never as stable's or another channel's, nor theirs as it.
TEST(ReleaseCheck, EachChannelsStatementPassesOnlyAsItsOwn) {
    const test_support::TestSigner publisher;
    const std::string text = "KOLBRIN-RELEASE 1\nversion 1.6\nsequence 3\nissued 2026-12-01T08:00:00Z\n"
                             "expires 2026-12-15T08:00:00Z\nrollout 100\n";
    const Seconds now = *parse_utc_time("2026-12-10T00:00:00Z");
    // "b", "beta" and "beta-2" begin alike on purpose: a comparison by prefix would let one pass
    // as another. Of the 16 pairs, 4 pass and 12 throw.
    const char* channels[] = {"stable", "beta", "beta-2", "b"};
    for (const char* signed_for : channels) {
        const std::string statement =
            publisher.signed_statement(text, signature::statement_subject(signed_channel(signed_for)));
        for (const char* judged_as : channels) {
            const auto judge = [&] {
                return judge_release_statement(
                    statement, {publisher.public_key()}, std::nullopt, false, now,
                    [] { return std::string(32, '0'); }, judged_as);
            };
            // Made a std::string so that the characters are compared, not two pointers.
            if (std::string(signed_for) == judged_as)
                EXPECT_EQ(judge().version, "1.6") << signed_for;
            else
                EXPECT_THROW(judge(), base::Failure) << signed_for << " judged as " << judged_as;
        }
    }
    // Stable's subject is the one statements have always had.
    EXPECT_EQ(signature::statement_subject(signed_channel("stable")), signature::statement_message_prefix);
    // The explicit length, 30 characters and the closing zero byte, keeps that zero in the string.
    // It ends the name, so beta's subject is no prefix of beta-2's.
    EXPECT_EQ(signature::statement_subject("beta"), std::string("KOLBRIN-RELEASE-1 channel beta\0", 31));
}

TEST(Channels, NamesAndTheirStatements) {
    // Lower-case letters, digits and hyphens, up to 32 characters: the last name has exactly 32,
    // and its counterpart in the refused list 33.
    for (const char* good : {"stable", "beta", "a", "release-2027", "0", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_TRUE(is_channel_name(good)) << good;
    // The name becomes part of a request path, as the last check shows, so slashes and dots must
    // not get through.
    for (const char* bad :
         {"", "Beta", "be ta", "beta/../x", "beta_1", "b\xc3\xa4", ".", "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_FALSE(is_channel_name(bad)) << bad;
    EXPECT_EQ(channel_statement_path("stable"), "/kb/release");
    EXPECT_EQ(channel_statement_path("beta"), "/kb/channels/beta/release");
}

// What the updater keeps of an accepted statement reads back as it was; anything else of that
// file's is none.
TEST(ReleaseCheck, TheKeptStatementAndIdentifierReadBackStrictly) {
    const AcceptedStatement accepted{42, base::sha256("statement")};
    const std::string kept = format_accepted_statement(accepted);
    EXPECT_EQ(parse_accepted_statement(kept), accepted);
    const auto with = [&kept](const std::string& what, const std::string& by) {
        std::string t = kept;
        return t.replace(t.find(what), what.size(), by);
    };
    // Reading is as strict as writing: refused are an empty file, a missing final newline, an
    // extra line, a leading zero, a sign, a capital in the keyword, a digest of 63 digits and a
    // capital hex digit.
    for (const std::string& damaged :
         {std::string(), kept.substr(0, kept.size() - 1), kept + "x\n", with("42", "042"), with("42", "-1"),
          with("sequence", "Sequence"),
          with(base::to_hex(accepted.digest), base::to_hex(accepted.digest).substr(1)),
          with("sha256 " + base::to_hex(accepted.digest).substr(0, 1), "sha256 A")})
        EXPECT_FALSE(parse_accepted_statement(damaged)) << damaged;
    // Two draws must differ, as each installation's place in a rollout hangs on its identifier.
    const std::string a = new_rollout_identifier(), b = new_rollout_identifier();
    EXPECT_TRUE(is_rollout_identifier(a)) << a;
    EXPECT_NE(a, b);
    // Exactly 32 lower-case hex digits are required: here are none, 31, 33, capitals, and a "g" at
    // the end.
    const std::vector<std::string> not_ones = {"", a.substr(1), a + "0", "0123456789ABCDEF0123456789abcdef",
                                               "0123456789abcdef0123456789abcdeg"};
    for (const std::string& not_one : not_ones)
        EXPECT_FALSE(is_rollout_identifier(not_one)) << not_one;
}

} // namespace
} // namespace kolbrin::update
