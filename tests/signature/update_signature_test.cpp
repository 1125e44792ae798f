#include "base/base64.hpp"
#include "signature/update_signature.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "support/test_signer.hpp"
#include "support/zip_builder.hpp"
#include "zip/zip_reader.hpp"

namespace kolbrin::signature {
namespace {

std::string refusal(std::string_view version, const std::string& archive,
                    const std::vector<PublicKey>& keys) {
    try {
        check_update_signature(version, {archive.data(), archive.size()}, keys);
        return "";
    } catch (const base::Failure& f) {
        return f.message();
    }
}

const std::string archive = test_support::build_zip(
    {{.name = "kolbrin.exe", .data = std::string(5000, 'k')}, {.name = "data/x.txt", .data = "1.5"}},
    "old comment");

TEST(UpdateSignature, OnlyAnUnchangedArchiveSignedForItsVersionByATrustedKeyPasses) {
    test_support::TestSigner publisher, other, second_trusted;
    const std::vector<PublicKey> trusted = {publisher.public_key(), second_trusted.public_key()};
    const std::string good = publisher.signed_archive(archive, "1.5");
    EXPECT_EQ(refusal("1.5", good, trusted), "");
    EXPECT_EQ(refusal("1.5", second_trusted.signed_archive(archive, "1.5"), trusted), ""); // a rotated key

    const std::string invalid = "Die Signatur des Update-Archivs ist ungültig";
    const std::string unsigned_message = "Das Update-Archiv ist nicht signiert";
    const zip::EndRecord end = zip::find_end_record({good.data(), good.size()});
    // One changed byte anywhere in the signed range: in an entry, the central directory, the end record.
    for (std::size_t at : {std::size_t{0}, std::size_t{40}, std::size_t{end.directory_offset - 3},
                           std::size_t{end.directory_offset + 10}, end.offset + 4, end.offset + 19}) {
        std::string changed = good;
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        EXPECT_NE(refusal("1.5", changed, trusted), "") << "byte " << at;
    }
    std::string garbled = good;
    garbled[garbled.size() - 5] = garbled[garbled.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_EQ(refusal("1.5", garbled, trusted), invalid);
    std::string not_base64 = good;
    not_base64[not_base64.size() - 10] = '*';
    EXPECT_EQ(refusal("1.5", not_base64, trusted), invalid);
    EXPECT_EQ(refusal("1.5", good + "appended", trusted), unsigned_message);
    EXPECT_EQ(refusal("1.5", archive, trusted), unsigned_message); // the old comment
    EXPECT_EQ(refusal("1.5", test_support::build_zip({{.name = "a", .data = "b"}}), trusted),
              unsigned_message);
    EXPECT_EQ(refusal("1.6", good, trusted), invalid);  // signed for 1.5, served as 1.6
    EXPECT_EQ(refusal("1.50", good, trusted), invalid); // the version text, not its number, is signed
    EXPECT_EQ(refusal("1.5", other.signed_archive(archive, "1.5"), trusted), invalid);
    EXPECT_EQ(refusal("1.5", good, {}), invalid);
    EXPECT_EQ(refusal("1.5", "", trusted), "Stream-Lesefehler");
}

TEST(UpdateSignature, ADeltaIsBoundToItsPairAndNeverPassesForAFullArchive) {
    test_support::TestSigner publisher;
    const std::vector<PublicKey> trusted = {publisher.public_key()};
    const std::string delta = publisher.signed_for(archive, delta_subject("1.5", "1.3"));
    auto delta_refusal = [&](std::string_view version, std::string_view from, const std::string& bytes) {
        try {
            check_delta_signature(version, from, {bytes.data(), bytes.size()}, trusted);
            return std::string();
        } catch (const base::Failure& f) {
            return f.message();
        }
    };
    const std::string invalid = "Die Signatur des Update-Archivs ist ungültig";
    EXPECT_EQ(delta_refusal("1.5", "1.3", delta), "");
    EXPECT_EQ(delta_refusal("1.5", "1.4", delta), invalid); // another installed version
    EXPECT_EQ(delta_refusal("1.6", "1.3", delta), invalid);
    EXPECT_EQ(delta_refusal("1.3", "1.5", delta), invalid); // the pair the other way round
    EXPECT_EQ(refusal("1.5", delta, trusted), invalid);     // a delta served as the full archive
    EXPECT_EQ(delta_refusal("1.5", "1.3", publisher.signed_archive(archive, "1.5")), invalid);
}

TEST(UpdateSignature, WhatTheExtractionReadsMustBeSigned) {
    test_support::TestSigner publisher;
    // A stored entry whose recorded size runs on through the end record into the signature: the
    // signature itself is sound, but the entry's data would be unsigned bytes.
    std::string zip = test_support::build_zip({{.name = "a", .data = "12345", .method = 0}});
    const zip::EndRecord end = zip::find_end_record({zip.data(), zip.size()});
    const std::uint32_t size = static_cast<std::uint32_t>(end.offset + 40 - 31);
    for (int k = 0; k < 4; ++k)
        zip[end.directory_offset + 20 + k] = static_cast<char>(size >> (8 * k));
    const std::string signed_zip = publisher.signed_archive(zip, "1.5");
    const std::string message = refusal("1.5", signed_zip, {publisher.public_key()});
    EXPECT_NE(message, "");
    EXPECT_NE(message, "Die Signatur des Update-Archivs ist ungültig")
        << "refused for its signature, not its extent";
}

// Only the text before the signature line, signed under the statement's own subject by a trusted
// key, passes; an archive's signature moved onto a statement does not, nor the statement's onto an
// archive.
TEST(UpdateSignature, AReleaseStatementOnlyAsAStatementByATrustedKey) {
    const std::string body = "KOLBRIN-RELEASE 1\nversion 1.5\nsequence 1\n";
    const test_support::TestSigner publisher, stranger;
    const auto statement_signature = [](const test_support::TestSigner& signer, std::string_view subject,
                                        std::string_view text) {
        const auto raw = signer.sign({subject, text});
        return std::string(raw.begin(), raw.end());
    };
    const std::vector<PublicKey> trusted = {publisher.public_key()};
    const std::string_view subject = statement_message_prefix;
    EXPECT_TRUE(release_statement_signed(body, statement_signature(publisher, subject, body), trusted));
    EXPECT_FALSE(release_statement_signed(body, statement_signature(stranger, subject, body), trusted));
    EXPECT_FALSE(
        release_statement_signed(body + " ", statement_signature(publisher, subject, body), trusted));
    // The same bytes signed as an archive's message or a delta's.
    EXPECT_FALSE(
        release_statement_signed(body, statement_signature(publisher, signed_message_prefix, body), trusted));
    EXPECT_FALSE(
        release_statement_signed(body, statement_signature(publisher, delta_message_prefix, body), trusted));
    EXPECT_FALSE(release_statement_signed(body, "short", trusted));
}

TEST(PublicKeys, SettingsParse) {
    test_support::TestSigner a, b;
    const auto ka = a.public_key(), kb = b.public_key();
    const std::string text = base::base64_encode(ka) + " , " + base::base64_encode(kb);
    auto keys = parse_public_keys(text);
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, (std::vector<PublicKey>{ka, kb}));
    EXPECT_EQ(parse_public_keys("")->size(), 0u);
    EXPECT_FALSE(parse_public_keys("AAAA"));                                   // too short
    EXPECT_FALSE(parse_public_keys(base::base64_encode(ka) + ",not base64!")); // one bad key spoils all
    EXPECT_EQ(base::base64_encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
    EXPECT_EQ(base::base64_decode("Zm9vYg=="), (std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}));
    EXPECT_FALSE(base::base64_decode("Zm9vYh=="));
}

} // namespace
} // namespace kolbrin::signature
