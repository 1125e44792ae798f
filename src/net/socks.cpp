// Portable code only.
#include "net/socks.hpp"

#include <algorithm>
#include <string>

#include "base/failure.hpp"
#include "net/net_failure.hpp"
#include "net/socket_waits.hpp"

namespace kolbrin::net {
namespace {

using Clock = std::chrono::steady_clock;

// Negotiates a SOCKS5 tunnel over an already open connection. open_socks5_tunnel encodes the
// target first, then sends the greeting, the login if the proxy chooses it, and the connect
// request, reading the proxy's answer after each before going on. Reads go through
// receive_exactly, which applies one common deadline and takes no byte beyond the answer. On
// success the connection stands exactly at the first byte of the origin server's data.
constexpr char version = 5;
constexpr char method_none = 0, method_password = 2;
// Unsigned because a plain char may be signed: 0xFF would then read as -1 and never equal 255, so
// the received byte is cast before comparing.
constexpr unsigned char method_refused = 0xFF;
constexpr char command_connect = 1;
constexpr char type_ipv4 = 1, type_name = 3, type_ipv6 = 4;

[[noreturn]] void fail(const std::string& message) {
    throw base::Failure(message, base::FailureKind::network);
}

// The reply codes of RFC 1928, section 6.
std::string reply_text(unsigned code) {
    switch (code) {
    case 1:
        return "allgemeiner Fehler";
    case 2:
        return "Verbindung nach seinen Regeln nicht erlaubt";
    case 3:
        return "Netz nicht erreichbar";
    case 4:
        return "Host nicht erreichbar";
    case 5:
        return "Verbindung abgelehnt";
    case 6:
        return "TTL abgelaufen";
    case 7:
        return "Befehl nicht unterstützt";
    case 8:
        return "Adresstyp nicht unterstützt";
    default:
        // Unassigned codes are shown by number: 9 gives "Fehler 9".
        return "Fehler " + std::to_string(code);
    }
}

// Exactly `size` bytes of the proxy's answer, by the deadline.
void receive_exactly(Connection& connection, char* data, std::size_t size, Clock::time_point deadline,
                     const Tick& tick) {
    while (size > 0) {
        // Recomputed on each pass, so a proxy that trickles bytes cannot stretch the deadline.
        // Rounding up turns 0.4 ms left into 1 ms instead of an early time-out.
        const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now());
        if (left <= Milliseconds(0) || !wait_while_ticking(left, tick, [&](Milliseconds slice) {
                return connection.wait_readable(slice);
            }))
            throw base::Failure(message_connect_timeout, base::FailureKind::network);
        // The wait has just found the socket readable, so no further waiting is needed; fewer
        // bytes than asked for may come.
        const std::size_t n = connection.receive(data, size, Milliseconds(0));
        // Without this check a closed connection would stay readable and the loop would turn
        // without progress until the deadline.
        if (n == 0) fail("Der SOCKS-Proxy hat die Verbindung geschlossen");
        data += n;
        size -= n;
    }
}

void send(Connection& connection, const std::string& bytes) {
    connection.send_all(bytes.data(), bytes.size());
}

// The target as a request names it: an address of either family, or a name.
std::string target_address(const Proxy& proxy, const Authority& target, Clock::time_point deadline,
                           const Tick& tick) {
    std::string out;
    const std::string& host = target.host;
    // Only a name under the socks5 kind is looked up locally; literal addresses, and names for the
    // other kind, take the branches below.
    if (proxy.kind == ProxyKind::socks5 && !is_ipv4_address(host) && !is_ipv6_address(host)) {
        // Resolved here: the first address the system's resolver gives.
        const std::vector<Address> addresses =
            resolve_within(host, target.port, connect_steps::resolver(), deadline, tick);
        if (addresses.empty()) throw SocketFailure(11001);
        const std::string ip = connect_steps::ip_of(addresses.front());
        // The type byte follows from the length ip_of returns: 4 for IPv4, otherwise IPv6.
        out += ip.size() == 4 ? type_ipv4 : type_ipv6;
        out += ip;
    } else if (is_ipv4_address(host)) {
        out += type_ipv4;
        std::size_t start = 0;
        for (int k = 0; k < 4; ++k) {
            // The last part has no dot after it; find then gives npos, which min cuts to the end
            // of the string.
            const std::size_t point = std::min(host.find('.', start), host.size());
            // Each decimal part becomes one byte: "200" becomes 0xC8.
            out += static_cast<char>(std::stoi(host.substr(start, point - start)));
            start = point + 1;
        }
    } else if (is_ipv6_address(host)) {
        out += type_ipv6;
        for (const auto byte : ipv6_address_bytes(host))
            out += static_cast<char>(byte);
    } else {
        // The length travels in a single byte, so 255 is the most it can express.
        if (host.size() > 255) fail("Der Servername ist für den SOCKS-Proxy zu lang");
        out += type_name;
        out += static_cast<char>(host.size());
        out += host;
    }
    // High byte first, as the protocol wants it: port 443 becomes 0x01, 0xBB.
    out += static_cast<char>(target.port >> 8);
    out += static_cast<char>(target.port & 0xFF);
    return out;
}

} // namespace

void open_socks5_tunnel(Connection& connection, const Proxy& proxy, const Authority& target,
                        Clock::time_point deadline, const Tick& tick) {
    // Done before anything is sent, so a failed lookup or an overlong name never leaves the proxy
    // halfway through a negotiation.
    const std::string address = target_address(proxy, target, deadline, tick);
    const bool offers_password = proxy.has_credentials();
    // Both lengths go into single bytes of the login below.
    if (offers_password && (proxy.user.size() > 255 || proxy.password.size() > 255))
        fail("Benutzername oder Passwort für den SOCKS-Proxy ist zu lang");

    // The methods offered, and the one the proxy chose.
    std::string greeting{version};
    if (offers_password) {
        // The number of methods comes before the methods: the greeting is 5, 2, 0, 2 with
        // credentials and 5, 1, 0 without.
        greeting += static_cast<char>(2);
        greeting += method_none;
        greeting += method_password;
    } else {
        greeting += static_cast<char>(1);
        greeting += method_none;
    }
    send(connection, greeting);
    char choice[2];
    receive_exactly(connection, choice, sizeof choice, deadline, tick);
    if (choice[0] != version) fail("Der SOCKS-Proxy antwortet nicht nach SOCKS 5");
    // A proxy that picks the password method unoffered falls through to the last branch and fails
    // there.
    if (choice[1] == method_password && offers_password) {
        // The login has its own version number, 1. User "ab" and password "xyz" give 1, 2, "ab",
        // 3, "xyz".
        std::string login{1};
        login += static_cast<char>(proxy.user.size());
        login += proxy.user;
        login += static_cast<char>(proxy.password.size());
        login += proxy.password;
        send(connection, login);
        char status[2];
        receive_exactly(connection, status, sizeof status, deadline, tick);
        if (status[0] != 1 || status[1] != 0) fail("Der SOCKS-Proxy hat die Anmeldung abgelehnt");
    } else if (static_cast<unsigned char>(choice[1]) == method_refused) {
        fail("Der SOCKS-Proxy nimmt keine der angebotenen Anmeldungen an");
    } else if (choice[1] != method_none) {
        fail("Der SOCKS-Proxy antwortet nicht nach SOCKS 5");
    }

    // The tunnel: the reply's code, then the proxy's own address, which is read and dropped.
    send(connection, std::string{version, command_connect, 0} + address);
    // Five bytes reach just far enough to know the length of the rest: version, code, a reserved
    // byte, address type, and the first address byte, which for a name is its length.
    char reply[5];
    receive_exactly(connection, reply, sizeof reply, deadline, tick);
    if (reply[0] != version) fail("Der SOCKS-Proxy antwortet nicht nach SOCKS 5");
    if (reply[1] != 0) fail("Der SOCKS-Proxy meldet: " + reply_text(static_cast<unsigned char>(reply[1])));
    std::size_t rest; // after the five bytes read: the rest of the address, and the port
    switch (reply[3]) {
    case type_ipv4:
        // One address byte is already read and two port bytes follow: 5 remain here, 17 for IPv6.
        rest = 4 - 1 + 2;
        break;
    case type_ipv6:
        rest = 16 - 1 + 2;
        break;
    case type_name:
        // Here the fifth byte is the length itself, not part of the name, so nothing is
        // subtracted: a 9-byte name leaves 11.
        rest = static_cast<unsigned char>(reply[4]) + 2;
        break;
    default:
        fail("Der SOCKS-Proxy antwortet nicht nach SOCKS 5");
    }
    // Large enough for the longest rest, 255 + 2 = 257 bytes. They must be consumed, or they would
    // be taken for the origin server's first data.
    char bound[258];
    receive_exactly(connection, bound, rest, deadline, tick);
}

} // namespace kolbrin::net
