// One run of the updater as the window system drives it, against a scripted server and a
// temporary updater directory, with a front end and a system that record what the run did.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/updatemain.hpp"
#include "signature/update_signature.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/test_signer.hpp"

namespace kolbrin::test_support {

using app::Frontend;

// Records everything the run shows and every pause, and answers the dialogs from a script.
class RecordingFrontend : public Frontend {
public:
    std::vector<std::string> events;
    std::deque<Answer> answers; // an unscripted dialog answers Cancel
    // The progress bar's calls, apart from the events: (done, total), and how often it ended.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    int progress_ended = 0;
    int pumps = 0;
    // When set, decides whether the user has closed the window by now.
    std::function<bool(const RecordingFrontend&)> closes;

    void set_status(const std::string& text) override { status_ = text; }
    // A pump makes the latest status visible: it is recorded when it differs from the last one shown.
    void pump() override {
        ++pumps;
        if (status_ != shown_) events.push_back("show " + status_);
        shown_ = status_;
    }
    void set_progress(std::uint64_t done, std::uint64_t total) override {
        progress.emplace_back(done, total);
    }
    void end_progress() override { ++progress_ended; }
    bool close_requested() const override { return closes && closes(*this); }
    void sleep(std::chrono::milliseconds d) override {
        events.push_back("sleep " + std::to_string(d.count()));
    }
    Answer confirm(const std::string& text) override {
        events.push_back("confirm " + text);
        if (on_confirm) on_confirm(text);
        if (answers.empty()) return Answer::cancel;
        Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    void message_box(const std::string& text) override { events.push_back("message " + text); }
    void show_error(const std::string& message) override { events.push_back("error " + message); }
    void close() override { events.push_back("close (status " + status_ + ")"); }
    // When set, called as a dialog shows, before it is answered.
    std::function<void(const std::string& text)> on_confirm;

private:
    std::string status_, shown_;
};

inline std::string response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The publisher's key, trusted by every run here.
inline const TestSigner& publisher() {
    static const TestSigner signer;
    return signer;
}

// What the run does to the system, recorded; the installation's files go to `files`.
// Kolbrin is a flag: it runs until stopped, and again once started.
class RecordingSystem : public app::System {
public:
    std::vector<std::string> stopped, waited, started, deleted;
    install::FileSystem* files = &install::system_file_system();
    bool running = true; // Kolbrin started the updater
    // How Kolbrin answers a request to close: it ends at the first look (0), after that many more
    // looks, or never (-1).
    int closes_after_looks = 0;
    bool can_be_asked = true; // false: a Kolbrin without a window (Windows), or another user's
    std::vector<std::string> asked_to_close;

    std::vector<std::uint32_t> ask_main_program_to_close(std::string_view name) override {
        asked_to_close.emplace_back(name);
        looks_ = 0;
        if (!running || !can_be_asked) return {};
        return {4711};
    }
    bool has_ended(std::uint32_t) override {
        if (running && closes_after_looks >= 0 && looks_++ >= closes_after_looks) running = false;
        return !running;
    }
    bool stop_main_program(std::string_view name) override {
        stopped.emplace_back(name);
        running = false;
        return false;
    }
    void wait_for_main_program_exit(std::string_view name) override { waited.emplace_back(name); }
    bool main_program_running(std::string_view) override { return running; }
    zip::ArchiveLayout examine_update_archive(std::string_view version, std::span<const char> a) override {
        return signature::check_update_signature(version, a, {publisher().public_key()});
    }
    bool deltas = false; // whether it asks for deltas (as a build that checks signatures does)
    bool takes_deltas() override { return deltas; }
    zip::ArchiveLayout examine_delta_archive(std::string_view version, std::string_view from,
                                             std::span<const char> a) override {
        return signature::check_delta_signature(version, from, a, {publisher().public_key()});
    }
    install::FileSystem& file_system() override { return *files; }
    net::Route route = {}; // direct, unless a test sets a proxy
    net::Route route_to(const net::Authority&, const net::Tick&) override { return route; }
    void start_main_program(const std::string& d) override {
        started.push_back(d);
        running = true;
    }
    void delete_file(const std::string& path) override {
        deleted.push_back(path);
        std::filesystem::remove(std::filesystem::u8path(path));
    }

private:
    int looks_ = 0;
};

// One run of the updater against a scripted server and a temporary updater directory.
struct UpdaterRun {
    TempDir dir;
    RecordingFrontend frontend;
    RecordingSystem system;
    std::vector<std::string>& stopped = system.stopped;
    std::vector<std::string>& waited = system.waited;
    std::vector<std::string>& started = system.started;
    std::vector<std::string>& deleted = system.deleted;
    install::FileSystem*& file_system = system.files;
    update::ExchangeLimits limits = [] {
        update::ExchangeLimits l;
        l.http.connect = std::chrono::seconds(5);
        l.http.read = std::chrono::seconds(5);
        l.max_archive_size = 4 << 20;
        return l;
    }();

    std::string directory() const { return installation_directory(dir); }

    // Creation and two activations, as the window system would deliver them.
    void go(const std::string& argument, const std::string& host) {
        app::TForm1 form(frontend, system, {argument, directory(), host}, limits);
        form.FormCreate();
        frontend.events.push_back("shown");
        app::activate(form, frontend);
        app::activate(form, frontend); // a second activation does nothing
    }
};

} // namespace kolbrin::test_support
