// Win32 only: the user's Internet settings, read through WinHTTP.
#include <windows.h>

#include <winhttp.h>

#include <future>
#include <memory>
#include <thread>

#include "base/wide_text_win32.hpp"
#include "net/proxy_settings.hpp"

namespace kolbrin::net {
namespace {

// Strings WinHTTP hands over, freed with GlobalFree.
struct GlobalText {
    LPWSTR text = nullptr;
    ~GlobalText() {
        if (text != nullptr) ::GlobalFree(text);
    }
    std::string narrow() const { return text != nullptr ? base::narrow(text) : std::string(); }
};

// What a proxy script names for the URL, in a proxy list and a bypass list; nullopt when there is
// no script, it cannot be had, or it names nothing. Blocks (auto-detection can wait for a
// network that is not there): the caller runs it on a helper thread.
std::optional<std::pair<std::string, std::string>> script_proxy(bool auto_detect, std::wstring script_url,
                                                                std::wstring url) {
    HINTERNET session = ::WinHttpOpen(L"Kolbrin", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!script_url.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script_url.c_str();
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    std::optional<std::pair<std::string, std::string>> found;
    if (::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
        GlobalText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)
            found = std::pair{proxy.narrow(), bypass.narrow()};
        else
            found = std::pair{std::string(), std::string()}; // the script says: direct
    }
    ::WinHttpCloseHandle(session);
    return found;
}

} // namespace

Route system_route(const Authority& server, const Tick& tick) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
    GlobalText script_url{settings.lpszAutoConfigUrl}, manual{settings.lpszProxy},
        bypass{settings.lpszProxyBypass};
    if (settings.fAutoDetect || script_url.text != nullptr) {
        // On a helper thread of its own, which owns everything it uses: when the deadline passes
        // first, it is left to finish alone and its answer is dropped.
        auto ask = std::make_shared<std::packaged_task<std::optional<std::pair<std::string, std::string>>()>>(
            [auto_detect = settings.fAutoDetect != FALSE,
             url = script_url.text != nullptr ? std::wstring(script_url.text) : std::wstring(),
             target = base::wide("http://" + server.text() + "/")] {
                return script_proxy(auto_detect, url, target);
            });
        auto answer = ask->get_future();
        std::thread([ask] { (*ask)(); }).detach();
        const auto deadline = std::chrono::steady_clock::now() + proxy_script_deadline;
        while (answer.wait_for(tick_interval) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            if (tick) tick();
        if (answer.wait_for(Milliseconds(0)) == std::future_status::ready) {
            if (const auto found = answer.get()) {
                if (found->first.empty() || bypass_list_names(found->second, server)) return std::nullopt;
                return route_from_proxy_list(found->first);
            }
        }
    }
    if (manual.text == nullptr || bypass_list_names(bypass.narrow(), server)) return std::nullopt;
    return route_from_proxy_list(manual.narrow());
}

} // namespace kolbrin::net
