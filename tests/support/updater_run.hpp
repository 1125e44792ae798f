// One run of the updater as the window system drives it, against a scripted server and a
// temporary updater directory, with a front end and a system that record what the run did.
#pragma once

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/updatemain.hpp"
#include "signature/update_signature.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/test_signer.hpp"

namespace kolbrin::test_support {

using app::Frontend;

// Records everything the run shows and every pause, and answers the dialogs from a script. Its
// clock moves with the sleeps, and with the polls of a question that is open.
class RecordingFrontend : public Frontend {
public:
    using StillRunning = Frontend::StillRunning;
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
        clock += d;
        if (on_sleep) on_sleep();
    }
    std::function<void()> on_sleep; // called after each sleep
    std::chrono::steady_clock::time_point now() const override { return clock; }
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    // The question whether to update is recorded as "confirm TEXT" too, and whole in `questions`;
    // it takes its answer from `update_answers`, else from `answers`.
    std::vector<app::UpdateQuestion> questions;
    std::deque<app::UpdateAnswer> update_answers;
    // The check box's state each answer leaves (unscripted: as it was shown).
    std::deque<bool> box_answers;
    app::UpdateReply ask_update(const app::UpdateQuestion& question) override {
        questions.push_back(question);
        app::UpdateReply reply{app::UpdateAnswer::cancel, question.check_box && question.check_box->checked};
        if (!box_answers.empty()) {
            reply.checked = box_answers.front();
            box_answers.pop_front();
        }
        if (update_answers.empty()) {
            reply.answer =
                confirm(question.text) == Answer::ok ? app::UpdateAnswer::ok : app::UpdateAnswer::cancel;
            return reply;
        }
        events.push_back("confirm " + question.text);
        if (on_confirm) on_confirm(question.text);
        reply.answer = update_answers.front();
        update_answers.pop_front();
        return reply;
    }
    // The window shown by a run that started without it.
    void show() override { events.push_back("window"); }
    Answer confirm(const std::string& text) override {
        events.push_back("confirm " + text);
        if (on_confirm) on_confirm(text);
        if (answers.empty()) return Answer::cancel;
        Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    // The answers to the question whether to end a program that does not close (an unscripted
    // one answers Abbrechen); before each, the question is polled `question_polls` times, 100 ms
    // apart, and closes itself where the poll says so.
    std::deque<StillRunning> still_running_answers;
    int question_polls = 1;
    StillRunning ask_still_running(const std::string& text, const std::function<bool()>& settled) override {
        events.push_back("ask " + text);
        if (on_confirm) on_confirm(text);
        for (int i = 0; i < question_polls; ++i) {
            clock += std::chrono::milliseconds(100);
            if (settled()) {
                events.push_back("the question closed itself");
                return StillRunning::settled;
            }
        }
        if (still_running_answers.empty()) return StillRunning::cancel;
        StillRunning a = still_running_answers.front();
        still_running_answers.pop_front();
        return a;
    }
    void message_box(const std::string& text) override { events.push_back("message " + text); }
    void show_error(const std::string& message) override { events.push_back("error " + message); }
    void close() override {
        events.push_back("close (status " + status_ + ")");
        if (on_close) on_close();
    }
    std::function<void()> on_close;
    // When set, called as a dialog shows, before it is answered.
    std::function<void(const std::string& text)> on_confirm;

private:
    std::string status_, shown_;
};

inline std::string response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// What a server answers for a resource it does not have.
inline const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// The publisher's key, trusted by every run here.
inline const TestSigner& publisher() {
    static const TestSigner signer;
    return signer;
}

// One running instance of Kolbrin as the recording system plays it, on the front end's clock.
struct FakeKolbrin {
    std::optional<std::uint32_t> id = 4711;       // nullopt: it ends before its id can be read
    process::Reach reach = process::Reach::asked; // how a request reaches it
    // Once asked (or, without a window, once met), it ends after this long; never when unset.
    std::optional<std::chrono::milliseconds> ends_after = std::chrono::milliseconds(0);
    bool running = true;
    std::optional<std::chrono::steady_clock::time_point> ends_at;
    // A walk meets it only from then on (a program started later, or a helper).
    std::chrono::steady_clock::time_point appears{};
};

// What the run does to the system, recorded; the installation's files go to `files`. Kolbrin is
// a list of instances: one runs at first (it started the updater), a start adds one that ends on
// a request at once, a forced stop ends every one the updater may stop.
class RecordingSystem : public app::Processes,
                        public app::Trust,
                        public app::NetworkCost,
                        public app::Priority {
public:
    bool metered_connection = false; // what the connection's cost says
    bool metered() override { return metered_connection; }
    // The priority's changes in order, and the thread that lowered its own.
    std::vector<std::string> priorities;
    std::thread::id lowered_thread;
    std::string lower_process() override {
        priorities.push_back("process lowered");
        return {};
    }
    std::string restore_process() override {
        priorities.push_back("process restored");
        return {};
    }
    std::string lower_this_thread() override {
        priorities.push_back("thread lowered");
        lowered_thread = std::this_thread::get_id();
        return {};
    }
    std::vector<std::string> stopped, waited, started;
    install::FileSystem* files = &install::system_file_system();
    std::vector<FakeKolbrin> kolbrins{FakeKolbrin{}};
    std::vector<std::chrono::steady_clock::time_point> requests_to_close; // when each was made
    int left_group = 0;
    // Where the time comes from (UpdaterRun sets the front end's clock).
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    // Called after each forced stop (a user who starts Kolbrin again at once), and at each request.
    std::function<void(RecordingSystem&)> after_stop, on_request;

    // How many instances run that the updater could stop.
    int running_count() const {
        return static_cast<int>(std::count_if(kolbrins.begin(), kolbrins.end(), [](const FakeKolbrin& k) {
            return k.running && k.reach != process::Reach::other_user;
        }));
    }
    bool running() const { return running_count() > 0; }
    // Every instance ends (the machine goes down).
    void end_all() {
        for (FakeKolbrin& k : kolbrins)
            k.running = false;
    }
    // Ends the instances whose time has come.
    void advance() {
        for (FakeKolbrin& k : kolbrins)
            if (k.running && k.ends_at && *k.ends_at <= clock()) k.running = false;
    }

    class Request : public process::CloseRequest {
    public:
        explicit Request(RecordingSystem& system) : system_(system) {}
        std::vector<std::size_t> walk() override {
            system_.advance();
            std::vector<std::size_t> met;
            for (std::size_t k = 0; k < system_.kolbrins.size(); ++k) {
                FakeKolbrin& kolbrin = system_.kolbrins[k];
                if (!kolbrin.running || kolbrin.appears > system_.clock() ||
                    std::find(met_.begin(), met_.end(), k) != met_.end())
                    continue;
                if (kolbrin.reach != process::Reach::other_user && kolbrin.ends_after)
                    kolbrin.ends_at = system_.clock() + *kolbrin.ends_after;
                met.push_back(instances_.size());
                instances_.push_back({kolbrin.id, kolbrin.reach});
                met_.push_back(k);
            }
            return met;
        }
        const std::vector<process::Instance>& instances() const override { return instances_; }
        bool has_ended(std::size_t index) override {
            system_.advance();
            return !system_.kolbrins[met_[index]].running;
        }

    private:
        RecordingSystem& system_;
        std::vector<process::Instance> instances_;
        std::vector<std::size_t> met_; // the index in kolbrins of each instance
    };

    std::unique_ptr<process::CloseRequest> request_to_close(std::string_view) override {
        requests_to_close.push_back(clock());
        if (on_request) on_request(*this);
        return std::make_unique<Request>(*this);
    }
    std::string leave_main_program_group() override {
        ++left_group;
        return {};
    }
    bool stop_main_program(std::string_view name) override {
        stopped.emplace_back(name);
        for (FakeKolbrin& k : kolbrins)
            if (k.reach != process::Reach::other_user) k.running = false;
        if (after_stop) after_stop(*this);
        return false;
    }
    void wait_for_main_program_exit(std::string_view name) override { waited.emplace_back(name); }
    bool main_program_running(std::string_view) override {
        advance();
        return running();
    }
    zip::ArchiveLayout verify_update_archive(std::string_view version, std::span<const char> a) override {
        return signature::check_update_signature(version, a, {publisher().public_key()});
    }
    bool deltas = false; // whether it asks for deltas (as a build that checks signatures does)
    bool takes_deltas() override { return deltas; }
    zip::ArchiveLayout verify_delta_archive(std::string_view version, std::string_view from,
                                            std::span<const char> a, unsigned format) override {
        return signature::check_delta_signature(version, from, a, {publisher().public_key()}, format);
    }
    // What a release statement must be (as a build with keys has it); none asked for where unset.
    std::optional<app::StatementTrust> statements;
    std::optional<app::StatementTrust> statement_trust() override { return statements; }
    net::Route route = {}; // direct, unless a test sets a proxy
    // The wall clock the run reads: the system's, unless a test stops it at `at`.
    struct WallClock : app::WallClock {
        std::optional<std::chrono::system_clock::time_point> at;
        std::chrono::system_clock::time_point now() override {
            return at.value_or(std::chrono::system_clock::now());
        }
    } wall_clock;
    // The system the run sees: these processes and this trust, `files`, `route`, `wall_clock`.
    app::System view() {
        return {*this,      *this, *files, [this](const net::Url&, const net::Tick&) { return route; },
                wall_clock, *this, *this};
    }
    // How the Kolbrin started next ends, where a test says so: after this long with this status
    // (never, without `after`); the run can watch it then. Once; later starts are not watched.
    struct Ending {
        std::optional<std::chrono::milliseconds> after;
        app::ExitStatus status;
    };
    std::optional<Ending> next_start_ends;

    class Started : public app::StartedProgram {
    public:
        Started(RecordingSystem& system, std::size_t kolbrin, Ending ending)
            : system_(system), kolbrin_(kolbrin), ending_(ending), started_(system.clock()) {}
        std::optional<app::ExitStatus> ended() override {
            if (ending_.after && system_.clock() >= started_ + *ending_.after)
                system_.kolbrins[kolbrin_].running = false;
            if (system_.kolbrins[kolbrin_].running) return std::nullopt;
            return ending_.status;
        }

    private:
        RecordingSystem& system_;
        std::size_t kolbrin_;
        Ending ending_;
        std::chrono::steady_clock::time_point started_;
    };

    // The instance with administrator rights, as a test plays it: unset, this system cannot raise
    // rights; else called with the arguments, it returns how that instance ends (or throws, as a
    // declined prompt does).
    std::function<std::unique_ptr<app::StartedProgram>(const std::vector<std::string>&)> elevate;
    std::vector<std::vector<std::string>> elevations; // the arguments of each
    bool can_elevate() override { return static_cast<bool>(elevate); }
    // What kolbrin.exe names of itself (the version resource on Windows): none unless a test says.
    std::optional<std::string> program_version;
    std::optional<std::string> main_program_version(const std::string&) override { return program_version; }
    std::unique_ptr<app::StartedProgram> start_elevated(const std::vector<std::string>& arguments) override {
        elevations.push_back(arguments);
        return elevate(arguments);
    }

    // A stay while this installation's Kolbrin runs: how long that one still runs from the wait's
    // start (unset: longer than any wait; none where no Kolbrin runs); each wait's bound; the
    // clock moved by each wait (UpdaterRun sets it); the updater's own starts.
    std::optional<std::chrono::milliseconds> installation_runs_for;
    std::vector<std::chrono::milliseconds> stay_waits;
    std::function<void(std::chrono::milliseconds)> advance_clock = [](std::chrono::milliseconds) {};
    std::vector<std::vector<std::string>> updater_starts;
    bool wait_while_installation_runs(const std::string&, std::chrono::milliseconds timeout) override {
        stay_waits.push_back(timeout);
        if (!running()) return true;
        if (installation_runs_for && *installation_runs_for <= timeout) {
            advance_clock(*installation_runs_for);
            end_all();
            return true;
        }
        advance_clock(timeout);
        return false;
    }
    bool start_updater(const std::vector<std::string>& arguments) override {
        updater_starts.push_back(arguments);
        return true;
    }

    // Called after each start of the main program (a program that starts a helper of its own).
    std::function<void(RecordingSystem&)> on_start;
    std::unique_ptr<app::StartedProgram> start_main_program(const std::string& d) override {
        started.push_back(d);
        kolbrins.push_back(FakeKolbrin{.id = static_cast<std::uint32_t>(5000 + started.size())});
        const std::size_t kolbrin = kolbrins.size() - 1;
        if (on_start) on_start(*this);
        if (!next_start_ends) return nullptr;
        auto program = std::make_unique<Started>(*this, kolbrin, *next_start_ends);
        next_start_ends.reset();
        return program;
    }
};

// One run of the updater against a scripted server and a temporary updater directory.
struct UpdaterRun {
    TempDir dir;
    RecordingFrontend frontend;
    RecordingSystem system;
    std::vector<std::string>& stopped = system.stopped;
    std::vector<std::string>& waited = system.waited;
    std::vector<std::string>& started = system.started;
    install::FileSystem*& file_system = system.files;
    update::ExchangeLimits limits = [] {
        update::ExchangeLimits l;
        l.http.connect = std::chrono::seconds(5);
        l.http.read = std::chrono::seconds(5);
        l.max_archive_size = 4 << 20;
        return l;
    }();

    std::string directory() const { return installation_directory(dir); }
    // The user's own folder for the updater (its list of undone versions for every installation),
    // and in it the one for this installation's state, where the installation cannot be written;
    // below `user_home` (the run's own unless a test names another user's).
    TempDir user;
    std::optional<std::filesystem::path> user_home;
    std::filesystem::path home() const { return user_home.value_or(user.path()); }
    std::string user_shared() const { return utf8(home() / "state" / "kolbrin"); }
    std::string user_state() const {
        return user_shared() + install::separator() + app::user_state_name(directory(), directory());
    }
    std::optional<app::Elevated> elevated; // a run of the instance with administrator rights
    std::string build_host;                // the build's own server, where a test sets one
    bool asked_by_user = false;            // "update --check VERSION"
    bool quiet = false;                    // "update --quiet VERSION"
    app::Command command = app::Command::update;
    std::string chosen_channel;         // "update --channel C"
    std::string chosen_background;      // "update --background on|off"
    std::optional<std::string> recheck; // "update --recheck LATER VERSION": LATER
    app::Policies policies;
    bool background = false; // updates prepared in the background, as read at the start

    // Creation and two activations, as the window system would deliver them.
    // The window closes once the run has returned; what the run leaves for after it follows.
    void go(const std::string& argument, const std::string& host) {
        system.clock = [this] { return frontend.now(); };
        system.advance_clock = [this](std::chrono::milliseconds d) { frontend.clock += d; };
        app::Settings settings{argument, directory(), host,          false,        user_state(),
                               elevated, build_host,  user_shared(), asked_by_user};
        settings.quiet = quiet;
        settings.command = command;
        settings.chosen_channel = chosen_channel;
        settings.chosen_background = chosen_background;
        settings.policies = policies;
        settings.background = background;
        settings.recheck = recheck.has_value();
        settings.later_version = recheck.value_or("");
        app::TForm1 form(frontend, system.view(), settings, limits);
        form.FormCreate();
        frontend.events.push_back("shown");
        app::activate(form, frontend);
        app::activate(form, frontend); // a second activation does nothing
        form.after_close();
        exit_status = form.exit_status();
    }
    int exit_status = -1; // the program's, once the run is over
};

} // namespace kolbrin::test_support
