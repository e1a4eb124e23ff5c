// The command line and the data-folder rule: what each command line means, which folder each
// rule picks in which environment, and how the folder is made and entered.
#include "app/launch_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/store/temp_work_folder.h"

namespace {

// Follows the launch options from the words of a command line to a folder entered on disk. The
// helper parse builds an argv in static vectors, so pointers into it last until the next parse
// call rebuilds them; a result has to be read before then. The rule tests feed choose_data_folder
// from g_environment through from_table, so the variables of the test process play no part and no
// folder is touched. The entering tests work on real folders below a temp_work_folder and check
// both the modes and the current folder.
launch_options parse(std::vector<std::string> words) {
    static std::vector<std::string> kept;  // argv outlives the call, as the real one does
    kept = std::move(words);
    // The program's name takes argv[0], as in a real start, which is why each accepted row below
    // expects "zuvichat" as the first word left for Qt.
    kept.insert(kept.begin(), "zuvichat");
    static std::vector<char*> argv;
    argv.clear();
    // The pointers are collected only after the insert: moving the strings inside kept can move
    // the characters of short ones and would leave earlier pointers dangling.
    for (std::string& word : kept) argv.push_back(word.data());
    return parse_launch_options(static_cast<int>(argv.size()), argv.data());
}

// Copies the arguments into strings, so that the comparison is of their text and not of pointers,
// and so that it outlives the next parse.
std::vector<std::string> qt_words(const launch_options& options) {
    std::vector<std::string> words;
    for (char* argument : options.qt_arguments) words.emplace_back(argument);
    return words;
}

TEST(launch_options, each_command_line_means_one_rule_or_is_refused) {
    struct parse_case {
        std::vector<std::string> words;
        folder_rule rule;
        std::string folder;
        std::string error_part;  // empty: accepted
        std::vector<std::string> for_qt;
    };
    const parse_case cases[] = {
        {{}, folder_rule::started_in, "", "", {"zuvichat"}},
        {{"--desktop"}, folder_rule::desktop, "", "", {"zuvichat"}},
        {{"--folder", "chats"}, folder_rule::named, "chats", "", {"zuvichat"}},
        {{"--folder=/srv/me"}, folder_rule::named, "/srv/me", "", {"zuvichat"}},
        // Qt's own options and their values pass through untouched, around ours.
        {{"-platform", "offscreen", "--folder", "x", "-style", "fusion"}, folder_rule::named, "x", "",
         {"zuvichat", "-platform", "offscreen", "-style", "fusion"}},
        {{"--folder"}, folder_rule::started_in, "", "--folder needs a folder", {}},
        {{"--folder="}, folder_rule::started_in, "", "--folder needs a folder", {}},
        {{"--folder", "x", "--desktop"}, folder_rule::started_in, "", "give one of them", {}},
        {{"--fodler", "x"}, folder_rule::started_in, "", "unknown option --fodler", {}},
    };
    for (const parse_case& c : cases) {
        const launch_options options = parse(c.words);
        const std::string line = testing::PrintToString(c.words);
        // For a refused command line only a part of the error text is compared. The rule, folder
        // and Qt words of such a row are fillers and are not looked at.
        if (!c.error_part.empty()) {
            EXPECT_NE(options.error.find(c.error_part), std::string::npos) << line << ": " << options.error;
            continue;
        }
        EXPECT_EQ(options.error, "") << line;
        EXPECT_EQ(options.rule, c.rule) << line;
        EXPECT_EQ(options.folder, c.folder) << line;
        EXPECT_EQ(qt_words(options), c.for_qt) << line;
        EXPECT_FALSE(options.help) << line;
    }
    EXPECT_TRUE(parse({"--help"}).help);
    EXPECT_TRUE(parse({"-h"}).help);
    EXPECT_TRUE(parse({"--version"}).version);
}

TEST(launch_options, help_names_every_option) {
    const std::string help = launch_help_text();
    for (const char* option : {"--folder DIR", "--desktop", "--help", "--version", "XDG_DATA_HOME", ".local/share/zuvichat",
                               "ZUVICHAT_SERVER_HOST"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

// The environment a case runs in, replaced as a whole before each choice. It is a global because
// from_table is passed as a plain function and has no other way to reach it.
std::map<std::string, std::string> g_environment;

// Tells a missing variable (null) from one set to nothing (""), as getenv does; the table has
// cases for both. The pointer belongs to g_environment and ends with its next assignment.
const char* from_table(const char* name) {
    auto found = g_environment.find(name);
    return found != g_environment.end() ? found->second.c_str() : nullptr;
}

TEST(data_folder, each_rule_picks_its_folder) {
    struct folder_case {
        const char* what;
        std::vector<std::string> words;
        std::map<std::string, std::string> environment;
        std::string folder;  // empty: refused
    };
    const std::map<std::string, std::string> home_only = {{"HOME", "/home/alice"}};
    const folder_case cases[] = {
        {"terminal start: the folder it starts in", {}, {{"HOME", "/home/alice"}, {"XDG_DATA_HOME", "/x"}},
         "/work/here"},
        {"--folder, relative to where it starts", {"--folder", "chats/"}, home_only, "/work/here/chats"},
        {"--folder, absolute", {"--folder", "/srv/zuvi//"}, home_only, "/srv/zuvi"},
        {"desktop with XDG_DATA_HOME", {"--desktop"}, {{"HOME", "/home/alice"}, {"XDG_DATA_HOME", "/data/alice/"}},
         "/data/alice/zuvichat"},
        {"desktop without XDG_DATA_HOME", {"--desktop"}, home_only, "/home/alice/.local/share/zuvichat"},
        {"desktop with an empty XDG_DATA_HOME", {"--desktop"}, {{"HOME", "/home/alice"}, {"XDG_DATA_HOME", ""}},
         "/home/alice/.local/share/zuvichat"},
        // A relative XDG_DATA_HOME is not to be used (it would depend on where the menu starts us).
        {"desktop with a relative XDG_DATA_HOME", {"--desktop"},
         {{"HOME", "/home/alice"}, {"XDG_DATA_HOME", "share"}}, "/home/alice/.local/share/zuvichat"},
        {"desktop without HOME or XDG_DATA_HOME", {"--desktop"}, {}, ""},
        {"desktop with a relative HOME", {"--desktop"}, {{"HOME", "alice"}}, ""},
    };
    for (const folder_case& c : cases) {
        g_environment = c.environment;
        // The third argument is the folder the program starts in. With "--folder chats/" it gives
        // "/work/here/chats": the relative name is joined to it and the closing slash dropped.
        const folder_choice choice = choose_data_folder(parse(c.words), from_table, "/work/here");
        EXPECT_EQ(choice.path, c.folder) << c.what;
        // An error must be there exactly when no folder is expected, so a refusal without a reason
        // fails, and so does a folder that comes with a complaint.
        EXPECT_EQ(choice.error.empty(), !c.folder.empty()) << c.what << ": " << choice.error;
    }
}

TEST(data_folder, desktop_folder_is_made_owner_only_with_its_parents_and_entered) {
    temp_work_folder work;
    // With no umask the modes checked below are the ones the code asked for. Under a umask of 077
    // even a folder made with 0777 would come out as 0700 and the check would prove nothing.
    scoped_umask permissive(0);
    const std::string folder = work.path + "/data/zuvichat";
    ASSERT_EQ(enter_data_folder({folder, ""}, folder_rule::desktop), "");
    EXPECT_EQ(std::filesystem::current_path().string(), folder);
    // The missing parent was made on the way and has to be as private as the folder itself.
    EXPECT_EQ(file_mode(work.path + "/data"), 0700);
    EXPECT_EQ(file_mode(folder), 0700);

    // An existing one that others may read is made owner-only; what it holds stays.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    write_file(folder + "/debug.txt", "kept");
    ASSERT_EQ(enter_data_folder({folder, ""}, folder_rule::desktop), "");
    EXPECT_EQ(file_mode(folder), 0700);
    EXPECT_EQ(file_text(folder + "/debug.txt"), "kept");
}

TEST(data_folder, a_named_folder_is_made_when_missing_and_left_as_it_is_otherwise) {
    temp_work_folder work;
    scoped_umask permissive(0);
    const std::string made = work.path + "/new";
    ASSERT_EQ(enter_data_folder({made, ""}, folder_rule::named), "");
    EXPECT_EQ(file_mode(made), 0700);
    EXPECT_EQ(std::filesystem::current_path().string(), made);

    const std::string shared = work.path + "/shared";
    // The umask is 0 here, so the folder really gets 0750, a mode that differs from the 0700 a
    // newly made one has.
    ASSERT_EQ(::mkdir(shared.c_str(), 0750), 0);
    ASSERT_EQ(enter_data_folder({shared, ""}, folder_rule::named), "");
    EXPECT_EQ(file_mode(shared), 0750);  // the user's own folder, chosen by name: not ours to change
    EXPECT_EQ(std::filesystem::current_path().string(), shared);
}

TEST(data_folder, a_folder_that_cannot_be_made_is_refused_and_nothing_is_entered) {
    temp_work_folder work;
    write_file(work.path + "/taken", "a file where the folder would go");
    const std::string why = enter_data_folder({work.path + "/taken/zuvichat", ""}, folder_rule::desktop);
    // The message names the part of the path that failed, the file "taken", and not the whole
    // folder that was asked for.
    EXPECT_EQ(why, "cannot make the folder " + work.path + "/taken: File exists");
    // Still the folder the test began in, so the failure came before any change of the current
    // folder.
    EXPECT_EQ(std::filesystem::current_path().string(), work.path);
    EXPECT_EQ(file_text(work.path + "/taken"), "a file where the folder would go");
}

}  // namespace
