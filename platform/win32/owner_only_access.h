// Access for the signed-in user alone, as Windows expresses it: a protected access list with full
// control for the user's own SID and for the system's account (S-1-5-18), so that nothing is
// inherited from the folder above and no other account (administrators' groups included) is
// named.
#pragma once

#include <windows.h>

// A security descriptor holding that list, for CreateFileW and CreateDirectoryW. Freed with
// the record.
struct owner_only_security {
    SECURITY_ATTRIBUTES attributes{};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool ready = false;  // false: the user's SID could not be read; nothing may be created then

    owner_only_security();
    ~owner_only_security();
    owner_only_security(const owner_only_security&) = delete;
    owner_only_security& operator=(const owner_only_security&) = delete;
};

// Puts the owner-only list on an existing file or folder; true on success.
bool set_owner_only(const wchar_t* path);

// Whether the access list of path grants access to nobody but the current user and the system;
// for the tests of the folders and files the client makes.
bool is_owner_only(const wchar_t* path);
