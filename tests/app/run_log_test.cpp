// The run's log: a file operation that the transaction retries is written once, with the count.
#include "app/run_log.hpp"

#include <gtest/gtest.h>

#include "install/installation.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;

// Refuses, as a virus scanner's open file would, the first `refusals` renames of staged files
// into place.
class BusyFiles : public install::FileSystemWrapper {
public:
    explicit BusyFiles(int refusals)
        : FileSystemWrapper(install::system_file_system()), refusals_(refusals) {}
    void rename(const std::string& from, const std::string& to) override {
        // A staged file moves from a folder named new to a place outside the updater's folder, for
        // example from new/0 to kolbrin.exe. The countdown stands last in the condition, so other
        // renames do not use up refusals.
        if (fs::u8path(from).parent_path().filename() == "new" &&
            to.find("kolbrin-update") == std::string::npos && refusals_-- > 0)
            throw install::SystemFailure("Datei besetzt", 32, true);
        FileSystemWrapper::rename(from, to);
    }
    // Returns at once, so the retries cost the test no waiting time.
    void pause(std::chrono::milliseconds) override {}

private:
    int refusals_;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(RunLog, AFileOperationRetriedIsWrittenOnceWithItsCount) {
    const std::string archive = test_support::build_zip({{.name = "kolbrin.exe", .data = "new"}});
    struct Case {
        // With 3, the fourth try succeeds after 3 retries. 1000 outlasts the limit: 20 tries are
        // one first attempt and 19 retries, and the commit fails.
        int refusals;
        bool committed;
        std::string retried; // the one line of the retries
    };
    // The transaction tries a refused rename 20 times in all.
    for (const Case& c : {Case{3, true, "Dateioperation wiederholt (3-mal): Datei besetzt"},
                          Case{1000, false, "Dateioperation wiederholt (19-mal): Datei besetzt"}}) {
        test_support::TempDir dir;
        test_support::write_tree(dir.path(), {{"kolbrin.exe", "old"}});
        // The trailing separator lets the log's name be appended directly to form its path.
        const std::string directory =
            test_support::utf8(dir.path()) + static_cast<char>(fs::path::preferred_separator);
        BusyFiles busy(c.refusals);
        {
            RunLog log(directory + run_log_name);
            // Wraps the busy file system, so each refusal passes through the logging layer before
            // the transaction sees it. busy and log are declared earlier and therefore outlive it.
            LoggedFileSystem files(busy, log);
            install::Installation installation(directory, files);
            installation.lock();
            test_support::prepare_archive(installation, archive);
            bool committed = true;
            try {
                installation.commit();
            } catch (const install::CommitFailure&) {
                committed = false;
            }
            EXPECT_EQ(committed, c.committed) << c.refusals;
            // A marker written after the commit, to check below that the failure was logged before
            // later lines and not held back.
            log.line("end of the commit");
        }
        const std::string text = test_support::read_file(dir.path() / "update.log");
        EXPECT_EQ(occurrences(text, "Dateioperation wiederholt"), 1u) << text;
        EXPECT_EQ(occurrences(text, c.retried), 1u) << text;
        // The last failure is the failure, written before what follows it.
        const std::size_t failed = text.find("Dateioperation fehlgeschlagen: Datei besetzt");
        EXPECT_EQ(occurrences(text, "Dateioperation fehlgeschlagen"), c.committed ? 0u : 1u) << text;
        if (!c.committed) {
            // find returns npos, the largest value, for a missing text, so a missing failure line
            // would fail the second comparison.
            EXPECT_LT(text.find(c.retried), failed) << text;
            EXPECT_LT(failed, text.find("end of the commit")) << text;
        }
    }
}

TEST(RunLog, ControlCharactersAreWrittenAsHexadecimalCodes) {
    test_support::TempDir dir;
    {
        RunLog log(test_support::utf8(dir.path() / "update.log"));
        log.line("Angebotene Version \"\x1B[2J\x1B]0;x\x07\r\xC2\x85\xC3\xA4\"");
    }
    const std::string text = test_support::read_file(dir.path() / "update.log");
    // The bytes C2 85 are the control character U+0085 and become \x85, while C3 A4, an ä, stays
    // as it is. The carriage return becomes \x0D, so the message remains one line. The search
    // starts at the space before the message, leaving whatever precedes it unchecked.
    EXPECT_NE(text.find(" Angebotene Version \"\\x1B[2J\\x1B]0;x\\x07\\x0D\\x85\xC3\xA4\"\n"),
              std::string::npos)
        << text;
}

} // namespace
} // namespace kolbrin::app
