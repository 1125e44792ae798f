// Portable code only: the failures of the connection and of HTTP, and their messages.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace kolbrin::net {

// Messages of the connection that are not socket errors.
inline constexpr const char* message_connection_closed = "Die Verbindung wurde erfolgreich geschlossen.";
inline constexpr const char* message_line_too_long = "Max. Zeilenlänge überschritten.";
inline constexpr const char* message_connect_timeout = "Zeitüberschreitung der Verbindung.";
inline constexpr const char* message_read_timeout = "Zeitüberschreitung beim Lesen.";
// The bounds on what a server may send and how slowly.
inline constexpr const char* message_head_too_large = "Max. Größe des Antwortkopfs überschritten.";
inline constexpr const char* message_too_many_header_lines = "Max. Anzahl der Kopfzeilen überschritten.";
inline constexpr const char* message_too_many_interim_responses =
    "Max. Anzahl der Zwischenantworten überschritten.";
inline constexpr const char* message_body_too_large = "Max. Größe der Antwort überschritten.";
inline constexpr const char* message_head_timeout = "Zeitüberschreitung beim Warten auf die Antwort.";
inline constexpr const char* message_transfer_too_slow = "Die Übertragung ist zu langsam.";

// A socket error, numbered as Windows Sockets numbers them on every platform. Of kind
// connection_lost where the number says the connection broke, network otherwise.
class SocketFailure : public base::Failure {
public:
    explicit SocketFailure(int number);
    // The message ending in `context` in place of its line break (" (über den Proxy ...)").
    SocketFailure(int number, std::string_view context);
    int number() const { return number_; }

private:
    int number_;
};

// Whether a socket number says the connection broke (aborted, reset, shut down).
inline bool breaks_connection(int number) {
    return number == 10053 || number == 10054 || number == 10058;
}

// A response whose status is not a success: the message is the status line as received.
class HttpStatusFailure : public base::Failure {
public:
    HttpStatusFailure(std::string status_line, int code, std::string body_text)
        : Failure(std::move(status_line), base::FailureKind::http_status), code_(code),
          body_text_(std::move(body_text)) {}
    int code() const { return code_; }
    const std::string& body_text() const { return body_text_; }

private:
    int code_;
    std::string body_text_;
};

// The server closed the connection where the response had to go on.
class ConnectionClosedFailure : public base::Failure {
public:
    ConnectionClosedFailure() : Failure(message_connection_closed, base::FailureKind::connection_lost) {}
};

// A body that ends with its connection, on a connection whose orderly end is told apart (TLS's
// close_notify), cut off without it: whatever was to come may be missing.
class CutResponseFailure : public base::Failure {
public:
    CutResponseFailure()
        : Failure("Die Verbindung wurde vor dem Ende der Antwort getrennt",
                  base::FailureKind::connection_lost) {}
};

// A body larger than the request allows.
class BodyTooLargeFailure : public base::Failure {
public:
    BodyTooLargeFailure() : Failure(message_body_too_large, base::FailureKind::too_large) {}
};

// "Socket-Fehler # <number><text>" + CR LF, the text from the table of Windows Sockets numbers
// (empty for a number the table does not hold).
std::string socket_message(int number);

} // namespace kolbrin::net
