// Portable code only: the one table from Windows Sockets numbers to their German texts.
#include "base/failure.hpp"
#include "net/net_failure.hpp"

#include <algorithm>
#include <iterator>

namespace kolbrin::net {
namespace {

// Turns a Windows Sockets number into the message and the failure kind a SocketFailure carries.
// Both constructors get their text from socket_message, which searches the table below and ends
// the line with CR LF, and both let breaks_connection choose between a lost connection and a plain
// network failure. The number itself is kept beside the text, so that a catcher such as
// Connection::connect can record it without parsing the message.
struct SocketText {
    int number;
    const char* text;
};

// Searched from the top, so the order is free, but of two entries with one number only the first
// would be found.
constexpr SocketText socket_texts[] = {
    {10004, "Unterbrochener Systemaufruf."},
    {10009, "Falsche Dateinummer."},
    {10013, "Zugriff verweigert."},
    {10014, "Pufferfehler."},
    {10022, "Ungültiges Argument."},
    {10024, "Zu viele geöffnete Dateien."},
    {10035, "Operation würde blockieren."},
    {10036, "Die Operation wird gerade durchgeführt."},
    {10037, "Operation wird bereits verarbeitet."},
    {10038, "Socket-Operation für Nicht-Socket."},
    {10039, "Zieladresse erforderlich."},
    {10040, "Nachricht zu lang."},
    {10041, "Falscher Protokolltyp für Socket."},
    {10042, "Falsche Protokolloption."},
    {10043, "Protokoll nicht unterstützt."},
    {10044, "Socket-Typ wird nicht unterstützt."},
    {10045, "Operation für Socket nicht unterstützt."},
    {10046, "Protokollfamilie nicht unterstützt."},
    {10047, "Die Adressfamilie wird von der Protokollfamilie nicht unterstützt."},
    {10048, "Adresse wird bereits verwendet."},
    {10049, "Angeforderte Adresse kann nicht zugewiesen werden."},
    {10050, "Netzwerk ist heruntergefahren."},
    {10051, "Netzwerk ist nicht erreichbar."},
    {10052, "Netz hat die Verbindung verloren oder zurückgesetzt."},
    {10053, "Software verursachte einen Verbindungsabbruch."},
    {10054, "Die Verbindung wurde von Peer zurückgesetzt."},
    {10055, "Kein Pufferplatz verfügbar."},
    {10056, "Socket ist bereits verbunden."},
    {10057, "Socket ist nicht verbunden."},
    {10058, "Nach Schließen des Socket kann weder gesendet noch empfangen werden."},
    {10059, "Zu viele Referenzen; keine Verbindungen möglich."},
    {10060, "Zeitüberschreitung bei Verbindung."},
    {10061, "Verbindung abgelehnt."},
    {10062, "Zu viele Ebenen symbolischer Verknüpfungen."},
    {10063, "Dateiname zu lang."},
    {10064, "Host ist heruntergefahren."},
    {10065, "Keine Route zum Host."},
    {10066, "Verzeichnis ist nicht leer"},
    {11001, "Host nicht gefunden."},
};

} // namespace

// A number without an entry is no error: 11002, which the POSIX resolver mapping can throw, gives
// just "Socket-Fehler # 11002" and the line end.
std::string socket_message(int number) {
    auto it = std::find_if(std::begin(socket_texts), std::end(socket_texts),
                           [number](const SocketText& t) { return t.number == number; });
    std::string message = "Socket-Fehler # " + std::to_string(number);
    if (it != std::end(socket_texts)) message += it->text;
    return message + "\r\n";
}

SocketFailure::SocketFailure(int number)
    : Failure(socket_message(number),
              breaks_connection(number) ? base::FailureKind::connection_lost : base::FailureKind::network),
      number_(number) {}

// Puts the context on the same line as the text by cutting the final CR LF first. The cut relies
// on socket_message ending in exactly those two characters; the result has no line end unless the
// context brings one.
SocketFailure::SocketFailure(int number, std::string_view context)
    : Failure(socket_message(number).substr(0, socket_message(number).size() - 2) + std::string(context),
              breaks_connection(number) ? base::FailureKind::connection_lost : base::FailureKind::network),
      number_(number) {}

} // namespace kolbrin::net
