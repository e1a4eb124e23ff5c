// The Windows half of platform/, in Windows' own terms: owner-only access lists where Linux has
// modes, replace-by-rename over a file that another opener holds, UTF-8 names that reach the
// disk as the right UTF-16 names, Winsock's time limits and cut checks, the secure random
// source, and SChannel against the real Linux chat server on 127.0.0.1 (a pin, the user's
// bundle, and refusals). Run under wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "platform/secure_random.h"
#include "platform/sockets.h"
#include "platform/tls_socket.h"
#include "platform/win32/owner_only_access.h"
#include "platform/win32/wide_text.h"
#include "tests/net/real_chat_server.h"
#include "tests/store/temp_work_folder.h"

namespace {

// The fixture certificate's SHA-256, as `openssl x509 -fingerprint -sha256` prints it.
constexpr const char* FIXTURE_FINGERPRINT = "12b0c292d5701c3d89e4098d8142c3d11b65c8d9ed9f0052d17ab6cf1bf8f2d2";

std::string fixture(const char* name) { return std::string(ZUVICHAT_WINDOWS_TESTDATA) + "/" + name; }

bool owner_only(const std::string& path) { return is_owner_only(wide_from_utf8(path.c_str()).c_str()); }

void append(const std::string& path, const std::string& text) {
    const int fd = fs_open_append(path.c_str());
    ASSERT_GE(fd, 0) << path << ": " << fs_last_error();
    ASSERT_EQ(fs_write_all(fd, text.data(), text.size()), text.size());
    fs_close(fd);
}

std::string read_back(const std::string& path) {
    const int fd = fs_open_read(path.c_str());
    if (fd < 0) return "<cannot open>";
    std::string text(static_cast<std::size_t>(fs_length(fd)), '\0');
    const bool ok = text.empty() || fs_read_all_from_start(fd, text.data(), text.size());
    fs_close(fd);
    return ok ? text : "<cannot read>";
}

}  // namespace

TEST(windows_files, what_is_owner_only_on_linux_gets_an_access_list_for_the_user_alone) {
    temp_work_folder work;
    struct made_case {
        const char* what;
        std::string path;
        bool expected;
    };
    const std::string keys = work.path + "/keys";
    const std::string bin = work.path + "/bin";
    ASSERT_TRUE(fs_make_folder(keys.c_str(), 0700));
    ASSERT_TRUE(fs_make_folder(bin.c_str(), 0755));
    append(keys + "/a.txt", "ann,K1;\r\n");  // a new file: owner-only whatever the folder says
    append(bin + "/made-in-bin.txt", "x");
    write_file(work.path + "/plain.txt", "made by someone else");
    const bool plain_before = owner_only(work.path + "/plain.txt");
    ASSERT_TRUE(fs_set_mode((work.path + "/plain.txt").c_str(), 0600));
    const made_case cases[] = {
        {"folder made with 0700", keys, true},
        {"folder made with 0755", bin, false},
        {"file made by the append call", keys + "/a.txt", true},
        {"file made by the append call in an open folder", bin + "/made-in-bin.txt", true},
        {"existing file given 0600", work.path + "/plain.txt", true},
    };
    EXPECT_FALSE(plain_before) << "the C runtime's file should inherit the folder's list";
    for (const made_case& c : cases) EXPECT_EQ(owner_only(c.path), c.expected) << c.what;
    // Appending to an existing file keeps the list it has and adds to what it holds.
    append(keys + "/a.txt", "abe,K2;\r\n");
    EXPECT_EQ(read_back(keys + "/a.txt"), "ann,K1;\r\nabe,K2;\r\n");
    EXPECT_TRUE(owner_only(keys + "/a.txt"));
}

TEST(windows_files, replace_puts_the_new_file_in_place_or_leaves_both_as_they_were) {
    temp_work_folder work;
    struct replace_case {
        const char* what;
        bool target_exists;
        bool target_held_open;
    };
    // Over a file that a reader holds, Windows 10 1809 and newer rename with POSIX's meaning;
    // older systems (and wine) refuse. Either way nothing is half done.
    const replace_case cases[] = {
        {"no file of that name yet", false, false},
        {"an old file", true, false},
        {"an old file that a reader holds open", true, true},
    };
    int n = 0;
    for (const replace_case& c : cases) {
        const std::string target = work.path + "/settings-" + std::to_string(++n) + ".txt";
        const std::string part = target + ".part";
        if (c.target_exists) write_file(target, "old content");
        const int reader = c.target_held_open ? fs_open_read(target.c_str()) : -1;
        append(part, "new content");
        const bool replaced = fs_replace_file(part.c_str(), target.c_str());
        if (reader >= 0) fs_close(reader);
        if (!c.target_held_open) {
            EXPECT_TRUE(replaced) << c.what << ": " << fs_last_error();
        }
        if (replaced) {
            EXPECT_EQ(read_back(target), "new content") << c.what;
            EXPECT_FALSE(fs_exists(part.c_str())) << c.what;
            EXPECT_TRUE(owner_only(target)) << c.what << ": the new file's own list comes with it";
        } else {
            EXPECT_EQ(read_back(target), "old content") << c.what;
            EXPECT_EQ(read_back(part), "new content") << c.what;
        }
    }
}

TEST(windows_files, utf8_names_reach_the_disk_as_their_utf16_names_and_come_back) {
    temp_work_folder work;
    struct name_case {
        const char* utf8;
        const wchar_t* utf16;
    };
    const name_case cases[] = {
        {"Z\xC3\xBCrich.txt", L"Z\u00FCrich.txt"},
        {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.txt", L"\u043A\u043B\u044E\u0447.txt"},
        {"\xF0\x9F\x94\x91-key.txt", L"\U0001F511-key.txt"},  // outside the BMP: a surrogate pair
    };
    const std::string folder = work.path + "/na\xC3\xAFve";
    ASSERT_TRUE(fs_make_folder(folder.c_str(), 0700));
    for (const name_case& c : cases) append(folder + "/" + c.utf8, c.utf8);
    EXPECT_EQ(fs_count_files(folder.c_str()), 3);
    for (const name_case& c : cases) {
        const std::wstring on_disk = wide_from_utf8(folder.c_str()) + L"\\" + c.utf16;
        EXPECT_NE(GetFileAttributesW(on_disk.c_str()), INVALID_FILE_ATTRIBUTES) << c.utf8;
        EXPECT_EQ(read_back(folder + "/" + c.utf8), c.utf8);
    }
    // The current folder comes back in UTF-8 too.
    char previous[1024];
    ASSERT_TRUE(fs_current_folder(previous, sizeof previous - 1));
    ASSERT_TRUE(fs_enter_folder(folder.c_str()));
    char here[1024];
    ASSERT_TRUE(fs_current_folder(here, sizeof here - 1));
    EXPECT_TRUE(std::string(here).ends_with("\\na\xC3\xAFve")) << here;
    EXPECT_FALSE(fs_current_folder(here, 4)) << "a folder that does not fit is refused, not cut";
    ASSERT_TRUE(fs_enter_folder(previous));
}

TEST(windows_sockets, loopback_exchange_with_idle_limits_cut_checks_and_refusals) {
    int port = 0;
    const int listener = sock_listen_loopback(&port, 4);
    ASSERT_GE(listener, 0);
    std::uint32_t loopback = 0;
    ASSERT_TRUE(sock_resolve_ipv4("127.0.0.1", &loopback));
    const int client = sock_open_tcp();
    ASSERT_TRUE(sock_connect(client, loopback, port, 2'000));
    const int server = sock_accept(listener, 2'000);
    ASSERT_GE(server, 0);

    char buffer[64];
    // Nothing sent: the idle limit ends the wait, and a cut check ends it at once.
    EXPECT_EQ(sock_receive(client, buffer, sizeof buffer, 50), SOCK_RECEIVE_IDLE);
    static std::atomic<bool> cut{false};
    cut = true;
    EXPECT_EQ(sock_receive(client, buffer, sizeof buffer, 60'000, [] { return cut.load(); }), SOCK_RECEIVE_CUT);

    const std::string request = "POST /chat/chatserv.php HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(sock_send_all(client, request.data(), request.size(), 2'000));
    std::string got;
    while (got.size() < request.size()) {
        const long n = sock_receive(server, buffer, sizeof buffer, 2'000);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, request);
    sock_close(server);
    EXPECT_EQ(sock_receive(client, buffer, sizeof buffer, 2'000), 0) << "the peer's close reads as 0";
    sock_close(client);

    // A port nobody listens on any more refuses (Winsock reports it in the exception set).
    sock_close(listener);
    const int refused = sock_open_tcp();
    EXPECT_FALSE(sock_connect(refused, loopback, port, 20'000));
    sock_close(refused);
    EXPECT_FALSE(sock_resolve_ipv4("", &loopback));
}

TEST(windows_random, bcrypt_fills_every_byte_and_never_repeats_a_draw) {
    unsigned char first[64] = {};
    unsigned char second[64] = {};
    ASSERT_TRUE(secure_random_fill(first, sizeof first));
    ASSERT_TRUE(secure_random_fill(second, sizeof second));
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
    EXPECT_TRUE(secure_random_fill(first, 0));
}

// SChannel against the real Linux chat server serving TLS with the fixture certificate.
struct windows_tls : ::testing::Test {
    temp_work_folder work;
    std::unique_ptr<real_chat_server> server;

    void SetUp() override {
        server = std::make_unique<real_chat_server>(work.path);
        server->serve_options = {"--tls-cert", fixture("loopback-test.pem"), "--tls-key", fixture("loopback-test.key")};
        ASSERT_TRUE(server->add_user("bob", "b0b", "1002", 5));
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        server->stop();
        _putenv_s(TLS_CA_FILE_VARIABLE, "");
    }

    // One exchange over TLS: gives the reply, or "refused: WHY".
    std::string exchange(const char* pin, const char* host = "127.0.0.1") const {
        std::uint32_t loopback = 0;
        sock_resolve_ipv4("127.0.0.1", &loopback);
        const int fd = sock_open_tcp();
        if (!sock_connect(fd, loopback, server->port, 5'000)) {
            sock_close(fd);
            return "no connection";
        }
        char why[256] = "";
        tls_socket* tls = tls_connect(fd, host, pin, 10'000, nullptr, why, sizeof why);
        if (tls == nullptr) {
            sock_close(fd);
            return std::string("refused: ") + why;
        }
        const std::string body = "a=isuseronline&regdata=name%3Dbob%2Cpw%3Db0b%2Cacct%3D1002%2Cchatwith%3Dbob";
        const std::string request = "POST /chat/chatserv.php HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    "application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        std::string reply;
        if (tls_send_all(tls, request.data(), request.size(), 5'000, nullptr)) {
            char buffer[4096];
            for (long n; (n = tls_receive(tls, buffer, sizeof buffer, 10'000, nullptr)) > 0;) {
                reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
        tls_close(tls);
        sock_close(fd);
        return reply;
    }
};

TEST_F(windows_tls, pinned_or_bundled_certificates_are_spoken_to_and_others_refused_before_anything_is_sent) {
    char hex[TLS_FINGERPRINT_HEX + 1] = "";
    ASSERT_TRUE(tls_file_fingerprint(fixture("loopback-test.pem").c_str(), hex));
    EXPECT_STREQ(hex, FIXTURE_FINGERPRINT);
    EXPECT_FALSE(tls_file_fingerprint(fixture("loopback-test.key").c_str(), hex)) << "a key file holds no certificate";

    const std::string wrong_pin(64, 'a');
    struct tls_case {
        const char* what;
        const char* pin;
        const char* ca_file;
        const char* reply_has;
        const char* host = "127.0.0.1";
    };
    const std::string bundle = fixture("loopback-test.pem");
    const tls_case cases[] = {
        {"the right pin", FIXTURE_FINGERPRINT, "", "200 OK"},
        {"the right pin, upper case with colons",
         "12:B0:C2:92:D5:70:1C:3D:89:E4:09:8D:81:42:C3:D1:1B:65:C8:D9:ED:9F:00:52:D1:7A:B6:CF:1B:F8:F2:D2", "",
         "200 OK"},
        {"a wrong pin", wrong_pin.c_str(), "", "refused: certificate not trusted for 127.0.0.1 (not the pinned"},
        {"no pin, a root the store does not know", nullptr, "", "refused: certificate not trusted for 127.0.0.1"},
        {"no pin, the certificate in the user's bundle", nullptr, bundle.c_str(), "200 OK"},
        {"the bundle's certificate, asked for by another name", nullptr, bundle.c_str(),
         "refused: certificate not trusted for localhost (it is made out to another host)", "localhost"},
    };
    for (const tls_case& c : cases) {
        _putenv_s(TLS_CA_FILE_VARIABLE, c.ca_file);
        const std::string reply = exchange(c.pin, c.host);
        EXPECT_NE(reply.find(c.reply_has), std::string::npos) << c.what << ": " << reply;
    }
    // Refused handshakes sent no request: the server saw exactly the three that were spoken to.
    EXPECT_EQ(server_log_lines_with(*server, {"isuseronline"}), 3);
}
