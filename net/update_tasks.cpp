// The update tasks: the list of program files the server offers, compared with this version,
// and the download of the newest one, which is installed only when its Ed25519 signature by
// the publisher's key checks out.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cipher/b16.h"
#include "net/http_exchange.h"
#include "net/net_state.h"
#include "net/status_markup.h"
#include "net/task_request.h"
#include "net/tasks.h"
#include "net/update_signature.h"
#include "platform/file_system.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/debug_log.h"
#include "store/file_utils.h"

namespace {

constexpr std::size_t PLAIN_NAME_MAX = 200;
// The script that starts the installed version from the program's folder.
#ifdef _WIN32
constexpr const char* LAUNCHER_NAME = "Run_ZuviChat.cmd";
constexpr const char* LAUNCHER_FORMAT = "start .\\bin\\%s\r\n";
constexpr const char* LAUNCHER_NOT_WRITTEN =
    "The update was installed in the bin folder, but the launcher Run_ZuviChat.cmd could not be written.";
#else
constexpr const char* LAUNCHER_NAME = "Run_ZuviChat.sh";
constexpr const char* LAUNCHER_FORMAT = "#!/bin/sh\nexec ./bin/%s \"$@\"\n";
constexpr const char* LAUNCHER_NOT_WRITTEN =
    "The update was installed in the bin folder, but the launcher Run_ZuviChat.sh could not be written.";
#endif
constexpr unsigned EXECUTABLE_MODE = 0755;

// Both values have to go: a slot left set would have the download built again on the next pass,
// and run_builders starts a task only while g_current_task is 0.
void end_download_task() {
    g_app.g_task_download = 0;
    g_net.g_current_task = 0;
}

// The name as it may be shown in a message: cut, with unprintable characters masked.
void printable_name(char* out, std::size_t capacity, const char* name) {
    // The precision stops at 200 characters, which fits the callers' buffers of 201 with the
    // terminating zero.
    std::snprintf(out, capacity, "%.*s", static_cast<int>(PLAIN_NAME_MAX), name);
    mask_unprintable(out);
}

// Deletes path when it exists, then writes count bytes to it; true when all were written.
bool write_new_file(const char* path, const void* data, std::size_t count) {
    // The bytes are appended, so an old file left in place would end up in front of the new
    // content.
    if (path_exists(path, "") == 1) fs_delete_file(path);
    // Empty content counts as a failure, though an existing file has been deleted by then.
    if (count == 0) return false;
    if (append_bytes_file(path, data, count) == static_cast<int>(count)) return true;
    fs_delete_file(path);
    return false;
}

// Writes data under a temporary name, makes it executable, then puts it in place in one step,
// so no half-written file ever stands under the final name.
bool install_executable(const char* path, const void* data, std::size_t count) {
    char part[PATH_CAP + UPDATE_NAME_CAPACITY + 16];
    std::snprintf(part, sizeof part, "%s.part", path);
    if (!write_new_file(part, data, count)) return false;
    // The mode is set while the file still has its temporary name, so what appears under the final
    // name is executable from the start. If either step fails, the temporary file is removed.
    if (!fs_set_mode(part, EXECUTABLE_MODE) || !fs_replace_file(part, path)) {
        fs_delete_file(part);
        return false;
    }
    return true;
}

// Second dlfile request, for NAME.sig. Gives 1 and the 64 signature bytes.
int fetch_signature(const char* name, unsigned char signature[64]) {
    take_task_time();
    set_task_label("Downloading Signature From Server");
    set_request_parts();
    build_regdata(lower_case_name::partner, "chatwith");
    char prefix[UPDATE_NAME_CAPACITY + 64];
    std::snprintf(prefix, sizeof prefix, "a=dlfile&fn=%s.sig&regdata=", name);
    // Without this check a body that does not fit would send whatever request was prepared before.
    if (compose_task_request(prefix, "") != 1) return 0;
    if (http_exchange(CHANNEL_TSK02) != exchange_result::done) return 0;
    read_status_markup(g_net.tsk02.body, CHANNEL_TSK02);
    complete_step8(CHANNEL_TSK02);
    return read_signature_text(g_net.tsk02.body, signature);
}

}  // namespace

// The accepted characters need no escaping in the request or in the launcher script, and without a
// slash the name cannot point to another folder. Dots may repeat inside a name, so "a..b" passes
// while ".." does not.
int is_plain_update_file_name(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > PLAIN_NAME_MAX) return 0;
    bool only_dots = true;
    for (const char* at = name; *at != '\0'; ++at) {
        const char c = *at;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) return 0;
        if (c != '.') only_dots = false;
    }
    return only_dots ? 0 : 1;
}

void build_list() {
    // Taking g_current_task makes serving(0) false, so the later builders in run_builders are
    // passed over and the engine sends this request.
    g_net.g_current_task = TASK_LIST;
    g_net.g_show_steps = 0;
    take_task_time();
    debug_log("\r\n=== Download List of zuvichat.exe files. Setting Variables. Time=%s \r\n", g_net.g_task_time);
    set_task_label("Downloading List of zuvichat.exe Files From Server");
    set_request_parts();
    build_regdata(lower_case_name::partner, "chatwith");
    debug_log("Download list of zuvichat.exe files from server. Data=%s \r\n", g_net.g_regdata_log);
    compose_task_request("a=getzuvichatbinlist2&regdata=", "");
}

namespace {

// The version in a program file name: its second "."-separated part, base 10, leading blanks
// skipped, stopping at the first non-digit; no digits give 0. Versions beyond int are clamped
// rather than wrapped.
int update_version_of(const char* name) {
    nth_field_trimmed(g_net.version_field, name, 2, '.', UPDATE_NAME_CAPACITY);
    const char* digits = g_net.version_field;
    while (*digits == ' ' || *digits == '\t') ++digits;
    long long parsed = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        parsed = parsed * 10 + (*digits - '0');
        // Clamping after every digit keeps the next step at 10,000,000,009 at most, well within
        // long long, and the result within int. Two versions beyond the limit therefore count as
        // equal.
        if (parsed > 1'000'000'000) parsed = 1'000'000'000;
    }
    return static_cast<int>(parsed);
}

}  // namespace

void react_list() {
    copy_bounded(g_net.update_list_text, g_net.tsk02.body, UPDATE_LIST_CAPACITY);
    // The last entry is taken as the newest, so the order of the server's list decides and nothing
    // is sorted here. "a.15.x,a.16.x" has one comma, so entry 2 is read and the version is 16.
    const int entries = count_char(g_net.update_list_text, ',') + 1;
    nth_field_trimmed(g_net.g_update_file_name, g_net.update_list_text, entries, ',', UPDATE_NAME_CAPACITY);
    const int server_version = update_version_of(g_net.g_update_file_name);
    char text[600];
    // An equal version counts as up to date: 16 running against 16 offered turns the update off,
    // 17 offered turns it on.
    if (g_app.g_program_version >= server_version) {
        g_app.g_update_enabled = 0;
        std::snprintf(text, sizeof text,
                      "Current version you are now running is: %d\r\n\r\nLatest Rev on Server Site is: %d\r\n\r\n"
                      "You are up-to-date and no further action required.",
                      g_app.g_program_version, server_version);
    } else {
        g_app.g_update_enabled = 1;
        std::snprintf(text, sizeof text,
                      "Current version you are now running is: %d\r\n\r\nLatest Rev on Server Site is: %d\r\n\r\n"
                      "So Go ahead and click Apply Updates button on ZuviChat Settings page.",
                      g_app.g_program_version, server_version);
    }
    dlg_message(text, "Your Action Now Is Below:", message_kind::information);
    g_app.g_task_list = 0;
    g_net.g_current_task = 0;
}

// Runs its checks before building any request. Each refusal clears the slot and g_current_task,
// which makes serve_task return without an exchange, so react_download does not run.
void build_download() {
    g_net.g_current_task = TASK_DOWNLOAD;
    g_net.g_show_steps = 0;
    // The name comes from the server and ends up in a request, two paths and a script.
    if (is_plain_update_file_name(g_net.g_update_file_name) != 1) {
        char name[PLAIN_NAME_MAX + 1];
        printable_name(name, sizeof name, g_net.g_update_file_name);
        char text[PLAIN_NAME_MAX + 400];
        std::snprintf(text, sizeof text,
                      "The server offered the update file \"%s\", whose name is not a plain file name "
                      "(only letters, digits, '.', '_' and '-' are accepted).\r\n\r\n"
                      "Nothing was downloaded and nothing was changed.",
                      name);
        dlg_message(text, "Update Not Accepted", message_kind::information);
        // No exchange follows a refusal, so the step display switched off above is switched on
        // again here.
        g_net.g_show_steps = 1;
        end_download_task();
        return;
    }
    // A build that is not newer is never installed: a server cannot roll the program back, by
    // "Test4" either. The signature binds the name, and so this version, to the file.
    const int offered = update_version_of(g_net.g_update_file_name);
    // Equal versions are refused too, so the running version cannot be installed again. A name
    // without a number counts as version 0 and is refused by any program version from 0 up.
    if (offered <= g_app.g_program_version) {
        char name[PLAIN_NAME_MAX + 1];
        printable_name(name, sizeof name, g_net.g_update_file_name);
        char text[PLAIN_NAME_MAX + 400];
        std::snprintf(text, sizeof text,
                      "The update file \"%s\" is version %d, which is not newer than the version you are running "
                      "(%d).\r\n\r\nNothing was downloaded and nothing was changed.",
                      name, offered, g_app.g_program_version);
        dlg_message(text, "Update Not Accepted", message_kind::information);
        g_net.g_show_steps = 1;
        end_download_task();
        return;
    }
    // verify_update_signature gives 0 without a key, so the update would be refused after the
    // download anyway; asking here spares the transfer.
    if (g_update_public_key.present != 1) {
        dlg_set_text(ID_STATUS_LINE,
                     "Updates are refused: this build has no publisher key to check them with "
                     "(build setting ZUVICHAT_UPDATE_PUBLIC_KEY).");
        g_net.g_show_steps = 1;
        end_download_task();
        return;
    }
    take_task_time();
    debug_log("\r\n=== Download file from server. Setting Variables. Time=%s \r\n", g_net.g_task_time);
    set_task_label("Downloading File From Server");
    set_request_parts();
    build_regdata(lower_case_name::partner, "chatwith");
    debug_log("Download file from server. Data=%s \r\n", g_net.g_regdata_log);
    char prefix[UPDATE_NAME_CAPACITY + 64];
    // The name goes in unescaped, which the plain-name check above allows. The 64 extra characters
    // hold the fixed text around it.
    std::snprintf(prefix, sizeof prefix, "a=dlfile&fn=%s&regdata=", g_net.g_update_file_name);
    compose_task_request(prefix, "");
}

void react_download() {
    const char* name = g_net.g_update_file_name;
    g_net.download_size = b16_decode(g_net.g_download_bytes, g_net.tsk02.body);
    const std::size_t size = g_net.download_size;
    debug_log("\r\n=== Download file size (bytes)=%u \r\n", static_cast<unsigned>(size));

    unsigned char signature[64];
    if (size == 0 || fetch_signature(name, signature) != 1 ||
        verify_update_signature(name, g_net.g_download_bytes, size, signature) != 1) {
        char text[PLAIN_NAME_MAX + 400];
        std::snprintf(text, sizeof text,
                      "The downloaded update %.*s did not pass its authenticity check: it is not signed with the "
                      "publisher's key under this name, or its signature could not be fetched.\r\n\r\n"
                      "It was not installed and nothing was changed.",
                      static_cast<int>(PLAIN_NAME_MAX), name);
        dlg_message(text, "Update Failed Its Check", message_kind::information);
        end_download_task();
        return;
    }

    char path[PATH_CAP + UPDATE_NAME_CAPACITY + 8];
    std::snprintf(path, sizeof path, "%s%s", g_app.g_bin_dir, name);
    if (!install_executable(path, g_net.g_download_bytes, size)) {
        char text[PLAIN_NAME_MAX + 300];
        std::snprintf(text, sizeof text,
                      "The update %.*s was verified but could not be written to the bin folder.\r\n\r\n"
                      "Nothing was changed.",
                      static_cast<int>(PLAIN_NAME_MAX), name);
        dlg_message(text, "Update Not Installed", message_kind::information);
        end_download_task();
        return;
    }
    if (g_app.g_debug_mode == 1 || g_app.g_debug_mode == 2) {
        std::snprintf(path, sizeof path, "%s%s", g_app.g_settings_dir, name);
        write_new_file(path, g_net.g_download_bytes, size);
        debug_log("Download file %s (size, bytes %u) has been written to settings dir.\r\n", name,
                  static_cast<unsigned>(size));
    }

    char launcher_path[PATH_CAP + 32];
    std::snprintf(launcher_path, sizeof launcher_path, "%s%s", g_app.g_work_dir, LAUNCHER_NAME);
    char launcher[UPDATE_NAME_CAPACITY + 64];
    std::snprintf(launcher, sizeof launcher, LAUNCHER_FORMAT, name);
    if (!install_executable(launcher_path, launcher, std::strlen(launcher))) {
        dlg_message(LAUNCHER_NOT_WRITTEN, "Update Not Installed", message_kind::information);
        end_download_task();
        return;
    }
    debug_log("Download file. New cmd file written with contents: %s \r\n", launcher);
    dlg_message("File Download and Installation Complete\r\n\r\nClose ZuviChat and Re-Start to run new Version.",
                "Success Updating", message_kind::information);
    end_download_task();
}
