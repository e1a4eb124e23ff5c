// The command line of zuvichat-server (see command_line.h).
#include "server/command_line.h"

#include <algorithm>

// Splits the program's arguments into a command word, options and operands, checks numbers and
// addresses given as text, and holds the help text. The arguments are walked once from left to
// right; the first bad one ends the walk with a message in error, and what was gathered before it
// stays in out. Since out is added to and not cleared, it must come in empty, or an option left
// from an earlier call counts as given twice. The address parser leaves the port's range to the
// number parser and strips the brackets that the wildcard test does not expect.
bool parse_command_line(int argc, char** argv, const std::vector<std::string>& allowed, command_line* out,
                        std::string* error) {
    // The first argument is the command whatever it looks like, so "--help" in that place lands
    // here and not among the options. A missing command is no error at this point: it comes out as
    // an empty text.
    out->command = argc > 1 ? argv[1] : "";
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" or a text such as "-5" has no two leading dashes and so is an operand. After
        // the "--" marker every argument is one, which lets an operand begin with dashes.
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            out->operands.push_back(arg);
            continue;
        }
        // Only the first bare "--" is dropped as the marker; a second one is caught by the test
        // above and kept as an operand.
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool has_value = false;
        // The split is at the first "=", so a value may hold more of them: "--db=pg:host=/run
        // dbname=x" gives the name "db" and the value "pg:host=/run dbname=x".
        std::size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            // Kept apart from the value itself because "--db=" gives an empty value that still
            // counts as given, so the next argument is not taken for it.
            has_value = true;
        }
        // The list marks a flag by its ending: with "force!" in allowed, "--force" is a flag,
        // while "db" without the mark makes "--db" an option that needs a value.
        const bool flag = std::find(allowed.begin(), allowed.end(), name + "!") != allowed.end();
        if (!flag && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            *error = "unknown option --" + name + " for " + out->command;
            return false;
        }
        // A flag's presence is its whole meaning, so "--force=no" is refused rather than stored as
        // "yes".
        if (flag && has_value) {
            *error = "option --" + name + " takes no value";
            return false;
        }
        if (flag) {
            value = "yes";
        } else if (!has_value) {
            // The value is the next argument, whatever it looks like: "--db --force" stores
            // "--force" as the value of db. Only the end of the arguments counts as a missing
            // value.
            if (i + 1 >= argc) {
                *error = "option --" + name + " needs a value";
                return false;
            }
            // Moving i on here keeps the loop from reading the value a second time as an operand
            // or an option.
            value = argv[++i];
        }
        // Without this test the assignment below would quietly let the last value win. Both
        // spellings share one name, so "--db a --db=b" is refused too.
        if (out->options.count(name) != 0) {
            *error = "option --" + name + " given twice";
            return false;
        }
        out->options[name] = value;
    }
    return true;
}

// Takes digits only, so a sign, a space or a decimal point is refused. out is written only on
// success, and a caller's earlier value survives a refusal.
bool parse_count(const std::string& text, long long max, long long* out) {
    // Eighteen digits come to at most 999999999999999999, which fits in a long long, so the sum
    // below cannot overflow and needs no check at each step. Leading zeros count towards the
    // eighteen.
    if (text.empty() || text.size() > 18) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Shifts the digits so far one place left and adds the new one: "808" goes 8, 80, 808.
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// Writes host and port only when both parts are good, so a refused text leaves them as they were.
bool parse_listen_address(const std::string& text, std::string* host, int* port) {
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080".
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    // The brackets only set an IPv6 host apart from the port, so "[::1]" becomes "::1". A bare
    // "[]" becomes empty and is refused below.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    long long p = 0;
    // An empty port, as in "localhost:", is refused by parse_count, and its bound of 65535 is what
    // makes the narrowing to int below lossless.
    if (h.empty() || !parse_count(text.substr(colon + 1), 65535, &p)) return false;
    *host = h;
    *port = static_cast<int>(p);
    return true;
}

// Compares the spelling, not the address, and expects the host as parse_listen_address gives it:
// "::" matches, "[::]" does not.
bool is_wildcard_host(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

const char* usage_text() {
    return R"(zuvichat-server: the ZuviChat chat server and its administration.

Usage:
  zuvichat-server serve [--db PATH] [--listen HOST:PORT] [--public-host HOST:PORT | --server-list FILE]
                        [--threads N] [--max-connections N] [--max-connections-per-address N]
                        [--max-held-waits-per-address N]
                        [--verified-cache FILE] [--tls-cert FILE --tls-key FILE [--listen-plain HOST:PORT]]
                        [--memory-budget MIB] [--metrics-listen HOST:PORT] [--user NAME]
  zuvichat-server add-user [--db PATH] NAME ACCT [BALANCE]
  zuvichat-server set-balance [--db PATH] NAME BALANCE
  zuvichat-server keygen PUBLIC_FILE SECRET_FILE
  zuvichat-server publish [--db PATH] FILE --key SECRET_FILE
  zuvichat-server migrate [--db PATH]
  zuvichat-server copy-db --from DB --to DB [--force]
  zuvichat-server --help

Commands:
  serve        Answer clients: HTTP/1.0 POST to /chat/chatserv.php, one request per
               connection. Logs one line per connection on standard error (time, client
               address, HTTP status, action, user, outcome, the server's own time from
               the whole request to the reply written, how the connection ended and how
               long after the reply; never a password or message text), after one line
               saying the address, the database and the server list it serves. Exits
               with status 1 when the address is taken. Stops cleanly on SIGINT or SIGTERM.
               With --tls-cert and --tls-key it serves TLS 1.2 or newer on --listen
               (plain HTTP there is answered 400 in plain text and closed) and reads
               the pair again on SIGHUP: new connections get the new pair, and a pair
               that cannot be used leaves the old one in place, with the reason logged.
               Started as root it needs --user. Under systemd (Type=notify) it says
               when it is ready and, with WatchdogSec=, beats the watchdog while the
               database answers. A request that fails in the database (500) logs its
               cause, once a second for each distinct cause.
  add-user     Create the account NAME (1 to 44 of 0-9, a-z, _) with account number ACCT
               (1 to 32 of letters, digits, _ and -). The password is the first line of
               standard input (1 to 1000 bytes) and is stored only as an Argon2id hash.
               BALANCE (whole credits) gives the account its balance record; without it
               the account has none and cannot register.
  set-balance  Set the balance of NAME to BALANCE whole credits (creating its record).
  keygen       Make an Ed25519 key pair for signing program files: PUBLIC_FILE gets the
               public key and SECRET_FILE the secret key, each as hex text on one line.
               SECRET_FILE is created with mode 0600. Neither file may exist yet.
  publish      Sign FILE with the secret key and offer it to clients for download with its
               signature (as NAME.sig). The file name must be NAME.VERSION.exe: NAME of
               letters, digits, _ and -, VERSION decimal digits (e.g. ZuviChat.000018.exe);
               at most 990000 bytes. Publishing a name again replaces that file.
  migrate      Create the database's schema or bring it up to this version (serve does
               the same at start), then print the version.
  copy-db      Copy every account, queued message and program file of the database
               --from into the database --to (either may be SQLite or PostgreSQL), in
               one transaction, then check the counts. A destination that holds anything
               is refused unless --force (an account name in both is always refused).

Options:
  --db PATH            the database: a SQLite file (created when missing, mode 0600, in a
                       folder made 0700 when missing); default ./zuvichat-server.db.
                       A PostgreSQL database instead, shared by several servers, by a
                       connection string: postgresql://USER@HOST:PORT/DBNAME (or
                       postgres://..., any libpq URI) or pg:KEYWORD=VALUE ... (libpq's
                       keyword form, e.g. "pg:host=/run/postgresql dbname=zuvichat")
  --listen HOST:PORT   the address to serve on; default 127.0.0.1:8080 (port 0: any free
                       port, the one chosen is printed)
  --public-host HOST:PORT
                       the address clients reach this server at, which the server list
                       then names alone; needed when --listen is a wildcard (0.0.0.0, [::])
  --server-list FILE   the chat servers the "serverlistplain" action names, one HOST[:PORT]
                       per line; default: a list naming --public-host, or else the
                       --listen address
  --threads N          requests answered at once (1 to 1024); default 64. Up to 1024 more
                       wait their turn; beyond that a request gets 503 at once. Requests
                       that may check a password hash have a pool of their own, one
                       thread per core, so that they never hold up the others
  --max-connections N  connections open at once (1 to 1000000); default 50000. Beyond
                       that a connection gets 503 at once. The limit of open files is
                       raised for them as far as the system allows. From an eighth below
                       it, connections that have not sent a whole head within a second
                       are cut, so that a real request finds room
  --max-connections-per-address N
                       connections open at once from one client address (1 to 1000000);
                       default 256. Beyond that a connection gets 429 at once
  --memory-budget MIB  memory that request bodies being received and replies being
                       written may hold at once (16 to 1048576 MiB); default a sixteenth
                       of the machine's memory, 64 to 256 MiB. Beyond that a request gets
                       503, and a reply must be read at 16 KiB/s after its first 2 s
  --max-held-waits-per-address N
                       waiting retrieves of authenticated users held open at once from one
                       client address (1 to 1000000), counted apart from the connections
                       above; default 2048. Beyond that a wait is answered at once
  --verified-cache FILE
                       where a graceful stop keeps the users' verified credentials (keyed
                       hashes and their key, mode 0600) for the next start, which reads and
                       removes the file, so that logged-in users need no password hash
                       check after a restart; default the --db path followed by
                       "-verified" (none with a PostgreSQL database); "none": keep
                       nothing
  --tls-cert FILE      the server's certificate chain (PEM, its own certificate first)
  --tls-key FILE       its private key (PEM); the file must be private to its owner
                       (no access for group or others, chmod 600) or serve refuses to start
  --listen-plain HOST:PORT
                       also serve plain HTTP on this address, beside TLS (for loopback
                       clients and the demo)
  --metrics-listen HOST:PORT
                       also serve GET /metrics (Prometheus text format) and GET /healthz
                       (200, or 503 with the cause when the database does not answer a
                       trivial read within 1 s) on this address, in plain HTTP; for a
                       loopback or private address only. Off unless given
  --user NAME          started as root, serve refuses to go on without it: it becomes
                       NAME, with NAME's groups, before it opens the database, the
                       verified-credentials file or the TLS key, keeping only the right
                       to bind ports below 1024 until its addresses are bound. "root"
                       keeps root, on purpose
  --key SECRET_FILE    the secret key file made by keygen (publish)
  --from DB, --to DB   the source and destination of copy-db, each like --db
  --force              copy-db into a destination that is not empty
  --help               this text

Exit status: 0 done, 2 a refusal (a usage error, a bad name or number, a missing user,
an unreadable file, a database that cannot be opened, a copy into a database that holds
data, serve as root without --user), 1 any other failure (storage, a taken address).
)";
}
