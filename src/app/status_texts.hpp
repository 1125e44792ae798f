// Portable code only: every text the status line Label1 shows, in one place, so that each can be
// held against the label: at its font it must fit the 220 pixels from the label's left edge to
// the window's right one (where a longer one is cut off).
#pragma once

#include <string>
#include <vector>

namespace kolbrin::app::status {

inline constexpr const char* searching = "Suche nach neuer Version";
inline constexpr const char* start_from_kolbrin = "Bitte über Kolbrin! starten";
inline constexpr const char* no_new_version = "Keine neue Version"; // counted down: "… (3)"
inline constexpr const char* downloading = "Lade neue Version";
inline constexpr const char* closing_kolbrin = "Schließe Kolbrin!";
inline constexpr const char* unpacking = "Entpacke neue Version";
inline constexpr const char* starting_kolbrin = "Starte Kolbrin!";
inline constexpr const char* succeeded = "Update erfolgreich";
inline constexpr const char* closing = "Schließe Anwendung"; // the closing countdown: "… (2)"
inline constexpr const char* waiting_for_rights = "Update mit Adminrechten";
inline constexpr const char* ready = "Neue Version bereit"; // prepared in the background

// How far the status line may reach from its left edge, in pixels at 96 dpi.
inline constexpr int label_room = 220;

// Every text the status line can show, the countdowns with each of their numbers.
inline std::vector<std::string> all() {
    std::vector<std::string> texts = {searching,       start_from_kolbrin, downloading,
                                      closing_kolbrin, unpacking,          starting_kolbrin,
                                      succeeded,       waiting_for_rights, ready};
    for (int n = 0; n <= 3; ++n)
        texts.push_back(std::string(no_new_version) + " (" + std::to_string(n) + ")");
    for (int n = 0; n <= 2; ++n)
        texts.push_back(std::string(closing) + " (" + std::to_string(n) + ")");
    return texts;
}

} // namespace kolbrin::app::status
