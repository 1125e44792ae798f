// Portable code only: what a Connection does the same on every platform; the rest is in
// socket_posix.cpp and socket_win32.cpp.
#include "net/socket.hpp"

namespace kolbrin::net {

Connection::~Connection() {
    close();
}

Connection::Connection(Connection&& other) noexcept : handle_(other.handle_) {
    other.handle_ = invalid;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = invalid;
    }
    return *this;
}

} // namespace kolbrin::net
