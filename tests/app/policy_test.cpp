// What administrators set, read alike from the registry and the policy file: each name's values,
// what is ignored and why, and the policies' place over the user's choice and the environment.
#include "app/policy.hpp"

#include <gtest/gtest.h>

#include "app/system.hpp"

namespace kolbrin::app {
namespace {

TEST(Policy, EachNameTakesItsOwnValuesAndIgnoresTheRest) {
    Policies p;
    apply_policy_file(p,
                      "# deployment of 2027-01\n"
                      "\n"
                      "UpdatesDisabled 1\n"
                      "Channel beta\n"
                      "Channel nightly\n" // the first counts
                      "MaximumVersion 2.10\n"
                      "AllowSkip 0\n"
                      "Server https://mirror.example:8443\n"
                      "Unknown 1\n"
                      "NoValue\n"
                      "Two  blanks\n",
                      "update-policy", true);
    EXPECT_TRUE(p.updates_disabled);
    EXPECT_EQ(p.channel, "beta");
    EXPECT_EQ(p.maximum_version, "2.10");
    EXPECT_EQ(p.allow_skip, false);
    EXPECT_EQ(p.server, "https://mirror.example:8443");
    EXPECT_EQ(policies_text(p), "UpdatesDisabled 1, Channel beta, MaximumVersion 2.10, AllowSkip 0, Server "
                                "https://mirror.example:8443");
    EXPECT_EQ(p.notes, (std::vector<std::string>{
                           "Richtlinie \"Channel\" steht in update-policy mehrmals: es gilt die erste",
                           "Richtlinie \"Unknown\" in update-policy Zeile 9 wird nicht beachtet: unbekannt",
                           "Zeile 10 in update-policy ist nicht NAME WERT und wird nicht beachtet",
                           "Zeile 11 in update-policy ist nicht NAME WERT und wird nicht beachtet",
                       }));

    // Values that do not parse are ignored, each with its reason; the others apply.
    struct Case {
        const char* name;
        long number;      // -1: none
        const char* text; // null: none
        bool https_only;
        std::string why; // empty: applied
    };
    const Case cases[] = {
        {"UpdatesDisabled", 2, nullptr, false, "weder 0 noch 1"},
        {"UpdatesDisabled", -1, "yes", false, "weder 0 noch 1"},
        {"UpdatesDisabled", -1, nullptr, false, "kein Zahlenwert (REG_DWORD)"},
        {"AllowSkip", 1, nullptr, false, ""},
        {"Channel", -1, "Beta", false, "kein Kanalname"},
        {"Channel", 7, nullptr, false, "kein Text (REG_SZ)"},
        {"MaximumVersion", -1, "2.x", false, "keine Versionsnummer"},
        {"Server", -1, "http://mirror.example", true, "dieser Updater nimmt nur einen https-Server"},
        {"Server", -1, "http://mirror.example", false, ""},
        {"Server", -1, "mirror example", false, "keine Serveradresse"},
    };
    for (const Case& c : cases) {
        Policies one;
        PolicyValue value;
        if (c.number >= 0) value.number = static_cast<std::uint32_t>(c.number);
        if (c.text != nullptr) value.text = c.text;
        EXPECT_EQ(apply_policy(one, c.name, value, "HKLM", c.https_only), c.why.empty()) << c.name;
        if (!c.why.empty()) {
            ASSERT_EQ(one.notes.size(), 1u) << c.name;
            EXPECT_EQ(one.notes[0],
                      "Richtlinie \"" + std::string(c.name) + "\" in HKLM wird nicht beachtet: " + c.why);
            EXPECT_FALSE(policy_set(one, c.name)) << c.name;
        } else {
            EXPECT_TRUE(policy_set(one, c.name)) << c.name;
        }
    }
}

// The policy's server replaces the environment's, and, where the machine set it, the build's,
// which the instance with administrator rights asks.
TEST(Policy, TheServerGoesOverTheEnvironmentsAndTheBuilds) {
    for (bool by_machine : {true, false}) {
        Settings s = settings_from({"1.4"}, "/opt/kolbrin/", "env.example", "build.example", false, "", "");
        Policies p;
        p.server = "mirror.example";
        p.server_by_machine = by_machine;
        apply_policies(s, p);
        EXPECT_EQ(s.update_host, "mirror.example");
        EXPECT_EQ(s.build_host, by_machine ? "mirror.example" : "build.example");
    }
}

} // namespace
} // namespace kolbrin::app
