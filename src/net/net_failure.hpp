// Portable code only: the failures of the connection and of HTTP, and their messages.
#pragma once

#include <string>

#include "base/failure.hpp"

namespace kolbrin::net {

// A socket error, numbered as Windows Sockets numbers them on every platform.
class SocketFailure : public base::Failure {
public:
    explicit SocketFailure(int number);
    int number() const { return number_; }

private:
    int number_;
};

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

// "Socket-Fehler # <number><text>" + CR LF, the text from the table of Windows Sockets numbers
// (empty for a number the table does not hold).
std::string socket_message(int number);

// Messages of the connection that are not socket errors.
inline constexpr const char* message_connection_closed = "Die Verbindung wurde erfolgreich geschlossen.";
inline constexpr const char* message_line_too_long = "Max. Zeilenlänge überschritten.";
inline constexpr const char* message_connect_timeout = "Zeitüberschreitung der Verbindung.";
inline constexpr const char* message_read_timeout = "Zeitüberschreitung beim Lesen.";

} // namespace kolbrin::net
