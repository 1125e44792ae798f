// Portable code only: the failures of the update exchange. Every failure carries the German
// message text that the caller shows (UTF-8).
#pragma once

#include <stdexcept>
#include <string>

namespace kolbrin::exchange {

class Failure : public std::runtime_error {
public:
    explicit Failure(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
    // The whole text, also where it holds a zero character that what() would stop at.
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// A socket error, numbered as Windows Sockets numbers them on every platform.
class SocketFailure : public Failure {
public:
    explicit SocketFailure(int number);
    int number() const { return number_; }

private:
    int number_;
};

// A response whose status is not a success: the message is the status line as received.
class HttpStatusFailure : public Failure {
public:
    HttpStatusFailure(std::string status_line, int code, std::string body_text)
        : Failure(std::move(status_line)), code_(code), body_text_(std::move(body_text)) {}
    int code() const { return code_; }
    const std::string& body_text() const { return body_text_; }

private:
    int code_;
    std::string body_text_;
};

// "Socket-Fehler # <number><text>" + CR LF, the text from the table of Windows Sockets numbers
// (empty for a number the table does not hold).
std::string socket_message(int number);

// Messages of the exchange that are not socket errors.
inline constexpr const char* message_connection_closed = "Die Verbindung wurde erfolgreich geschlossen.";
inline constexpr const char* message_line_too_long = "Max. Zeilenlänge überschritten.";
inline constexpr const char* message_connect_timeout = "Zeitüberschreitung der Verbindung.";
inline constexpr const char* message_read_timeout = "Zeitüberschreitung beim Lesen.";
inline constexpr const char* message_out_of_memory = "Zu wenig Arbeitsspeicher.";

} // namespace kolbrin::exchange
