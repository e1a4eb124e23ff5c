// The commands of the Chat and Settings pages, the key button of the Address Book page and the
// hidden "Reg." and "Test4" buttons.
//
// Each runs on the dialog thread and does only what can be done at once: it reads controls,
// checks its preconditions, reports refusals, updates the conversation, and hands the real work
// to a worker by setting a task slot or a request flag.
#pragma once

inline constexpr const char* SOUND_NOT_ONLINE = "c-chord_432Hz_strings_soft.wav";
inline constexpr const char* SOUND_MISSING_INPUT = "c-chord_432Hz_strings_soft.mp3";

// Runs the command of control id. Gives 1 when id is one of these commands, 0 otherwise.
int page_command(int id);

// "Send": refuses (with a sound and a message per failed check, every check run in order) when
// the user is not online, nothing is typed or no chat partner is set; otherwise asks for the
// send task, appends the text under "=== ME ===" to the conversation and empties the typing box.
void send_command();

// True when name is empty or is the not-set partner name in any letter case.
bool chat_partner_missing(const char* name);
