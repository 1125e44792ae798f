// Win32 only: the user's Internet settings, read through WinHTTP. A proxy script (or the
// auto-detection of one) is evaluated in a child process of the updater's own image, so that a
// script that hangs, loops or grows without end takes nothing of the updater with it: the child
// is ended when the deadline passes, and a job ends it with the updater in any case.
#include <windows.h>

#include <winhttp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/wide_text_win32.hpp"
#include "net/proxy_settings.hpp"

namespace kolbrin::net {
namespace {

// What a child may send back, and what a request to it may hold: far more than any proxy list.
constexpr DWORD max_message = 64 * 1024;
// The memory a child may commit: a script that grows without end is stopped there.
constexpr SIZE_T child_memory_limit = 512u << 20;

// Strings WinHTTP hands over, freed with GlobalFree.
struct GlobalText {
    LPWSTR text = nullptr;
    ~GlobalText() {
        if (text != nullptr) ::GlobalFree(text);
    }
    std::string narrow() const { return text != nullptr ? base::narrow(text) : std::string(); }
};

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset() {
        if (h != nullptr) ::CloseHandle(h);
        h = nullptr;
    }
};

// What the script names for the URL: a proxy list and a bypass list; both empty for direct.
using ScriptAnswer = std::pair<std::string, std::string>;

// Asks WinHTTP, in this process (the child's side). nullopt when there is no script or it cannot
// be had.
std::optional<ScriptAnswer> evaluate_script(bool auto_detect, const std::wstring& script_url,
                                            const std::wstring& url) {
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
    // In this process, which the parent ends at its deadline, not in a service of the system's;
    // where WinHTTP does not know the flag, as it chooses.
    options.dwFlags |= WINHTTP_AUTOPROXY_RUN_INPROCESS;
    BOOL asked = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
    if (!asked && ::GetLastError() == ERROR_INVALID_PARAMETER) {
        options.dwFlags &= ~static_cast<DWORD>(WINHTTP_AUTOPROXY_RUN_INPROCESS);
        asked = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
    }
    std::optional<ScriptAnswer> found;
    if (asked) {
        GlobalText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)
            found = ScriptAnswer{proxy.narrow(), bypass.narrow()};
        else
            found = ScriptAnswer{}; // the script says: direct
    }
    ::WinHttpCloseHandle(session);
    return found;
}

// Everything a pipe brings until its writer closes it, at most max_message bytes.
std::string read_all(HANDLE pipe) {
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (out.size() < max_message && ::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
        out.append(buffer, n);
    return out;
}

void write_all(HANDLE pipe, const std::string& text) {
    std::size_t done = 0;
    DWORD n = 0;
    while (done < text.size() &&
           ::WriteFile(pipe, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) &&
           n > 0)
        done += n;
}

std::wstring own_image() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) return path.substr(0, n);
        path.resize(path.size() * 2);
    }
}

// A line of the exchange: nothing that would end it early.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// The parent's side: the child started with the request on its input, its answer read from its
// output until `deadline`, ticking meanwhile. nullopt when it gives none in time (it is ended
// then) or cannot be started.
std::optional<ScriptAnswer> ask_child(bool auto_detect, const std::string& script_url, const std::string& url,
                                      const Tick& tick) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE raw[4] = {};
    if (!::CreatePipe(&raw[0], &raw[1], &inheritable, max_message)) return std::nullopt;
    Handle request_read(raw[0]), request_write(raw[1]);
    if (!::CreatePipe(&raw[2], &raw[3], &inheritable, max_message)) return std::nullopt;
    Handle answer_read(raw[2]), answer_write(raw[3]);
    // The parent's ends stay here.
    ::SetHandleInformation(request_write.h, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(answer_read.h, HANDLE_FLAG_INHERIT, 0);

    // The child inherits its two pipe ends and nothing else of the updater's.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::nullopt;
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                    decltype(&::DeleteProcThreadAttributeList)>
        attribute_guard(attributes, &::DeleteProcThreadAttributeList);
    HANDLE inherited[2] = {request_read.h, answer_write.h};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr))
        return std::nullopt;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = request_read.h;
    startup.StartupInfo.hStdOutput = answer_write.h;
    startup.StartupInfo.hStdError = answer_write.h;
    startup.lpAttributeList = attributes;
    const std::wstring image = own_image();
    std::wstring command = L"\"" + image + L"\" " + base::wide(proxy_script_switch);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(image.c_str(), command.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                          nullptr, &startup.StartupInfo, &process))
        return std::nullopt;
    Handle child(process.hProcess), thread(process.hThread);
    // Whatever happens from here, the child does not outlive the question: ended on leaving, and
    // by its job when the updater itself ends.
    struct Ender {
        HANDLE process;
        ~Ender() {
            if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ::TerminateProcess(process, 1);
        }
    } ender{child.h};
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.h != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = child_memory_limit;
        ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        ::AssignProcessToJobObject(job.h, child.h);
    }
    ::ResumeThread(thread.h);
    request_read.reset();
    answer_write.reset();

    write_all(request_write.h,
              (auto_detect ? "1\n" : "0\n") + one_line(script_url) + "\n" + one_line(url) + "\n");
    request_write.reset();

    const auto deadline = std::chrono::steady_clock::now() + proxy_script_deadline;
    for (;;) {
        const auto left = std::chrono::ceil<Milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= Milliseconds(0)) return std::nullopt;
        const DWORD slice = static_cast<DWORD>(std::min(left, tick_interval).count());
        if (::WaitForSingleObject(child.h, slice) == WAIT_OBJECT_0) break;
        if (tick) tick();
    }
    // The child has ended: its answer is in the pipe, whole.
    std::string_view answer_text;
    const std::string answer = read_all(answer_read.h);
    answer_text = answer;
    std::string_view line;
    if (!base::take_line(answer_text, line)) return std::nullopt;
    if (line == "DIRECT") return ScriptAnswer{};
    if (line != "PROXY") return std::nullopt;
    std::string_view proxy, bypass;
    if (!base::take_line(answer_text, proxy) || !base::take_line(answer_text, bypass)) return std::nullopt;
    return ScriptAnswer{std::string(proxy), std::string(bypass)};
}

} // namespace

int run_proxy_script_child() {
    const std::string request = read_all(::GetStdHandle(STD_INPUT_HANDLE));
    std::string_view rest = request, auto_detect, script_url, url;
    if (!base::take_line(rest, auto_detect) || !base::take_line(rest, script_url) ||
        !base::take_line(rest, url))
        return 1;
    const auto found = evaluate_script(auto_detect == "1", base::wide(script_url), base::wide(url));
    std::string answer = "NONE\n";
    if (found && found->first.empty())
        answer = "DIRECT\n";
    else if (found)
        answer = "PROXY\n" + one_line(found->first) + "\n" + one_line(found->second) + "\n";
    write_all(::GetStdHandle(STD_OUTPUT_HANDLE), answer);
    return 0;
}

Route system_route(const Url& url, const Tick& tick) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
    GlobalText script_url{settings.lpszAutoConfigUrl}, manual{settings.lpszProxy},
        bypass{settings.lpszProxyBypass};
    if (settings.fAutoDetect || script_url.text != nullptr) {
        // The script is asked about the URL requested: it may route by path.
        if (const auto found = ask_child(settings.fAutoDetect != FALSE, script_url.narrow(),
                                         url.server.origin() + url.target, tick)) {
            if (found->first.empty() || bypass_list_names(found->second, url.server)) return std::nullopt;
            return route_from_proxy_list(found->first, "Proxy-Skript", url.server.scheme);
        }
    }
    if (manual.text == nullptr || bypass_list_names(bypass.narrow(), url.server)) return std::nullopt;
    return route_from_proxy_list(manual.narrow(), "ProxyServer", url.server.scheme);
}

} // namespace kolbrin::net
