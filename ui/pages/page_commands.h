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
// the user is not online, nothing is typed or no chat partner is set, and (in the status line)
// when the text is longer than a message takes or the outgoing queue is full. A refused Send
// changes neither the typing box nor the queue. Otherwise the text is sealed for the partner
// chosen now (name and key taken together), added to the outgoing queue, appended to the
// conversation under "=== ME ===  [waiting]", and the typing box is emptied.
void send_command();

// With messages in the outgoing queue and no sign-off asked yet, asks whether to discard them;
// anything but "Yes" keeps them for the next start. Used by "Quit ZuviChat" and the close box.
void ask_about_waiting_messages();

// True when name is empty or is the not-set partner name in any letter case.
bool chat_partner_missing(const char* name);
