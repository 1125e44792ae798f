// The policies in the registry: the machine's first, the user's for what the machine's leave
// unset (never for the instance with administrator rights), each value of the type its name
// takes. A key of the test's own stands in for SOFTWARE\Policies\Kolbrin\Update.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "app/policy.hpp"
#include "base/wide_text_win32.hpp"

namespace kolbrin::app {
namespace {

struct TestKey {
    std::string path = "SOFTWARE\\KolbrinTest\\Policy-" + std::to_string(::GetCurrentProcessId());
    HKEY machine = nullptr, user = nullptr;
    TestKey() {
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &machine, nullptr);
        ::RegCreateKeyExW(HKEY_CURRENT_USER, base::wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &user, nullptr);
    }
    ~TestKey() {
        ::RegCloseKey(machine);
        ::RegCloseKey(user);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, base::wide(path).c_str());
        ::RegDeleteTreeW(HKEY_CURRENT_USER, base::wide(path).c_str());
    }
    static void text(HKEY key, const wchar_t* name, const std::wstring& value) {
        ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    static void number(HKEY key, const wchar_t* name, DWORD value) {
        ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
};

TEST(PolicyRegistry, TheMachinesFirstThenTheUsersEachOfItsType) {
    TestKey key;
    ASSERT_NE(key.machine, nullptr);
    ASSERT_NE(key.user, nullptr);
    TestKey::text(key.machine, L"Channel", L"beta");
    TestKey::text(key.machine, L"AllowSkip", L"0");     // not a REG_DWORD: ignored
    TestKey::number(key.machine, L"MaximumVersion", 5); // not a REG_SZ: ignored
    TestKey::text(key.user, L"Channel", L"nightly");    // the machine's decides
    TestKey::number(key.user, L"AllowSkip", 0);
    TestKey::number(key.user, L"UpdatesDisabled", 1);
    TestKey::text(key.user, L"Server", L"https://mirror.example");

    const Policies both = sys::read_policies_from(key.path, false, false);
    EXPECT_EQ(both.channel, "beta");
    EXPECT_EQ(both.allow_skip, false);
    EXPECT_FALSE(both.maximum_version);
    EXPECT_TRUE(both.updates_disabled);
    EXPECT_EQ(both.server, "https://mirror.example");
    EXPECT_FALSE(both.server_by_machine);
    const std::string where = "HKLM\\" + key.path;
    EXPECT_EQ(
        both.notes,
        (std::vector<std::string>{
            "Richtlinie \"AllowSkip\" in " + where + " wird nicht beachtet: kein Zahlenwert (REG_DWORD)",
            "Richtlinie \"MaximumVersion\" in " + where + " wird nicht beachtet: kein Text (REG_SZ)",
            "Richtlinien aus der Registrierung (" + key.path +
                "): UpdatesDisabled 1, Channel beta, AllowSkip 0, Server https://mirror.example",
        }));

    // The instance with administrator rights reads the machine's alone.
    const Policies machine = sys::read_policies_from(key.path, true, false);
    EXPECT_EQ(machine.channel, "beta");
    EXPECT_FALSE(machine.allow_skip);
    EXPECT_FALSE(machine.updates_disabled);
    EXPECT_FALSE(machine.server);

    // No key at all: nothing to say.
    EXPECT_TRUE(sys::read_policies_from(key.path + "-none", false, false).notes.empty());
}

} // namespace
} // namespace kolbrin::app
