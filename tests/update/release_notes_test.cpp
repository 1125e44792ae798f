/*
 * Checks the life of a version's notes document: a ReleaseNotes value becomes text, is signed
 * under a subject made from its version, and is read back and verified for the version asked for.
 * The tests share one signer and one sample document; the refusal table damages that sample in one
 * way per row and expects the matching reason. Because those reasons carry line numbers, the
 * sample's layout and the table must change together. The last two tests cover the download size
 * shown to users and the check on a publisher's raw notes file.
 */
#include "update/release_notes.hpp"

#include <gtest/gtest.h>

#include "support/test_signer.hpp"

namespace kolbrin::update {
namespace {

// One key pair for the whole run: each TestSigner has a key of its own, so a new one per call
// would sign with one key and verify with another.
const test_support::TestSigner& signer() {
    static const test_support::TestSigner s;
    return s;
}

ReleaseNotes notes_of_1_6() {
    ReleaseNotes n;
    n.version = "1.6";
    n.full_size = 123'456'789;
    n.deltas = {{"1.5", 2'000'000}, {"1.4", 3'100'000}};
    n.sections = {{"1.6", {"Schneller beim Start.", "", "- Neue Knöpfe", "- Weniger Fehler"}},
                  {"1.5", {"Das erste Update mit Neuigkeiten."}}};
    return n;
}

// The version goes into the signed subject independently of the one inside the text, so a test can
// make the two disagree.
std::string signed_document(const std::string& text, const std::string& version = "1.6") {
    return signer().signed_statement(text, notes_subject(version));
}

// A document as the publisher writes it reads back whole and verifies for its version.
TEST(ReleaseNotes, ADocumentReadsBackAndVerifiesForItsVersion) {
    const ReleaseNotes written = notes_of_1_6();
    const std::string text = signed_document(release_notes_text(written));
    std::string why;
    const auto read = verified_release_notes(text, "1.6", {signer().public_key()}, &why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(read->full_size, written.full_size);
    EXPECT_EQ(read->deltas, written.deltas);
    EXPECT_EQ(read->sections, written.sections);
    EXPECT_FALSE(read->important);
    // Writing the parsed value again must give the very bytes that were signed, which also covers
    // fields not compared above.
    EXPECT_EQ(release_notes_text(*read), read->signed_text);
}

// Every damaged or foreign form is refused with its reason: nothing of it is shown.
TEST(ReleaseNotes, EveryDamagedFormIsRefusedWithItsReason) {
    const std::string good = release_notes_text(notes_of_1_6());
    const test_support::TestSigner stranger;
    const auto with_line = [&](const std::string& line) {
        std::string t = good;
        return t + line + "\n";
    };
    ReleaseNotes long_one = notes_of_1_6();
    long_one.sections[0].lines = {std::string(max_version_notes + 1, 'a')};
    ReleaseNotes too_much = notes_of_1_6();
    too_much.sections.clear();
    for (int v = 60; v > 55; --v)
        too_much.sections.push_back({"1." + std::to_string(v - 55), {std::string(max_version_notes, 'a')}});
    too_much.version = "1.6";
    ReleaseNotes unordered = notes_of_1_6();
    std::swap(unordered.sections[0], unordered.sections[1]);
    ReleaseNotes above = notes_of_1_6();
    above.sections[0].version = "1.7";
    ReleaseNotes twice = notes_of_1_6();
    twice.deltas.push_back({"1.5", 1});
    struct Case {
        const char* name;
        std::string text;
        std::string reason; // the start of what the log says
    };
    const Case cases[] = {
        {"signed by another key", stranger.signed_statement(good, notes_subject("1.6")),
         "nicht gültig signiert"},
        {"signed for another version", signed_document(good, "1.5"), "nicht gültig signiert"},
        {"another version's document",
         signed_document(release_notes_text([] {
                             // A consistent 1.5 document: the old 1.5 section is dropped and the
                             // 1.6 one renamed, since a section above the document's version would
                             // be refused as unreadable before the version is compared.
                             ReleaseNotes n = notes_of_1_6();
                             n.version = "1.5";
                             n.sections.pop_back();
                             n.sections[0].version = "1.5";
                             return n;
                         }()),
                         "1.5"),
         "für die Version 1.5"},
        {"signed as a release statement", signer().signed_statement(good), "nicht gültig signiert"},
        {"cut off", signed_document(good).substr(0, good.size() + 20), "unlesbar (Zeile 14: abgeschnitten)"},
        {"without its signature", good, "unlesbar (Zeile 14: abgeschnitten)"},
        {"a section too long", signed_document(release_notes_text(long_one)), "unlesbar (Zeile 8: zu lange"},
        {"too much in all", signed_document(release_notes_text(too_much)),
         "unlesbar (Zeile 14: zu viele Neu"},
        {"out of order", signed_document(release_notes_text(unordered)),
         "unlesbar (Zeile 9: Neuigkeiten außer"},
        {"a section above the version", signed_document(release_notes_text(above)),
         "unlesbar (Zeile 7: Neuigkeiten außer"},
        {"a delta twice", signed_document(release_notes_text(twice)), "unlesbar (Zeile 7: doppeltes Delta"},
        {"bad UTF-8", signed_document(with_line("notes 1.2 1\n|caf\xc3")), "unlesbar (Zeile 15: kein UTF-8"},
        {"a control character", signed_document(with_line("notes 1.2 1\n|\x1b[31mrot")),
         "unlesbar (Zeile 15: ein Steuerzeichen"},
        {"a bidirectional override",
         signed_document(with_line("notes 1.2 1\n|\xe2\x80\xae"
                                   "abc")),
         "unlesbar (Zeile 15: eine Umkehrung"},
        {"a carriage return", signed_document(with_line("notes 1.2 1\n|zwei\rZeilen")),
         "unlesbar (Zeile 15: ein Steuerzeichen"},
        {"an unknown line", signed_document(with_line("link https://example.com")),
         "unlesbar (Zeile 14: unbekannte Zeile"},
        {"text after the signature", signed_document(good) + "more\n",
         "unlesbar (Zeile 14: nach der Signatur"},
        {"another kind", signed_document("KOLBRIN-RELEASE 1\n"), "unlesbar (Zeile 1: keine Neuigkeiten"},
        {"too large", std::string(max_notes_document_size + 1, 'a'), "unlesbar (zu groß"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(verified_release_notes(c.text, "1.6", {signer().public_key()}, &why)) << c.name;
        // Only the start is compared; the rest of the message may vary.
        EXPECT_TRUE(why.starts_with(c.reason)) << c.name << ": " << why;
    }
}

// Units are decimal, and rounding decides the unit: 999'500 bytes would round to 1000 kB and so
// becomes 1,0 MB, as 999'950'000 becomes 1,0 GB. Anything under 1'500 bytes, even zero, shows as 1
// kB.
TEST(ReleaseNotes, TheSizeOfTheDownloadIsRoundedHalfUpInTheUnitItReaches) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1 kB"},
        {499, "1 kB"},
        {1'499, "1 kB"},
        {1'500, "2 kB"},
        {999'499, "999 kB"},
        {999'500, "1,0 MB"},
        {999'600, "1,0 MB"},
        {1'249'999, "1,2 MB"},
        {1'250'000, "1,3 MB"},
        {999'949'999, "999,9 MB"},
        {999'950'000, "1,0 GB"},
        {12'345'678'901, "12,3 GB"},
    };
    for (const auto& [bytes, shown] : cases)
        EXPECT_EQ(download_size_text(bytes), std::string("Größe des Downloads: ") + shown) << bytes;
}

// A publisher's notes file: UTF-8 text with line breaks only, at most 16 KiB.
TEST(ReleaseNotes, APublishersNotesFileIsTextWithLineBreaksOnly) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Neu:\r\n- Knöpfe\r\n", std::nullopt},
        {"caf\xc3", "Die Neuigkeiten enthalten in Zeile 1 kein UTF-8."},
        {"eins\nzwei\tdrei", "Die Neuigkeiten enthalten in Zeile 2 ein Steuerzeichen."},
        {"\xe2\x80\xae"
         "abc",
         "Die Neuigkeiten enthalten in Zeile 1 eine Umkehrung der Schreibrichtung."},
        {std::string(max_version_notes + 1, 'a'), "Die Neuigkeiten sind länger als 16384 Bytes."},
    };
    for (const auto& [text, problem] : cases)
        EXPECT_EQ(notes_text_problem(text), problem) << text.substr(0, 20);
    // The carriage returns go and blank lines at the end are dropped.
    EXPECT_EQ(notes_lines("Neu:\r\n- Knöpfe\r\n\r\n"), (std::vector<std::string>{"Neu:", "- Knöpfe"}));
}

} // namespace
} // namespace kolbrin::update
