// A file system for fault tests: the platform's own, with its changing operations counted and
// named ("rename FROM TO", "create PATH", "sync", ...), failed or "crashed" at the Nth or at those
// a condition picks. A crash stops there: that operation and every later one throw Crash (which
// no code under test catches as a failure), and, where asked, what was not synced is dropped as
// a power loss would: file contents written since their last sync, and creations, renames and
// removals since the last sync_all.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "install/file_system.hpp"

namespace kolbrin::test_support {

struct Crash {};

class FaultyFileSystem : public install::FileSystemWrapper {
public:
    enum class Mode { count_only, fail, crash };
    // Which operations fail (every one it picks) or crash (the first): by their number, counted
    // from 1, and their name.
    using Condition = std::function<bool(int number, const std::string& operation)>;
    FaultyFileSystem(Mode mode = Mode::count_only, int at = 0)
        : FaultyFileSystem(mode, [at](int n, const std::string&) { return n == at; }) {}
    FaultyFileSystem(Mode mode, Condition when)
        : FileSystemWrapper(install::system_file_system()), mode_(mode), when_(std::move(when)) {}

    int operations() const { return count_; }
    // A failure that may pass by itself (a file another program holds): the commit tries again
    // before it gives up.
    bool transient = false;
    bool crashed() const { return crashed_; }
    std::vector<std::chrono::milliseconds> pauses;

    // After a crash: undoes what had not reached the disk.
    void lose_unsynced() {
        namespace fs = std::filesystem;
        for (auto op = log_.rbegin(); op != log_.rend(); ++op) {
            std::error_code ignored;
            switch (op->kind) {
            case Kind::created_directory:
                fs::remove_all(path(op->a), ignored);
                break;
            case Kind::created_file:
                fs::remove(path(op->a), ignored);
                break;
            case Kind::renamed:
                fs::rename(path(op->b), path(op->a), ignored);
                if (op->saved) restore(op->b, *op->saved, op->permissions);
                break;
            case Kind::removed_file:
                restore(op->a, *op->saved, op->permissions);
                break;
            case Kind::removed_directory:
                fs::create_directory(path(op->a), ignored);
                break;
            }
        }
        for (const auto& p : unsynced_)
            if (fs::exists(path(p))) fs::resize_file(path(p), 0);
        log_.clear();
        unsynced_.clear();
    }

    // The parallel writes of the platform's own would make the numbering depend on the timing.
    bool allows_parallel_writes() const override { return false; }

    void create_directory(const std::string& p) override {
        step("mkdir " + p);
        target().create_directory(p);
        log_.push_back({Kind::created_directory, p});
    }
    std::unique_ptr<install::WritableFile> create_file(const std::string& p, bool executable,
                                                       const std::string& permissions_of) override {
        step("create " + p);
        auto file = target().create_file(p, executable, permissions_of);
        log_.push_back({Kind::created_file, p});
        unsynced_.insert(p);
        return std::make_unique<File>(*this, std::move(file), p);
    }
    void rename(const std::string& from, const std::string& to) override {
        step("rename " + from + " " + to);
        Op op{Kind::renamed, from, to};
        save(to, op);
        target().rename(from, to);
        log_.push_back(op);
        if (unsynced_.erase(from) != 0) unsynced_.insert(to);
    }
    void remove_file(const std::string& p) override {
        step("remove " + p);
        Op op{Kind::removed_file, p};
        save(p, op);
        target().remove_file(p);
        log_.push_back(op);
        unsynced_.erase(p);
    }
    void remove_directory(const std::string& p) override {
        step("rmdir " + p);
        target().remove_directory(p);
        log_.push_back({Kind::removed_directory, p});
    }
    void sync_all(const std::string& p) override {
        step("sync");
        target().sync_all(p);
        log_.clear();
        unsynced_.clear();
    }
    void pause(std::chrono::milliseconds d) override { pauses.push_back(d); }

private:
    enum class Kind { created_directory, created_file, renamed, removed_file, removed_directory };
    struct Op {
        Kind kind;
        std::string a, b;
        std::optional<std::string> saved;
        std::filesystem::perms permissions{};
    };
    class File : public install::WritableFile {
    public:
        File(FaultyFileSystem& owner, std::unique_ptr<install::WritableFile> inner, std::string path)
            : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
        void write(const char* data, std::size_t size) override {
            owner_.check_alive();
            inner_->write(data, size);
        }
        void close(bool durable) override {
            owner_.step("close " + path_);
            inner_->close(durable);
            if (durable) owner_.unsynced_.erase(path_);
        }

    private:
        FaultyFileSystem& owner_;
        std::unique_ptr<install::WritableFile> inner_;
        std::string path_;
    };

    static std::filesystem::path path(const std::string& p) { return std::filesystem::u8path(p); }

    void check_alive() {
        if (crashed_) throw Crash{};
    }
    void step(const std::string& operation) {
        check_alive();
        ++count_;
        if (!when_(count_, operation)) return;
        if (mode_ == Mode::fail) throw install::SystemFailure("injected failure", 5, transient);
        if (mode_ == Mode::crash) {
            crashed_ = true;
            throw Crash{};
        }
    }
    void save(const std::string& p, Op& op) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path(p), ec)) return;
        std::ifstream in(path(p), std::ios::binary);
        op.saved = std::string(std::istreambuf_iterator<char>(in), {});
        op.permissions = std::filesystem::status(path(p)).permissions();
    }
    static void restore(const std::string& p, const std::string& content,
                        std::filesystem::perms permissions) {
        std::ofstream(path(p), std::ios::binary | std::ios::trunc) << content;
        std::error_code ignored;
        std::filesystem::permissions(path(p), permissions, ignored);
    }

    Mode mode_;
    Condition when_;
    int count_ = 0;
    bool crashed_ = false;
    std::vector<Op> log_;
    std::set<std::string> unsynced_;
};

} // namespace kolbrin::test_support
