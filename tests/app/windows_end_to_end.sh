#!/usr/bin/env bash
# The Windows updater under Wine, with a real window on a virtual X display, answered with
# xdotool: one whole successful update (stop, replace, the updater itself among the files,
# relaunch, cleanup, and the old updater image removed by the next start), one Cancel, and one
# update whose commit fails on a file another program holds (restored, Kolbrin started again), one
# slow download whose progress bar must move, three updates over a Kolbrin asked to close: one
# that asks its own question (answered Ja: its document takes longer to save than the updater
# waits, and the updater's question, answered with its default, waits on), one that ignores the
# request (the updater asks after its wait; "Jetzt beenden" installs), one whose hidden window must
# not be closed (Abbrechen; it ends afterwards and is started again), one through the proxy of the
# user's Internet settings (tinyproxy, named in Wine's registry), and one whose proxy script routes
# by path; one from an https server whose revocation server holds the connection (bounded); the
# release statement; an update that needs administrator rights, and what a caller
# may start with them; releases that do not start (a missing library, a crash, a helper holding a
# file the undo must move); and an updater held in a job that ends it with Kolbrin.
# Usage: windows_end_to_end.sh UPDATE_EXE SLEEPER_EXE ARTIFACTS_DIR UPDATE_SIGN SIGNING_KEY HOLDER_EXE
#        NEEDS_LIBRARY_EXE BUILD_HOST SLEEPER_1_6_EXE JOB_LAUNCHER_EXE PROGRAM_1_EXE PROGRAM_2_EXE
# (UPDATE_SIGN from a Linux build, SIGNING_KEY the private key whose public key the build trusts,
# BUILD_HOST the build's own update server, PROGRAM_*_EXE two releases of a small program). KOLBRIN_WINE_STEPS, where set, names the steps to run
# (basic releases deltas offer statement undone rights held-undo crash job), for a developer at one.
set -uo pipefail
update_exe=$1 sleeper_exe=$2 artifacts=$3 update_sign=${4:-} signing_key=${5:-} holder_exe=${6:-}
needs_library_exe=${7:-} build_host=${8:-} sleeper_1_6_exe=${9:-} job_launcher_exe=${10:-}
program_1_exe=${11:-} program_2_exe=${12:-}
# The steps with administrator rights reach the build's own server, which must be on loopback.
[[ "$build_host" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+$ ]] || build_host=""
want() { [ -z "${KOLBRIN_WINE_STEPS:-}" ] || [[ " $KOLBRIN_WINE_STEPS " == *" $1 "* ]]; }
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run.sh
# The prefix wine-run.sh uses, for the registry and path calls made here directly.
export WINEPREFIX=${WINEPREFIX:-${KOLBRIN_WINEPREFIX:-$HOME/.wine-kolbrin}} WINEDEBUG=${WINEDEBUG:--all}
# A missing tool skips the run, but fails it in CI, where .ci/run provides every one.
missing_tool() { # what is missing
    if [ -n "${CI:-}" ]; then echo "FAILED: $1 is missing in CI"; exit 1; fi
    echo "SKIPPED: $1 is missing"
}
for tool in Xvfb xdotool import compare python3 zip; do
    command -v "$tool" >/dev/null || { missing_tool "$tool"; exit 0; }
done
if [ ! -x "$update_sign" ] || [ ! -s "$signing_key" ]; then
    echo "FAILED: no update-sign or signing key given (scripts/test.sh passes them)"
    exit 1
fi
mkdir -p "$artifacts"
work=$(mktemp -d)
pids=()
cleanup() {
    # No proxy setting outlives the run in the Wine prefix the other runs share.
    wine reg delete \
        'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
        /v DefaultConnectionSettings /f >/dev/null 2>&1
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    pkill -f "$work" 2>/dev/null
    end_in_prefix kolbrin.exe # the stand-ins the last updates started again
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number (-displayfd), so parallel runs never meet.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n 1 "$work/display")

mkdir -p "$work/www/kb/1.5" "$work/release"
cp "$sleeper_exe" "$work/release/kolbrin.exe"
echo 1.5 > "$work/release/version.txt"
# The new updater: the same program with a mark appended (Windows ignores bytes after the image).
cp "$update_exe" "$work/release/update.exe"
printf 'NEW-UPDATER' >> "$work/release/update.exe"
(cd "$work/release" && zip -q -X "$work/www/kb/1.5/update.zip" kolbrin.exe version.txt update.exe)
"$update_sign" sign --key "$signing_key" --version 1.5 "$work/www/kb/1.5/update.zip" || exit 1
printf 1.5 > "$work/www/kb/newest"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/kb/newest" && break; sleep 0.1; done

# The slow run's release: 4 MiB that does not compress, from a server that sends 64 KiB a tenth
# of a second.
mkdir -p "$work/slow-www/kb/1.5" "$work/slow-release"
cp "$sleeper_exe" "$work/slow-release/kolbrin.exe"
echo 1.5 > "$work/slow-release/version.txt"
head -c 4194304 /dev/urandom > "$work/slow-release/noise.bin"
(cd "$work/slow-release" && zip -q -X -0 "$work/slow-www/kb/1.5/update.zip" kolbrin.exe version.txt noise.bin)
"$update_sign" sign --key "$signing_key" --version 1.5 "$work/slow-www/kb/1.5/update.zip" || exit 1
printf 1.5 > "$work/slow-www/kb/newest"
slow_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$here/../support/slow_server.py" "$slow_port" "$work/slow-www" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$slow_port/kb/newest" && break; sleep 0.1; done

failures=0
check() { # description, condition...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# Waits for a window titled "Bestätigen" (or TITLE), presses a key in it and waits until it is
# gone.
# The last visible window titled TITLE, waited for up to 60 s. xdotool's search ends with an X
# error where a window goes away while it looks (BadWindow): it is asked again until the bound.
find_window() { # title
    local w end=$((SECONDS + 60))
    while [ $SECONDS -lt $end ]; do
        w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -n 1)
        [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.1
    done
    return 1
}
answer() { # key [title]
    local w title=${2:-Bestätigen}
    w=$(find_window "$title") || return 1
    sleep 0.5
    # shellcheck disable=SC2086 # several keys, one after the other
    xdotool windowfocus --sync "$w" key --clearmodifiers $1
    for _ in $(seq 100); do
        xdotool search --onlyvisible --name "^$title\$" | grep -qx "$w" || return 0
        sleep 0.1
    done
    return 1
}

ends_with_mark() { tail -c 11 "$1" | grep -q NEW-UPDATER; }

# The stand-ins for Kolbrin: the updater starts one again after each update, and each lives a
# minute. Every step first ends those an earlier step left, so that it meets only its own, and
# starts the updater only once its own has its visible window: a stand-in still starting cannot be
# asked to close, and the updater would ask the user a third question.
stand_in_windows() { xdotool search ${1:-} --name '^Kolbrin! \(stand-in\)$' 2>/dev/null | wc -l; }
# Ends the processes of this Wine prefix with the image name NAME: the only ones the updater under
# test sees too.
end_in_prefix() { # name
    local p
    for p in $(pgrep -x "$1"); do
        tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && kill "$p" 2>/dev/null
    done
}
end_stand_ins() {
    end_in_prefix kolbrin.exe
    for _ in $(seq 100); do [ "$(stand_in_windows)" -eq 0 ] && return 0; sleep 0.1; done
    echo "note: a stand-in's window outlived its process"
}
wait_for_stand_in() {
    for _ in $(seq 300); do [ "$(stand_in_windows --onlyvisible)" -ge 1 ] && return 0; sleep 0.1; done
    echo "note: the stand-in has no window after 30 s"
}
# What a failed step leaves on the screen and in the run's log.
tell_state() { # installation folder
    local w
    for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
        echo "  window: $(xdotool getwindowname "$w" 2>/dev/null)"
    done
    tail -n 6 "$1/update.log" 2>/dev/null | sed 's/^/  log: /'
}

# tinyproxy on a free loopback port, logging to FOLDER/tinyproxy.log, named as the manual proxy of
# the user's Internet settings (the binary value Wine's WinHTTP reads: a header of three numbers,
# the third the flags, then the proxy list, the bypass list and the script's address, each a length
# and its characters), or, given a script's address, by the proxy script there (the flags: direct,
# and the script's address). Prints the port.
start_proxy() { # folder [script's address]
    local port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf 'Port %s\nListen 127.0.0.1\nTimeout 60\nLogFile "%s/tinyproxy.log"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n' \
        "$port" "$1" > "$1/tinyproxy.conf"
    tinyproxy -d -c "$1/tinyproxy.conf" >/dev/null 2>&1 &
    for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break; sleep 0.1; done
    local blob
    blob=$(python3 -c "
import struct, sys
proxy, script = sys.argv[1:]
flags, listed = (5, b'') if script else (2, proxy.encode())
print((struct.pack('<IIII', 0x46, 0, flags, len(listed)) + listed + struct.pack('<II', 0, len(script)) + script.encode()).hex())
" "127.0.0.1:$port" "${2:-}")
    wine reg add \
        'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
        /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f >/dev/null 2>&1 || return 1
    echo "$port"
}
stop_proxy() { # folder
    wine reg delete \
        'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
        /v DefaultConnectionSettings /f >/dev/null 2>&1
    pkill -f "$1/tinyproxy.conf" 2>/dev/null
}

# nginx with TLS on a free loopback port serving the run's www folder, its certificate for
# localhost from an authority of the run's own, whose certificate goes into FOLDER/bundle.crt with
# the system's: the store the updater trusts when that bundle is bind-mounted over the system's
# (in a mount namespace of its own, where Wine's crypt32 reads it); where CRL names an address, the
# certificate names it as its revocation list's. Prints the port.
start_tls_server() { # folder [CRL]
    local folder=$1 port crl=""
    [ -n "${2:-}" ] && crl="crlDistributionPoints=URI:$2\n"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$folder/ca.key" \
        -out "$folder/ca.crt" -days 2 -subj "/CN=Kolbrin Wine Test CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$folder/server.key" \
        -out "$folder/server.csr" -subj "/CN=localhost" 2>/dev/null &&
    printf "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n$crl" > "$folder/ext.cnf" &&
    openssl x509 -req -in "$folder/server.csr" -CA "$folder/ca.crt" -CAkey "$folder/ca.key" -CAcreateserial \
        -out "$folder/server.crt" -days 1 -extfile "$folder/ext.cnf" 2>/dev/null || return 1
    cat /etc/ssl/certs/ca-certificates.crt "$folder/ca.crt" > "$folder/bundle.crt"
    mkdir -p "$folder/nginx-tmp"
    cat > "$folder/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1;
error_log $folder/nginx-error.log; pid $folder/nginx.pid;
events { worker_connections 64; }
http {
  access_log $folder/access.log;
  client_body_temp_path $folder/nginx-tmp; proxy_temp_path $folder/nginx-tmp; fastcgi_temp_path $folder/nginx-tmp;
  uwsgi_temp_path $folder/nginx-tmp; scgi_temp_path $folder/nginx-tmp;
  server { listen 127.0.0.1:$port ssl; ssl_certificate $folder/server.crt; ssl_certificate_key $folder/server.key;
           root $work/www; }
}
EOF
    nginx -p "$folder" -c "$folder/nginx.conf" >/dev/null 2>&1 &
    for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break; sleep 0.1; done
    echo "$port"
}

# A picture of the updater's window alone.
window_shot() { # file
    import -window "$(xdotool search --onlyvisible --name '^Kolbrin! Update$' | head -n 1)" "$1"
}
differ() { # picture, picture: compare exits with 1 when a pixel differs
    compare -metric AE "$1" "$2" null: 2>/dev/null
    [ $? -eq 1 ]
}

run() { # name, key for the first dialog, and "held" (another program holds version.txt), "slow",
         # "asks" (Kolbrin asks before it saves, then saves for 15 s), "ignores" (Kolbrin ignores the
         # request to close), "cancelled" (it ignores it, the user cancels, and it ends afterwards)
         # "proxied" (through the proxy the Internet settings name), "scripted" (their proxy script
         # sends the version document through the proxy and the archive directly), "https" (from
         # nginx over TLS, its authority trusted), "untrusted" (the same, its authority not trusted),
         # "holding" (its revocation server holds the connection) or "closed-in-hold" (the same, the
         # window closed while the check waits for that server)
    local name=$1 key=$2 mode=${3:-} install=$work/$1
    local held="" server_port=$port
    [ "$mode" = held ] && held=held
    [ "$mode" = slow ] && server_port=$slow_port
    mkdir -p "$install"
    end_stand_ins
    cp "$update_exe" "$install/update.exe"
    cp "$sleeper_exe" "$install/kolbrin.exe"
    echo 1.4 > "$install/version.txt"
    echo left over > "$install/update.zip"
    export KOLBRIN_TEST_RECORD
    KOLBRIN_TEST_RECORD=$(winepath -w "$install/started.log" 2>/dev/null)
    local on_close=""
    [ "$mode" = asks ] && on_close="slowsave:15:$(winepath -w "$install/document.txt" 2>/dev/null)"
    [ "$mode" = ignores ] || [ "$mode" = cancelled ] && on_close=ignore
    (cd "$install" && KOLBRIN_TEST_ON_CLOSE="$on_close" exec "$wine_run" kolbrin.exe) &
    local main_program=$!
    local holder=""
    if [ -n "$held" ]; then
        cp "$holder_exe" "$work/holder.exe"
        (cd "$install" && exec "$wine_run" "$work/holder.exe" version.txt) &
        holder=$!
    fi
    local proxy=""
    if [ "$mode" = proxied ]; then
        proxy=$(start_proxy "$install") || { echo "FAILED: $name: tinyproxy did not start"; failures=$((failures + 1)); }
    elif [ "$mode" = scripted ]; then
        # The script learns the proxy's port once it runs: it is written after tinyproxy starts.
        proxy=$(start_proxy "$install" "http://127.0.0.1:$port/$name.pac") ||
            { echo "FAILED: $name: tinyproxy did not start"; failures=$((failures + 1)); }
        printf 'function FindProxyForURL(url, host) {\n    if (url.indexOf("/kb/newest") >= 0) return "PROXY 127.0.0.1:%s";\n    return "DIRECT";\n}\n' \
            "$proxy" > "$work/www/$name.pac"
    fi
    local server="127.0.0.1:$server_port" trust="" crl=""
    local holding=""
    [ "$mode" = holding ] || [ "$mode" = closed-in-hold ] && holding=yes
    if [ -n "$holding" ]; then
        # A revocation server that takes the connection and never answers; each connection it holds
        # is a line in held.log.
        local hold_port
        hold_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        python3 -c "import socket, time
s = socket.create_server(('127.0.0.1', $hold_port)); held = []
while True:
    held.append(s.accept()[0])
    with open('$install/held.log', 'a') as log: print('held', file=log)" >/dev/null 2>&1 &
        pids+=($!)
        crl="http://127.0.0.1:$hold_port/ca.crl"
    fi
    if [ "$mode" = https ] || [ "$mode" = untrusted ] || [ -n "$holding" ]; then
        local tls_port
        tls_port=$(start_tls_server "$install" "$crl") || { echo "FAILED: $name: the TLS server did not start"; failures=$((failures + 1)); }
        server="https://localhost:$tls_port"
        [ "$mode" != untrusted ] && trust="mount --bind '$install/bundle.crt' /etc/ssl/certs/ca-certificates.crt &&"
    fi
    local began=$SECONDS
    wait_for_stand_in
    sleep 1
    (cd "$install" && KOLBRIN_UPDATE_HOST=$server unshare -m bash -c "$trust exec '$wine_run' update.exe 1.4"
     echo $? > "$install/exit") &
    local updater=$!
    local first_title=Bestätigen
    [ "$mode" = untrusted ] && first_title=update # the failure is the first dialog
    if [ "$mode" = closed-in-hold ]; then
        # The window is pumped while the check waits: Alt+F4 (which only the window's message loop
        # turns into a close) is taken at once, long before the check's bound.
        for _ in $(seq 200); do [ -s "$install/held.log" ] && break; sleep 0.1; done
        check "$name: the check waited for the revocation server" [ -s "$install/held.log" ]
        check "$name: the window was closed during the hold" answer "$key" "Kolbrin! Update"
    else
        check "$name: the first dialog was answered" answer "$key" "$first_title"
    fi
    # Each connection's check waits at most 10 s for its revocation server, and 2 more where the
    # system does not keep to that: the question comes well before the 40 s an unbounded check took.
    [ "$mode" = holding ] && check "$name: the revocation server's hold was bounded ($((SECONDS - began)) s)" \
        [ $((SECONDS - began)) -le 30 ]
    if [ "$mode" = slow ]; then
        sleep 1
        window_shot "$artifacts/wine-downloading-1.png"
        sleep 1
        window_shot "$artifacts/wine-downloading-2.png"
        # The status line reads "Lade neue Version" in both: what changed is the bar.
        check "$name: the progress bar moved" differ "$artifacts/wine-downloading-1.png" "$artifacts/wine-downloading-2.png"
        check "$name: the second dialog was answered" answer Return
    elif [ "$mode" = asks ] || [ "$mode" = ignores ] || [ "$mode" = cancelled ]; then
        check "$name: the second dialog was answered" answer Return
        if [ "$mode" = asks ]; then
            sleep 1
            import -window root "$artifacts/wine-kolbrin-asks.png"
            check "$name: Kolbrin's own question was answered with Ja" answer Return "Kolbrin!"
            # Still saving after the updater's wait: its question's default waits on.
            sleep 9
            import -window root "$artifacts/wine-still-running.png"
            check "$name: the updater's question was answered with its default" answer Return
        elif [ "$mode" = ignores ]; then
            check "$name: the updater asked after its wait; Jetzt beenden" answer "Tab space"
        else
            check "$name: the updater asked after its wait; Abbrechen" answer "Tab Tab space"
            sleep 1
            check "$name: Kolbrin still runs, its hidden window untouched" kill -0 "$main_program"
            end_in_prefix kolbrin.exe # it ends after all, and is started again
        fi
    elif [ "$mode" = untrusted ]; then
        # After a failure the window stays until the user closes it.
        check "$name: the window was closed" answer alt+F4 "Kolbrin! Update"
    elif [ "$key" = Return ]; then
        sleep 1
        import -window root "$artifacts/wine-second-dialog.png"
        check "$name: the second dialog was answered" answer Return
        sleep 2.5
        [ -z "$held" ] && import -window root "$artifacts/wine-installing.png"
        if [ -n "$held" ]; then
            check "$name: the failure was shown" answer Return update
        fi
    fi
    for _ in $(seq 300); do [ -e "$install/exit" ] && break; sleep 0.1; done
    if [ "$(cat "$install/exit" 2>/dev/null)" != 0 ]; then
        tell_state "$install"
        end_in_prefix update.exe # no later step meets its dialogs
    fi
    wait "$updater"
    check "$name: the updater ended with status 0" [ "$(cat "$install/exit" 2>/dev/null)" = 0 ]
    if [ "$mode" = slow ]; then
        for _ in $(seq 50); do grep -q dontupdate "$install/started.log" 2>/dev/null && break; sleep 0.1; done
        check "$name: the files were replaced" cmp -s "$work/slow-release/noise.bin" "$install/noise.bin"
        check "$name: the run's log tells of the success" grep -q "Update erfolgreich" "$install/update.log"
    elif [ -n "$held" ]; then
        for _ in $(seq 50); do grep -q dontupdate "$install/started.log" 2>/dev/null && break; sleep 0.1; done
        check "$name: the running kolbrin.exe was stopped" bash -c "! kill -0 $main_program 2>/dev/null"
        check "$name: nothing was replaced" [ "$(tr -d '\r' < "$install/version.txt")" = 1.4 ]
        check "$name: the updater was put back" cmp -s "$update_exe" "$install/update.exe"
        check "$name: the restored kolbrin.exe was started again with dontupdate" \
            bash -c "tr -d '\r' < '$install/started.log' | grep -qx 'started dontupdate'"
        check "$name: no staging area is left" [ ! -e "$install/.kolbrin-update/txn" ]
        kill "$holder" 2>/dev/null
    elif [ "$mode" = closed-in-hold ]; then
        check "$name: the log tells of the close" grep -q "während der Abfrage geschlossen" "$install/update.log"
        # Taken within 5 s of the start, the query unanswered: well inside the check's 10 s bound.
        check "$name: the close was taken while the check held" python3 -c "
import datetime, sys
lines = open(sys.argv[1], encoding='utf-8').read().splitlines()
at = lambda l: datetime.datetime.strptime(l[:23], '%Y-%m-%d %H:%M:%S.%f')
start = next(at(l) for l in lines if 'Start:' in l)
closed = next(at(l) for l in lines if 'Abfrage geschlossen' in l)
sys.exit(0 if (closed - start).total_seconds() <= 5 and not any('Angebotene Version' in l for l in lines) else 1)" \
            "$install/update.log"
        check "$name: kolbrin.exe still runs" kill -0 "$main_program"
        check "$name: nothing was replaced" [ "$(cat "$install/version.txt")" = 1.4 ]
    elif [ "$mode" = untrusted ]; then
        check "$name: the log names the untrusted certificate" \
            grep -q "Das Zertifikat des Servers localhost ist nicht vertrauenswürdig." "$install/update.log"
        check "$name: kolbrin.exe still runs" kill -0 "$main_program"
        check "$name: nothing was replaced" [ "$(cat "$install/version.txt")" = 1.4 ]
        check "$name: nothing was asked of the server" [ ! -s "$install/access.log" ]
    elif [ "$mode" = cancelled ]; then
        for _ in $(seq 50); do grep -q dontupdate "$install/started.log" 2>/dev/null && break; sleep 0.1; done
        check "$name: nothing was replaced" [ "$(tr -d '\r' < "$install/version.txt")" = 1.4 ]
        check "$name: kolbrin.exe was started again with dontupdate once it had ended" \
            bash -c "tr -d '\r' < '$install/started.log' | grep -qx 'started dontupdate'"
        check "$name: the log tells why" grep -q "nach dem Abbruch doch beendet" "$install/update.log"
        check "$name: no staging area is left" [ ! -e "$install/.kolbrin-update/txn" ]
    elif [ "$mode" = asks ] || [ "$mode" = ignores ]; then
        for _ in $(seq 50); do grep -q dontupdate "$install/started.log" 2>/dev/null && break; sleep 0.1; done
        check "$name: the running kolbrin.exe ended" bash -c "! kill -0 $main_program 2>/dev/null"
        check "$name: the files were replaced" [ "$(tr -d '\r' < "$install/version.txt")" = 1.5 ]
        if [ "$mode" = asks ]; then
            check "$name: its document was saved whole before it ended" grep -q "^end of the document" "$install/document.txt"
            check "$name: the log tells it ended on the request" grep -q "hat sich auf die Bitte hin beendet" "$install/update.log"
        else
            check "$name: the log tells it was forced" grep -q "wird zwangsweise beendet" "$install/update.log"
        fi
    elif [ "$key" = Return ]; then
        for _ in $(seq 50); do grep -q dontupdate "$install/started.log" 2>/dev/null && break; sleep 0.1; done
        check "$name: the running kolbrin.exe was stopped" bash -c "! kill -0 $main_program 2>/dev/null"
        check "$name: the files were replaced" [ "$(tr -d '\r' < "$install/version.txt")" = 1.5 ]
        check "$name: kolbrin.exe was started again with dontupdate" \
            bash -c "tr -d '\r' < '$install/started.log' | grep -qx 'started dontupdate'"
        check "$name: update.zip is gone" [ ! -e "$install/update.zip" ]
        check "$name: the running updater replaced itself" ends_with_mark "$install/update.exe"
        # The next start (here without a version: it only asks to be started from Kolbrin)
        # removes the old image the running updater could not delete.
        [ -e "$install/.kolbrin-update/txn" ] && echo "note: $name: the old updater image stayed until the next start"
        (cd "$install" && "$wine_run" update.exe >/dev/null 2>&1)
        check "$name: the next start removed the old updater" [ ! -e "$install/.kolbrin-update/txn" ]
        if [ "$mode" = holding ]; then
            # The first connection's check was given up at its bound (10 s and 2 s for a system that
            # does not keep to it), the revocation check counting as soft.
            check "$name: the first request waited at most the bound" python3 -c "
import re, sys
m = re.search(r'\(Abfrage ([0-9.]+) s\)', open(sys.argv[1], encoding='utf-8').read())
sys.exit(0 if m and float(m.group(1)) <= 15 else 1)" "$install/update.log"
        fi
        if [ "$mode" = https ] || [ "$mode" = holding ]; then
            check "$name: nginx served both over TLS" \
                bash -c "grep -q 'GET /kb/newest' '$install/access.log' && grep -q 'GET /kb/1.5/update.zip' '$install/access.log'"
        fi
        if [ "$mode" = proxied ]; then
            check "$name: the proxy passed the version document on" grep -q "GET http://127.0.0.1:$server_port/kb/newest" "$install/tinyproxy.log"
            check "$name: the proxy passed the archive on" grep -q "GET http://127.0.0.1:$server_port/kb/1.5/update.zip" "$install/tinyproxy.log"
            check "$name: the log names the proxy" grep -q "über den Proxy http://127.0.0.1:$proxy" "$install/update.log"
        elif [ "$mode" = scripted ]; then
            check "$name: the proxy passed the version document on" grep -q "GET http://127.0.0.1:$server_port/kb/newest" "$install/tinyproxy.log"
            check "$name: the archive did not go through the proxy" bash -c "! grep -q update.zip '$install/tinyproxy.log'"
            check "$name: the log names the proxy for the version document" \
                grep -q "GET /kb/newest: .*über den Proxy http://127.0.0.1:$proxy" "$install/update.log"
            check "$name: the log says the archive came directly" grep -q "GET /kb/1.5/update.zip: .*, direkt" "$install/update.log"
        fi
    else
        check "$name: kolbrin.exe still runs" kill -0 "$main_program"
        check "$name: nothing was replaced" [ "$(cat "$install/version.txt")" = 1.4 ]
        check "$name: update.zip is still there" [ -e "$install/update.zip" ]
    fi
    cp "$install/update.log" "$artifacts/wine-$name-update.log" 2>/dev/null
    [ "$mode" = proxied ] || [ "$mode" = scripted ] && stop_proxy "$install"
    [ -s "$install/nginx.pid" ] && kill "$(cat "$install/nginx.pid")" 2>/dev/null
    kill "$main_program" 2>/dev/null
    pkill -f "$install" 2>/dev/null
    wait "$main_program" 2>/dev/null
}

# The steps below lay out releases and update them with these.
answer_both() { answer Return && answer Return; }
publish_release() { # version, then the release's files as name=content
    local version=$1 folder=$releases/release-$1; shift
    mkdir -p "$folder/bin" "$releases/www/kb/$version"
    cp "$sleeper_exe" "$folder/kolbrin.exe"
    for file in "$@"; do printf '%s' "${file#*=}" > "$folder/${file%%=*}"; done
    (cd "$folder" && zip -q -X -r "$releases/www/kb/$version/update.zip" . -x '.*')
    "$update_sign" sign --key "$signing_key" --version "$version" "$releases/www/kb/$version/update.zip" >/dev/null || return 1
    printf '%s' "$version" > "$releases/www/kb/newest"
}
update_release() { # installed version [file Kolbrin saves its document into as it closes]
    end_stand_ins
    local on_close=""
    [ -n "${2:-}" ] && on_close="save:$(winepath -w "$2" 2>/dev/null)"
    (cd "$releases/install" && KOLBRIN_TEST_ON_CLOSE="$on_close" exec "$wine_run" kolbrin.exe) &
    local main_program=$! answered=yes
    wait_for_stand_in
    rm -f "$releases/exit"
    (cd "$releases/install" && KOLBRIN_UPDATE_HOST=${releases_host:-127.0.0.1}:$releases_port "$wine_run" update.exe "$1"; echo $? > "$releases/exit") &
    answer Return && answer Return || answered=no
    if [ "$answered" = yes ] && [ -n "$on_close" ]; then answer Return "Kolbrin!" || answered=no; fi
    if [ "$answered" = yes ]; then
        for _ in $(seq 300); do [ -e "$releases/exit" ] && break; sleep 0.1; done
    fi
    local status
    status=$(cat "$releases/exit" 2>/dev/null)
    if [ "$answered" = no ] || [ "$status" != 0 ]; then
        echo "  dialogs answered: $answered, exit status: ${status:-none}"
        tell_state "$releases/install"
        end_in_prefix update.exe # no later step meets its dialogs
    fi
    kill "$main_program" 2>/dev/null
    wait "$main_program" 2>/dev/null
    [ "$answered" = yes ] && [ "$status" = 0 ]
}
files_of() { (cd "$releases/install" && find . -type f ! -path './.kolbrin-update/*' ! -name update.log ! -name update.exe | sort | tr '\n' ' '); }

# A step's own web root and installation of 1.4 (the stand-in as Kolbrin) under $work/NAME, a
# release folder for each VERSION (the stand-in and its version.txt), and a web server over the web
# root on a free port: sets releases and releases_port. publish_folder publishes one of them.
new_releases() { # name version...
    releases=$work/$1 releases_host=127.0.0.1; shift
    releases_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -p "$releases/www" "$releases/install"
    cp "$update_exe" "$releases/install/update.exe"
    cp "$sleeper_exe" "$releases/install/kolbrin.exe"
    echo 1.4 > "$releases/install/version.txt"
    local v
    for v in "$@"; do
        mkdir -p "$releases/release-$v"
        cp "$sleeper_exe" "$releases/release-$v/kolbrin.exe"
        printf '%s' "$v" > "$releases/release-$v/version.txt"
    done
    python3 -m http.server "$releases_port" --bind 127.0.0.1 --directory "$releases/www" >/dev/null 2> "$releases/server.log" &
    pids+=($!)
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$releases_port/kb/newest" && break; sleep 0.1; done
}
publish_folder() { # version [publish's options]
    local version=$1; shift
    "$update_sign" publish --key "$signing_key" --version "$version" --from "$releases/release-$version" --web-root "$releases/www" --deltas 0 "$@" >/dev/null
}

# The first instance keeps its state in the user's own folder of the shared prefix: none of an
# earlier run, and none left for a later one.
user_state() { find "$WINEPREFIX/drive_c/users" -maxdepth 4 -path '*/AppData/Local/Kolbrin' 2>/dev/null; }
clear_user_state() { user_state | while read -r d; do rm -rf "$d"; done; }

# A release that does not start, a STEP's own: 1.5 and 1.6 (each with a data/lib.dll), 1.6's
# stand-in told by START what to do as it starts (its kolbrin-test-start.txt), or, for
# "program:PATH", 1.6's kolbrin.exe that program; 1.5 installed, then the update to 1.6, both
# dialogs and the updater's message answered. Sets kolbrin to the 1.5 stand-in that was running.
failed_start_update() { # step start [how the message is answered: answer Return, or click_ok]
    new_releases "$1" 1.5 1.6
    mkdir -p "$releases/release-1.5/data" "$releases/release-1.6/data"
    printf 'library 1.5' > "$releases/release-1.5/data/lib.dll"
    printf 'library 1.6' > "$releases/release-1.6/data/lib.dll"
    if [[ "$2" == program:* ]]; then
        cp "${2#program:}" "$releases/release-1.6/kolbrin.exe"
    else
        printf '%s' "$2" > "$releases/release-1.6/kolbrin-test-start.txt"
    fi
    publish_folder 1.5
    check "$1: 1.5 over a 1.4 laid out by hand" update_release 1.4
    publish_folder 1.6
    end_stand_ins
    (cd "$releases/install" && exec "$wine_run" kolbrin.exe) &
    kolbrin=$!
    wait_for_stand_in
    rm -f "$releases/exit" "$releases/install/started.log"
    export KOLBRIN_TEST_RECORD
    KOLBRIN_TEST_RECORD=$(winepath -w "$releases/install/started.log" 2>/dev/null)
    (cd "$releases/install" && KOLBRIN_UPDATE_HOST=127.0.0.1:$releases_port "$wine_run" update.exe 1.5; echo $? > "$releases/exit") &
    check "$1: both dialogs were answered" answer_both
    check "$1: the updater said what became of 1.6" ${3:-answer Return} update
    for _ in $(seq 300); do [ -e "$releases/exit" ] && break; sleep 0.1; done
    check "$1: the updater ended with status 0" [ "$(cat "$releases/exit" 2>/dev/null)" = 0 ]
    [ -e "$releases/exit" ] || { tell_state "$releases/install"; end_in_prefix update.exe; }
}
# Clicks the one button of a message box titled TITLE, in the middle of its lower edge, and waits
# until it is gone.
click_ok() { # title
    local w WIDTH HEIGHT X Y SCREEN WINDOW
    w=$(find_window "$1") || return 1
    sleep 0.5
    # A click that came before the box could take it (just drawn, or still moving into place) is
    # made again, at most three times, where the box is then.
    for _ in 1 2 3; do
        local geometry
        geometry=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null) || return 0 # gone: closed
        eval "$geometry"
        xdotool mousemove --window "$w" $((WIDTH / 2)) $((HEIGHT - 22)) click 1 2>/dev/null
        for _ in $(seq 50); do
            xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | grep -qx "$w" || return 0
            sleep 0.1
        done
    done
    return 1
}
started_count() { tr -d '\r' < "$releases/install/started.log" 2>/dev/null | grep -cx 'started dontupdate'; }

if want basic; then
    run update Return
    run cancel Escape
    run held Return held
    run slow Return slow
    if command -v tinyproxy >/dev/null; then
        run proxied Return proxied
        run scripted Return scripted
    else
        missing_tool tinyproxy
    fi
    if command -v nginx >/dev/null && command -v openssl >/dev/null && [ "$(id -u)" = 0 ]; then
        run https Return https
        run untrusted Return untrusted
        run holding Return holding
        run closed-in-hold alt+F4 closed-in-hold
    else
        missing_tool "nginx, openssl or root (for a trust store of the run's own)"
    fi
    run asks Return asks
    run ignores Return ignores
    run cancelled Return cancelled
fi

if want releases; then
    # Three releases in a row over a 1.4 laid out by hand: 1.5 (nothing removed: no record yet), 1.6
    # drops a file (which Kolbrin saves its document into as it closes: it stays), 1.7 renames a
    # library; what the user added stays.
    releases=$work/releases
    mkdir -p "$releases/www/kb" "$releases/install/bin"
    cp "$update_exe" "$releases/install/update.exe"
    cp "$sleeper_exe" "$releases/install/kolbrin.exe"
    echo 1.4 > "$releases/install/version.txt"
    echo "the user's" > "$releases/install/mine.txt"
    releases_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    publish_release 1.5 version.txt=1.5 old.txt=dropped bin/lib-1.dll=library1
    python3 -m http.server "$releases_port" --bind 127.0.0.1 --directory "$releases/www" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$releases_port/kb/newest" && break; sleep 0.1; done
    check "releases: 1.5 over a 1.4 laid out by hand" update_release 1.4
    check "releases: 1.5 holds its files and the user's" [ "$(files_of)" = "./bin/lib-1.dll ./kolbrin.exe ./mine.txt ./old.txt ./version.txt " ]
    publish_release 1.6 version.txt=1.6 bin/lib-1.dll=library1
    check "releases: 1.6 over 1.5, Kolbrin saving into old.txt as it closes" update_release 1.5 "$releases/install/old.txt"
    check "releases: 1.6 kept old.txt, saved as Kolbrin closed" [ "$(files_of)" = "./bin/lib-1.dll ./kolbrin.exe ./mine.txt ./old.txt ./version.txt " ]
    check "releases: the document is whole" grep -q "^end of the document" "$releases/install/old.txt"
    check "releases: the log tells why old.txt stayed" grep -q "da beim Beenden geändert: old.txt" "$releases/install/update.log"
    publish_release 1.7 version.txt=1.7 bin/lib-2.dll=library2
    check "releases: 1.7 over 1.6" update_release 1.6
    check "releases: 1.7 renamed the library" [ "$(files_of)" = "./bin/lib-2.dll ./kolbrin.exe ./mine.txt ./old.txt ./version.txt " ]
    cp "$releases/install/update.log" "$artifacts/wine-releases-update.log" 2>/dev/null
fi

if want deltas; then
    # Deltas: 1.5, 1.6 and 1.7 published with update-sign (each with its deltas), an installation of
    # 1.5 made by the updater from the full archive, then 1.5 -> 1.7 by the delta alone: the one
    # that understands executables, as 1.7 has the small program's second release; then 1.8 with
    # its first again, its executables' delta removed from the server: 1.7 -> 1.8 by today's.
    releases=$work/deltas
    releases_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -p "$releases/www" "$releases/install"
    cp "$update_exe" "$releases/install/update.exe"
    cp "$sleeper_exe" "$releases/install/kolbrin.exe"
    echo 1.4 > "$releases/install/version.txt"
    head -c 300000 /dev/urandom > "$releases/library"
    publish_with_deltas() { # version, library byte to change, the program's release
        local folder=$releases/release-$1
        mkdir -p "$folder/bin"
        cp "$sleeper_exe" "$folder/kolbrin.exe"
        printf '%s' "$1" > "$folder/version.txt"
        printf 'x' | dd of="$releases/library" bs=1 seek="$2" conv=notrunc 2>/dev/null
        cp "$releases/library" "$folder/bin/lib-$1.dll"
        if [ "$3" = 2 ]; then cp "$program_2_exe" "$folder/bin/program.exe"; else cp "$program_1_exe" "$folder/bin/program.exe"; fi
        "$update_sign" publish --key "$signing_key" --version "$1" --from "$folder" --web-root "$releases/www" >/dev/null
    }
    publish_with_deltas 1.5 10 1
    python3 -m http.server "$releases_port" --bind 127.0.0.1 --directory "$releases/www" 2> "$releases/server.log" &
    pids+=($!)
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$releases_port/kb/newest" && break; sleep 0.1; done
    check "deltas: 1.5 over a 1.4 laid out by hand" update_release 1.4
    publish_with_deltas 1.6 1000 1
    publish_with_deltas 1.7 200000 2
    check "deltas: 1.7 has deltas from 1.5 and 1.6" test -f "$releases/www/kb/1.7/from/1.5.zip" -a -f "$releases/www/kb/1.7/from/1.6.zip"
    check "deltas: and the executables' delta from 1.5" test -f "$releases/www/kb/1.7/from/1.5.pe.zip"
    : > "$releases/server.log"
    check "deltas: 1.7 over 1.5" update_release 1.5
    check "deltas: the server served the executables' delta" grep -q '"GET /kb/1.7/from/1.5.pe.zip HTTP/1.1" 200' "$releases/server.log"
    check "deltas: and no other archive" bash -c "! grep -q -e update.zip -e 1.5.zip '$releases/server.log'"
    check "deltas: 1.7's files" [ "$(files_of)" = "./bin/lib-1.7.dll ./bin/program.exe ./kolbrin.exe ./version.txt " ]
    check "deltas: the library as published" cmp -s "$releases/install/bin/lib-1.7.dll" "$releases/release-1.7/bin/lib-1.7.dll"
    check "deltas: the program as published" cmp -s "$releases/install/bin/program.exe" "$program_2_exe"
    publish_with_deltas 1.8 300 1
    rm -f "$releases/www/kb/1.8/from/1.7.pe.zip"
    : > "$releases/server.log"
    check "deltas: 1.8 over 1.7" update_release 1.7
    check "deltas: no executables' delta on the server" grep -q '"GET /kb/1.8/from/1.7.pe.zip HTTP/1.1" 404' "$releases/server.log"
    check "deltas: so today's delta" grep -q '"GET /kb/1.8/from/1.7.zip HTTP/1.1" 200' "$releases/server.log"
    check "deltas: and no full archive" bash -c "! grep -q update.zip '$releases/server.log'"
    check "deltas: 1.8's files" [ "$(files_of)" = "./bin/lib-1.8.dll ./bin/program.exe ./kolbrin.exe ./version.txt " ]
    check "deltas: the program as published" cmp -s "$releases/install/bin/program.exe" "$program_1_exe"
    cp "$releases/install/update.log" "$artifacts/wine-deltas-update.log" 2>/dev/null
fi

if want offer; then
    # The offer: 1.4 installed by the updater (so that deltas start from it), 1.5 and 1.6 published
    # with notes: the question for 1.6 shows both (its area opened with Alt+N, pictured) and the
    # delta's size; Überspringen keeps 1.6 away; 1.7 is offered again; 1.8 is important; 1.8's notes
    # changed on the server are not shown, and the update installs all the same.
    new_releases offer 1.4 1.5 1.6 1.7 1.8
    publish_folder 1.4
    check "offer: 1.4 over a 1.3 laid out by hand" update_release 1.3
    publish_noted() { # version, notes, further options
        printf '%s' "$2" > "$releases/notes-$1.txt"
        "$update_sign" publish --key "$signing_key" --version "$1" --from "$releases/release-$1" \
            --web-root "$releases/www" --notes "$releases/notes-$1.txt" ${3:-} >/dev/null
    }
    ask_once() { # keys for the question [picture of it with its notes opened]
        end_stand_ins
        (cd "$releases/install" && exec "$wine_run" kolbrin.exe) &
        local main_program=$!
        wait_for_stand_in
        rm -f "$releases/exit"
        (cd "$releases/install" && KOLBRIN_UPDATE_HOST=127.0.0.1:$releases_port "$wine_run" update.exe 1.4; echo $? > "$releases/exit") &
        local w answered=yes
        if [ -n "${2:-}" ]; then
            w=$(timeout 60 xdotool search --sync --onlyvisible --name '^Bestätigen$' | tail -n 1) || answered=no
            sleep 0.5
            import -window root "$releases/closed.png"
            [ -n "$w" ] && xdotool windowfocus --sync "$w" key --clearmodifiers alt+n
            sleep 1
            import -window root "$2"
        fi
        if [ -n "$1" ]; then answer "$1" || answered=no; fi
        for _ in $(seq 300); do [ -e "$releases/exit" ] && break; sleep 0.1; done
        kill "$main_program" 2>/dev/null
        wait "$main_program" 2>/dev/null
        [ "$answered" = yes ] && [ "$(cat "$releases/exit" 2>/dev/null)" = 0 ] || { tell_state "$releases/install"; end_in_prefix update.exe; return 1; }
    }
    publish_noted 1.5 $'Neue Vorlagen.\n- Druckt wieder\n'
    publish_noted 1.6 $'Schneller beim Start.\n'
    check "offer: 1.6 has a delta from 1.4" test -f "$releases/www/kb/1.6/from/1.4.zip"
    check "offer: asked for 1.6, its notes opened; Abbrechen" ask_once Escape "$artifacts/wine-offer-notes.png"
    check "offer: the notes of 1.6 and 1.5 were shown" grep -q 'Neuigkeiten zu Version "1.6" angenommen: 2 Abschnitte' "$releases/install/update.log"
    check "offer: Alt+N opened the notes" differ "$releases/closed.png" "$artifacts/wine-offer-notes.png"
    check "offer: Überspringen" ask_once "Tab Tab space"
    check "offer: 1.6 is kept as skipped" [ "$(tr -d '\r' < "$releases/install/.kolbrin-update/skipped")" = 1.6 ]
    check "offer: the next run offers nothing" ask_once ""
    check "offer: and says why" grep -q "Version 1.6 übersprungen" "$releases/install/update.log"
    publish_noted 1.7 $'Ein Fehler weniger.\n'
    check "offer: 1.7 is offered; Abbrechen" ask_once Escape
    check "offer: with the notes of 1.7" grep -q 'Neuigkeiten zu Version "1.7" angenommen' "$releases/install/update.log"
    publish_noted 1.8 $'Eine Lücke geschlossen.\n' --important
    check "offer: 1.8 is offered as important; Abbrechen" ask_once Escape
    check "offer: the log says it is important" grep -q 'Neuigkeiten zu Version "1.8" angenommen: .*als wichtig bezeichnet' "$releases/install/update.log"
    sed -i 's/Eine Lücke/Keine Lücke/' "$releases/www/kb/1.8/notes"
    check "offer: 1.8 with its notes changed on the server" update_release 1.4
    check "offer: no notes shown" grep -q 'Neuigkeiten zu Version "1.8" nicht angezeigt' "$releases/install/update.log"
    check "offer: 1.8 installed" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.8 ]
    cp "$releases/install/update.log" "$artifacts/wine-offer-update.log" 2>/dev/null
fi

if want statement; then
    # The release statement every publish writes: 1.5 installed with it; 1.6 published and pulled with
    # update-sign release --rollout 0, offered to nobody; offered to all again, installed.
    new_releases statement 1.5 1.6
    publish_folder 1.5
    check "statement: 1.5 over a 1.4 laid out by hand" update_release 1.4
    check "statement: the log has it accepted" grep -q 'Versionsangabe angenommen: Version "1.5", Folgenummer 1' "$releases/install/update.log"
    publish_folder 1.6
    "$update_sign" release --key "$signing_key" --web-root "$releases/www" --rollout 0 >/dev/null
    end_stand_ins
    check "statement: the pulled 1.6 is offered to nobody" bash -c "cd '$releases/install' && KOLBRIN_UPDATE_HOST=127.0.0.1:$releases_port timeout 60 '$wine_run' update.exe 1.5 >/dev/null 2>&1; grep -q 'wird zurzeit niemandem angeboten' update.log"
    check "statement: 1.5 stays" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.5 ]
    "$update_sign" release --key "$signing_key" --web-root "$releases/www" --rollout 100 >/dev/null
    check "statement: offered to all again, 1.6 over 1.5" update_release 1.5
    check "statement: 1.6 installed" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.6 ]
    cp "$releases/install/update.log" "$artifacts/wine-statement-update.log" 2>/dev/null
fi

if want channels; then
    # 1.5 on stable, 1.6 on beta: an installation switched to beta (update.exe --channel beta, in a
    # message box) gets 1.6; 1.7 on stable reaches it; switched back to stable at 1.7, beta's 1.8 is
    # not offered to it.
    new_releases channels 1.5 1.6 1.7 1.8 1.9
    export KOLBRIN_TEST_RECORD
    KOLBRIN_TEST_RECORD=$(winepath -w "$releases/install/started.log" 2>/dev/null)
    publish_folder 1.5
    publish_folder 1.6 --channel beta
    channel_command() { # argument, the message box's text
        rm -f "$releases/exit"
        (cd "$releases/install" && "$wine_run" update.exe --channel $1; echo $? > "$releases/exit") &
        answer Return update || return 1
        for _ in $(seq 100); do [ -e "$releases/exit" ] && break; sleep 0.1; done
        [ "$(cat "$releases/exit" 2>/dev/null)" = "${2:-0}" ]
    }
    check "channels: beta chosen" channel_command beta
    check "channels: a name that is none refused with 2" channel_command Beta 2
    check "channels: beta's 1.6 over 1.4" update_release 1.4
    check "channels: 1.6 installed" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.6 ]
    check "channels: the log names beta's offer" grep -q 'Der Kanal beta bietet "1.6" an' "$releases/install/update.log"
    publish_folder 1.7
    check "channels: stable's 1.7 reaches beta" update_release 1.6
    check "channels: 1.7 installed" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.7 ]
    check "channels: back to stable" channel_command stable
    publish_folder 1.8 --channel beta
    end_stand_ins
    check "channels: beta's 1.8 is not offered on stable" bash -c "cd '$releases/install' && KOLBRIN_UPDATE_HOST=127.0.0.1:$releases_port timeout 60 '$wine_run' update.exe 1.7 >/dev/null 2>&1; tail -n 3 update.log | grep -q 'Keine neue Version'"
    check "channels: 1.7 stays" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.7 ]

    # update.exe --quiet for a deployment tool: with Kolbrin running, 3 and nothing changed; without
    # it, 1.9 installed and no Kolbrin started; a server that cannot be reached, 1.
    publish_folder 1.9
    quiet_run() { # host: prints the exit status, and 1 where a window of the updater showed meanwhile
        rm -f "$releases/exit"
        (cd "$releases/install" && KOLBRIN_UPDATE_HOST=$1 timeout 120 "$wine_run" update.exe --quiet 1.7 >/dev/null 2>&1
         echo $? > "$releases/exit") &
        local seen=0
        while [ ! -e "$releases/exit" ]; do
            [ "$(xdotool search --onlyvisible --name '^(Bestätigen|update|Kolbrin! Update)$' 2>/dev/null | wc -l)" != 0 ] && seen=1
            sleep 0.2
        done
        echo "$(cat "$releases/exit") $seen"
    }
    (cd "$releases/install" && exec "$wine_run" kolbrin.exe) &
    kolbrin=$!
    wait_for_stand_in
    check "channels: quiet with Kolbrin running ends with 3, nothing shown" [ "$(quiet_run "127.0.0.1:$releases_port")" = "3 0" ]
    check "channels: Kolbrin still runs" kill -0 "$kolbrin"
    check "channels: 1.7 stays while it runs" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.7 ]
    kill "$kolbrin" 2>/dev/null
    wait "$kolbrin" 2>/dev/null
    end_in_prefix kolbrin.exe
    started_before=$(started_count)
    check "channels: quiet without Kolbrin ends with 0, nothing shown" [ "$(quiet_run "127.0.0.1:$releases_port")" = "0 0" ]
    check "channels: 1.9 installed quietly" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.9 ]
    check "channels: no Kolbrin started" [ "$(started_count)" = "$started_before" ]
    check "channels: quiet against no server ends with 1, nothing shown" [ "$(quiet_run 127.0.0.1:9)" = "1 0" ]
    cp "$releases/install/update.log" "$artifacts/wine-channels-update.log" 2>/dev/null
fi

if want background; then
    # Updates in the background: turned on by update.exe --background on (its message box); 1.5
    # published; the run shows no window while it downloads and prepares, then asks "Kolbrin! 1.5
    # ist bereit."; Später (Esc); the next run asks at once without asking for the archive; Jetzt
    # installieren (Return): 1.5 installed, Kolbrin started once.
    new_releases background 1.5
    export KOLBRIN_TEST_RECORD
    KOLBRIN_TEST_RECORD=$(winepath -w "$releases/install/started.log" 2>/dev/null)
    publish_folder 1.5
    rm -f "$releases/exit"
    (cd "$releases/install" && "$wine_run" update.exe --background on; echo $? > "$releases/exit") &
    check "background: turned on, said in a message box" answer Return update
    for _ in $(seq 100); do [ -e "$releases/exit" ] && break; sleep 0.1; done
    check "background: the command ends with 0" [ "$(cat "$releases/exit" 2>/dev/null)" = 0 ]
    ready_once() { # key for the question, "stays" where the updater stays until Kolbrin ends; prints 1
        # where the updater's window showed before the question, 4 where it did not stay as told
        end_stand_ins
        (cd "$releases/install" && exec "$wine_run" kolbrin.exe) &
        local main_program=$! seen=0 w="" asked
        asked=$(grep -c 'ist vorbereitet' "$releases/install/update.log" 2>/dev/null)
        wait_for_stand_in
        rm -f "$releases/exit"
        (cd "$releases/install" && KOLBRIN_UPDATE_HOST=127.0.0.1:$releases_port "$wine_run" update.exe 1.4; echo $? > "$releases/exit") &
        for _ in $(seq 600); do
            w=$(xdotool search --onlyvisible --name '^Bestätigen$' 2>/dev/null | tail -n 1)
            [ -n "$w" ] && break
            # The window shows for the question only, once the log says the release is prepared.
            if [ "$(xdotool search --onlyvisible --name '^Kolbrin! Update$' 2>/dev/null | wc -l)" != 0 ] &&
                [ "$(grep -c 'ist vorbereitet' "$releases/install/update.log" 2>/dev/null)" = "${asked:-0}" ]; then
                seen=1
            fi
            sleep 0.1
        done
        answer "$1" >/dev/null || seen=2
        if [ "${2:-}" = stays ]; then
            for _ in $(seq 100); do grep -q 'Bleibt im Hintergrund' "$releases/install/update.log" 2>/dev/null && break; sleep 0.1; done
            sleep 1
            [ -e "$releases/exit" ] && seen=4
            end_in_prefix kolbrin.exe # Kolbrin ends: so does the updater that stayed
        fi
        for _ in $(seq 300); do [ -e "$releases/exit" ] && break; sleep 0.1; done
        [ "$(cat "$releases/exit" 2>/dev/null)" = 0 ] || { seen=3; tell_state "$releases/install" >&2; end_in_prefix update.exe; }
        kill "$main_program" 2>/dev/null
        wait "$main_program" 2>/dev/null
        echo "$seen"
    }
    check "background: prepared unseen, then asked; Später; stays until Kolbrin ends" [ "$(ready_once Escape stays)" = 0 ]
    check "background: the question named 1.5 as ready" grep -q 'Version "1.5" ist vorbereitet' "$releases/install/update.log"
    check "background: 1.4 stays" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.4 ]
    check "background: the download is kept" test -f "$releases/install/.kolbrin-update/kept/1.5.zip"
    started_before=$(started_count)
    check "background: asked at once; Jetzt installieren" [ "$(ready_once Return)" = 0 ]
    check "background: the archive was asked for once" [ "$(grep -c 'GET /kb/1.5/update.zip' "$releases/server.log")" = 1 ]
    check "background: 1.5 installed" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.5 ]
    check "background: Kolbrin started once" bash -c "for _ in \$(seq 50); do [ \"\$(tr -d '\r' < '$releases/install/started.log' 2>/dev/null | grep -cx 'started dontupdate')\" = $((started_before + 1)) ] && exit 0; sleep 0.1; done; exit 1"
    check "background: nothing kept after the install" bash -c "! test -e '$releases/install/.kolbrin-update/kept/1.5.zip'"
    cp "$releases/install/update.log" "$artifacts/wine-background-update.log" 2>/dev/null
    end_stand_ins
fi

if want undone; then
    # A release that does not start: 1.6's kolbrin.exe imports a library 1.6 lacks, so the loader ends
    # it with 0xC0000135. The updater undoes the update, starts 1.5 again, says so, and offers 1.6 no
    # more.
    failed_start_update undone "program:$needs_library_exe"
    check "undone: 1.5 is back" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.5 ]
    check "undone: its kolbrin.exe too" cmp -s "$sleeper_exe" "$releases/install/kolbrin.exe"
    check "undone: the log has the loader's status" grep -q "Status 0xC0000135" "$releases/install/update.log"
    check "undone: 1.5's Kolbrin runs again" bash -c "for _ in \$(seq 50); do tr -d '\r' < '$releases/install/started.log' 2>/dev/null | grep -qx 'started dontupdate' && exit 0; sleep 0.1; done; exit 1"
    check "undone: 1.6 is not offered again" bash -c "cd '$releases/install' && KOLBRIN_UPDATE_HOST=127.0.0.1:$releases_port '$wine_run' update.exe 1.5 >/dev/null 2>&1; grep -q '\"1.6\" ließ sich nicht starten' update.log"
    cp "$releases/install/update.log" "$artifacts/wine-undone-update.log" 2>/dev/null
    kill "$kolbrin" 2>/dev/null
    end_in_prefix kolbrin.exe
fi

# The build's own update server, the only one an instance with administrator rights asks: a web
# server over WWW at that address (the test build's is a loopback address and port), in place of the
# one before; releases_host and releases_port name it.
build_server=""
serve_at_build_host() { # www
    [ -n "$build_server" ] && { kill "$build_server" 2>/dev/null; wait "$build_server" 2>/dev/null; }
    releases_host=${build_host%:*} releases_port=${build_host##*:}
    python3 -m http.server "$releases_port" --bind "$releases_host" --directory "$1" >/dev/null 2>&1 &
    build_server=$!
    pids+=($!)
    for _ in $(seq 50); do curl -s -o /dev/null "http://$build_host/kb/newest" && break; sleep 0.1; done
}
# The updater started in the installation as any program of the user's may start it, with
# ARGUMENTS; where TEXT is given, its message box must say so and is answered. Sets status to its
# exit status.
run_hostile() { # text|"" arguments...
    local text=$1; shift
    rm -f "$releases/exit"
    (cd "$releases/install" && "$wine_run" update.exe "$@"; echo $? > "$releases/exit") &
    if [ -n "$text" ]; then
        check "hostile $*: the refusal was shown" answer Return update
        check "hostile $*: it said why" grep -qF "$text" "$releases/install/update.log"
    fi
    for _ in $(seq 300); do [ -e "$releases/exit" ] && break; sleep 0.1; done
    [ -e "$releases/exit" ] || end_in_prefix update.exe
    status=$(cat "$releases/exit" 2>/dev/null)
}

# What any program of the user's may start with administrator rights changes nothing its own checks
# do not establish: over the installation the rights step left (1.5, installed with rights, Kolbrin
# running), an undo once the first instance's watch is over (the mark's time moved into the past,
# as two minutes would), a release pulled after it was published; and over a 1.6 laid out by a
# setup program (no record, its kolbrin.exe saying 1.6), an older release the caller says is newer.
hostile_with_rights() {
    end_stand_ins
    (cd "$releases/install" && exec "$wine_run" kolbrin.exe) &
    local kolbrin=$!
    wait_for_stand_in
    printf 'version 1.5\nuntil 2000-01-01T00:00:00Z\n' > "$releases/install/.kolbrin-update/rights-watch"
    run_hostile "" --elevated-undo x 1.5 1
    check "hostile: an undo after the watch ends with 11" [ "$status" = 11 ]
    check "hostile: 1.5 stays" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.5 ]
    check "hostile: Kolbrin was neither asked nor stopped" kill -0 "$kolbrin"
    check "hostile: nothing recorded as undone" [ ! -e "$releases/install/.kolbrin-update/undone" ]
    mkdir -p "$releases/release-1.6"
    cp "$sleeper_exe" "$releases/release-1.6/kolbrin.exe"
    printf 1.6 > "$releases/release-1.6/version.txt"
    publish_folder 1.6
    "$update_sign" release --key "$signing_key" --web-root "$releases/www" --rollout 0 >/dev/null
    run_hostile "" --elevated 1.5 1.6 1 ../beta
    check "hostile: a channel that is none ends with 12" [ "$status" = 12 ]
    check "hostile: it said why" grep -q "kein gültiger Kanalname" "$releases/install/update.log"
    run_hostile "Die Version 1.6 wird zurzeit nicht verteilt" --elevated 1.5 1.6 1
    check "hostile: a pulled release ends with 11" [ "$status" = 11 ]
    check "hostile: 1.5 stays" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.5 ]
    check "hostile: Kolbrin still runs" kill -0 "$kolbrin"
    cp "$releases/install/update.log" "$artifacts/wine-hostile-update.log" 2>/dev/null
    kill "$kolbrin" 2>/dev/null
    end_stand_ins

    new_releases downgrade 1.5
    cp "$sleeper_1_6_exe" "$releases/install/kolbrin.exe"
    printf 1.6 > "$releases/install/version.txt"
    publish_folder 1.5
    serve_at_build_host "$releases/www"
    run_hostile "Die Version 1.5 ist nicht neuer als die installierte Version 1.6" --elevated 1.0 1.5 1
    check "downgrade: 1.5 over 1.6 refused, ending with 11" [ "$status" = 11 ]
    check "downgrade: the version came from kolbrin.exe's resource" grep -q 'kolbrin.exe nennt "1.6"' "$releases/install/update.log"
    check "downgrade: 1.6 stays" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.6 ]
    cp "$releases/install/update.log" "$artifacts/wine-downgrade-update.log" 2>/dev/null
    end_in_prefix update.exe
}


# 1.6's Kolbrin starts a helper that holds 1.6's data\lib.dll, shared with nobody, and ends with 1:
# the undo cannot move that file back. It says so, leaves its journal and every backup, and starts
# no Kolbrin on the mixed files; the next start, the helper gone, completes the undo first.
held_undo() {
    cp "$holder_exe" "$work/held-holder.exe"
    failed_start_update held-undo "hold
$(winepath -w "$work/held-holder.exe" 2>/dev/null)
$(winepath -w "$work/held-undo/install/data/lib.dll" 2>/dev/null)
"
    local install=$releases/install
    check "held-undo: the log says the undo could not finish" grep -q "konnte nicht ganz zurückgenommen werden" "$install/update.log"
    check "held-undo: the journal stays" [ -e "$install/.kolbrin-update/txn/journal" ]
    check "held-undo: the held file is still 1.6's" [ "$(cat "$install/data/lib.dll")" = "library 1.6" ]
    check "held-undo: no Kolbrin started on the mixed files" [ "$(started_count)" = 1 ]
    end_in_prefix held-holder.exe
    for _ in $(seq 50); do pgrep -f held-holder.exe >/dev/null || break; sleep 0.1; done
    rm -f "$releases/exit"
    (cd "$install" && KOLBRIN_UPDATE_HOST=127.0.0.1:$releases_port "$wine_run" update.exe 1.5; echo $? > "$releases/exit") &
    for _ in $(seq 300); do [ -e "$releases/exit" ] && break; sleep 0.1; done
    check "held-undo: the next start ended with status 0" [ "$(cat "$releases/exit" 2>/dev/null)" = 0 ]
    check "held-undo: it completed the undo: 1.5 is back" [ "$(tr -d '\r' < "$install/version.txt")" = 1.5 ]
    check "held-undo: its library too" [ "$(cat "$install/data/lib.dll")" = "library 1.5" ]
    check "held-undo: no staging area is left" [ ! -e "$install/.kolbrin-update/txn" ]
    check "held-undo: and it started 1.5's Kolbrin" bash -c "for _ in \$(seq 50); do [ \"\$(tr -d '\r' < '$install/started.log' | grep -cx 'started dontupdate')\" = 2 ] && exit 0; sleep 0.1; done; exit 1"
    cp "$install/update.log" "$artifacts/wine-held-undo-update.log" 2>/dev/null
    kill "$kolbrin" 2>/dev/null
    end_stand_ins
}

# 1.6's Kolbrin crashes with an access violation, Wine's automatic debugger off (a crash dialog on a
# display would keep it alive whatever the error mode): the update is undone and 1.5 started again.
crash_undone() {
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    # Under Wine keys no longer reach the message box after the crash; a click does.
    failed_start_update crash "crash
" click_ok
    local install=$releases/install
    check "crash: 1.5 is back" [ "$(tr -d '\r' < "$install/version.txt")" = 1.5 ]
    check "crash: the log has the crash undone" grep -q "nach dem Start mit Status 0xC0000005: das Update wird zurückgenommen" "$install/update.log"
    check "crash: 1.5's Kolbrin runs again" bash -c "for _ in \$(seq 50); do [ \"\$(tr -d '\r' < '$install/started.log' | grep -cx 'started dontupdate')\" = 2 ] && exit 0; sleep 0.1; done; exit 1"
    cp "$install/update.log" "$artifacts/wine-crash-update.log" 2>/dev/null
    wine reg delete 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /f >/dev/null 2>&1
    kill "$kolbrin" 2>/dev/null
    end_stand_ins
}

# A launcher holds Kolbrin and the updater it starts in a job that ends every process in it once it
# is closed, which it does as soon as Kolbrin has ended, and lets processes break away: the updater
# leaves the job by starting itself again outside it, survives Kolbrin's end and installs.
kill_on_close_job() {
    new_releases job 1.5
    publish_folder 1.5
    end_stand_ins
    local install=$releases/install
    rm -f "$releases/exit" "$install/started.log"
    export KOLBRIN_TEST_RECORD
    KOLBRIN_TEST_RECORD=$(winepath -w "$install/started.log" 2>/dev/null)
    (cd "$install" && KOLBRIN_UPDATE_HOST=127.0.0.1:$releases_port "$wine_run" "$job_launcher_exe" \
        "$(winepath -w "$install/kolbrin.exe")" "$(winepath -w "$install/update.exe")" 1.4
     echo $? > "$releases/exit") &
    check "job: both dialogs were answered" answer_both
    check "job: the launcher closed the job" bash -c "for _ in \$(seq 300); do [ -e '$releases/exit' ] && exit 0; sleep 0.1; done; exit 1"
    check "job: the updater outlived the job and started 1.5's Kolbrin" bash -c "for _ in \$(seq 300); do tr -d '\r' < '$install/started.log' 2>/dev/null | grep -qx 'started dontupdate' && exit 0; sleep 0.1; done; exit 1"
    check "job: 1.5 installed" [ "$(tr -d '\r' < "$install/version.txt")" = 1.5 ]
    check "job: the log tells of the success" bash -c "for _ in \$(seq 100); do grep -q 'Update erfolgreich' '$install/update.log' && exit 0; sleep 0.1; done; exit 1"
    cp "$install/update.log" "$artifacts/wine-job-update.log" 2>/dev/null
    end_in_prefix update.exe
    end_stand_ins
}

if want rights && [ -z "$build_host" ]; then
    missing_tool "a test build whose own server is a loopback address and port (-DKOLBRIN_UPDATE_HOST=127.x.y.z:PORT)"
elif want rights; then
    # Administrator rights: the installation is read-only for the first instance (a read-only bind mount
    # in a mount namespace of the step's own, in which its own wineserver runs, since that server opens
    # the files). Wine knows the "runas" verb but starts every process with the same rights, so the
    # step waits for the instance started with it and then makes the installation writable, as the
    # rights would. The first instance starts Kolbrin afterwards, as the user.
    new_releases rights 1.5
    publish_folder 1.5
    serve_at_build_host "$releases/www" # the first instance is set to no other
    clear_user_state
    end_stand_ins
    wineserver -k 2>/dev/null
    rm -f "$releases/exit" "$releases/install/started.log" "$releases/ns.pid"
    export KOLBRIN_TEST_RECORD
    KOLBRIN_TEST_RECORD=$(winepath -w "$releases/install/started.log" 2>/dev/null)
    wineserver -k 2>/dev/null # winepath's server, outside the namespace
    (cd "$releases/install" && env -u KOLBRIN_UPDATE_HOST unshare -m bash -c "
        mount --bind '$releases/install' '$releases/install' && mount -o remount,bind,ro '$releases/install' &&
        echo \$\$ > '$releases/ns.pid' && ('$wine_run' kolbrin.exe &) && sleep 3 && exec '$wine_run' update.exe 1.4"
     echo $? > "$releases/exit") &
    check "rights: the first dialog was answered" answer Return
    check "rights: the user was told rights are needed" answer Return update
    elevated=""
    for _ in $(seq 300); do
        elevated=$(pgrep -f -- 'update.exe.*--elevated' | head -n 1)
        [ -n "$elevated" ] && break
        sleep 0.05
    done
    check "rights: the instance with administrator rights started" [ -n "$elevated" ]
    check "rights: the installation made writable for it" nsenter -t "$(cat "$releases/ns.pid")" -m mount -o remount,bind,rw "$releases/install"
    check "rights: its dialog was answered" answer Return
    for _ in $(seq 600); do [ -e "$releases/exit" ] && break; sleep 0.1; done
    check "rights: the first instance ended with status 0" [ "$(cat "$releases/exit" 2>/dev/null)" = 0 ]
    check "rights: 1.5 installed" [ "$(tr -d '\r' < "$releases/install/version.txt")" = 1.5 ]
    check "rights: the instance with rights logged in the installation" grep -q "Mit Administratorrechten gestartet von Prozess" "$releases/install/update.log"
    check "rights: and left the start of Kolbrin to the first" grep -q "Kolbrin! startet der Updater ohne Administratorrechte" "$releases/install/update.log"
    # In the user's folder for this installation: Kolbrin\NAME-HASH.
    first_log=$(find "$(user_state)" -mindepth 2 -maxdepth 2 -name update.log | head -n 1)
    check "rights: the first instance logged in the user's folder" grep -q "Das Update mit Administratorrechten endete mit Status 10" "$first_log"
    check "rights: the first instance started Kolbrin" bash -c "for _ in \$(seq 50); do tr -d '\r' < '$releases/install/started.log' 2>/dev/null | grep -qx 'started dontupdate' && exit 0; sleep 0.1; done; exit 1"
    check "rights: once" [ "$(tr -d '\r' < "$releases/install/started.log" | grep -cx 'started dontupdate')" = 1 ]
    cp "$releases/install/update.log" "$artifacts/wine-rights-update.log" 2>/dev/null
    cp "$first_log" "$artifacts/wine-rights-first-update.log" 2>/dev/null
    [ "$failures" -eq 0 ] || tell_state "$releases/install"
    end_in_prefix kolbrin.exe
    end_in_prefix update.exe
    wineserver -k 2>/dev/null
    clear_user_state
    hostile_with_rights
fi

if want held-undo; then held_undo; fi
if want crash; then crash_undone; fi
if want job; then kill_on_close_job; fi

echo "$((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
[ "$failures" -eq 0 ]
