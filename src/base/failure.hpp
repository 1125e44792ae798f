// Portable code only: the one failure type of the updater. Every failure carries the German
// message text that a caller may show (UTF-8) and a kind that says which part of the update it
// concerns, for the callers that react to more than the text.
#pragma once

#include <stdexcept>
#include <string>

namespace kolbrin::base {

enum class FailureKind {
    other,
    setting,         // a setting of the updater that it cannot use
    network,         // the connection or the transport
    connection_lost, // the server closed or broke the connection where the exchange had to go on
    read_timeout,    // no byte came within the read time-out
    // The check of an https server: its certificate's chain ends in no trusted root, it has
    // expired, it is for another name; or the secure connection failed otherwise.
    certificate_untrusted,
    certificate_expired,
    certificate_name,
    tls,
    too_large,         // a body beyond what the request allows
    http_status,       // the server answered with a status other than success
    version_text,      // a version text that is no number
    archive_damaged,   // the archive breaks a rule of the format or of the installation
    signature,         // the archive is not signed by a trusted key for its version
    release_statement, // the server's signed release statement is refused
    file_system,       // the system refused a file operation
    // The installation cannot take the update as it stands (something of the user's in its way):
    // refused before anything is stopped, with a message for the user.
    installation_refused,
    // This process may not write what the update must change (the installation belongs to
    // another user, or to the administrators): refused before anything is stopped.
    no_write_access,
    locked,            // another updater holds the installation
    commit_undone,     // the commit failed and every change was undone: the old version stands
    commit_unfinished, // the commit failed and could not be undone: the next start undoes it
};

// A short German name of the kind, for the run's log.
const char* kind_name(FailureKind kind);

class Failure : public std::runtime_error {
public:
    explicit Failure(std::string message, FailureKind kind = FailureKind::other, std::string detail = {})
        : std::runtime_error(message), message_(std::move(message)), kind_(kind), detail_(std::move(detail)) {
    }
    // The whole text, also where it holds a zero character that what() would stop at.
    const std::string& message() const { return message_; }
    FailureKind kind() const { return kind_; }
    // What the log adds to the message: the cause in a library's own words, empty where the
    // message says all.
    const std::string& detail() const { return detail_; }

private:
    std::string message_;
    FailureKind kind_;
    std::string detail_;
};

inline constexpr const char* message_out_of_memory = "Zu wenig Arbeitsspeicher.";

} // namespace kolbrin::base
