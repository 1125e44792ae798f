// Win32 only: the policies in the registry, HKLM\SOFTWARE\Policies\Kolbrin\Update, then HKCU's
// for what the machine's leave unset (where policies are written; only administrators may write
// the machine's). REG_DWORD for the flags, REG_SZ for the rest.
#include <windows.h>

#include <cstring>
#include <vector>

#include "app/policy.hpp"
#include "base/wide_text_win32.hpp"

namespace kolbrin::app::sys {
namespace {

// The longest text a value may hold that is read at all (a server's address is the longest).
constexpr DWORD max_text_bytes = 2048;

// Every value of `root`\`subkey`, applied where `policies` does not hold one of its name yet;
// false where there is no such key.
bool apply_key(Policies& policies, HKEY root, const std::wstring& subkey, const std::string& where,
               bool https_only) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD name_length = 256, type = 0;
        BYTE data[max_text_bytes + sizeof(wchar_t)];
        DWORD size = max_text_bytes;
        const LONG status = ::RegEnumValueW(key, index, name, &name_length, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        const std::string value_name = status == ERROR_MORE_DATA && name_length >= 256
                                           ? std::string("(zu langer Name)")
                                           : base::narrow({name, name_length});
        if (policy_set(policies, value_name)) continue; // the machine's decides
        PolicyValue value;
        value.typed = true;
        if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD number = 0;
            std::memcpy(&number, data, sizeof number);
            value.number = number;
        } else if (status == ERROR_SUCCESS && type == REG_SZ) {
            std::wstring text(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0')
                text.pop_back();
            value.text = base::narrow(text);
        } else if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
            break;
        }
        apply_policy(policies, value_name, value, where, https_only);
    }
    ::RegCloseKey(key);
    return true;
}

} // namespace

Policies read_policies_from(const std::string& place, bool machine_only, bool https_only) {
    Policies policies;
    const std::wstring subkey = base::wide(place);
    bool found = apply_key(policies, HKEY_LOCAL_MACHINE, subkey, "HKLM\\" + place, https_only);
    policies.server_by_machine = policies.server.has_value();
    if (!machine_only)
        found = apply_key(policies, HKEY_CURRENT_USER, subkey, "HKCU\\" + place, https_only) || found;
    if (found)
        policies.notes.push_back("Richtlinien aus der Registrierung (" + place +
                                 "): " + policies_text(policies));
    return policies;
}

Policies read_policies(bool machine_only, bool https_only) {
    return read_policies_from("SOFTWARE\\Policies\\Kolbrin\\Update", machine_only, https_only);
}

} // namespace kolbrin::app::sys
