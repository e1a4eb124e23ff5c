// Owner-only access lists (see owner_only_access.h): the current user's SID from the process
// token, written as an SDDL text "D:P(A;OICI;FA;;;SID)(A;OICI;FA;;;SY)" and turned into a
// descriptor.
#include "platform/win32/owner_only_access.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace {

// The current user's SID as text ("S-1-5-21-..."), or empty.
std::wstring current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::wstring text;
    if (size > 0 && size < 4096) {
        alignas(TOKEN_USER) unsigned char buffer[4096];
        LPWSTR sid_text = nullptr;
        if (GetTokenInformation(token, TokenUser, buffer, size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid_text)) {
            text = sid_text;
            LocalFree(sid_text);
        }
    }
    CloseHandle(token);
    return text;
}

// The operating system's own account, which every file of the user's profile lists: backups,
// restore points and the search index run as it.
constexpr const wchar_t* SYSTEM_SID = L"S-1-5-18";

// Full access for the user (and the system), inherited by files and folders made inside; "P"
// shuts out the entries of the folder above.
PSECURITY_DESCRIPTOR owner_only_descriptor() {
    const std::wstring sid = current_user_sid();
    if (sid.empty()) return nullptr;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;" + SYSTEM_SID + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    return descriptor;
}

}  // namespace

owner_only_security::owner_only_security() {
    descriptor = owner_only_descriptor();
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    ready = descriptor != nullptr;
}

owner_only_security::~owner_only_security() {
    if (descriptor != nullptr) LocalFree(descriptor);
}

bool set_owner_only(const wchar_t* path) {
    PSECURITY_DESCRIPTOR descriptor = owner_only_descriptor();
    if (descriptor == nullptr) return false;
    // The descriptor carries the protection ("P") in its control bits; SetFileSecurityW writes
    // it as it is (SetNamedSecurityInfoW would also walk the children, which nothing here needs).
    const bool ok = SetFileSecurityW(path, DACL_SECURITY_INFORMATION, descriptor) != 0;
    LocalFree(descriptor);
    return ok;
}

bool is_owner_only(const wchar_t* path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // Every entry must allow, and name the user or the system. The protection against the folder
    // above is not asked for here: wine keeps no access lists of its own and shows one made from
    // the file's Unix mode, without that flag.
    bool ok = dacl != nullptr;
    const std::wstring me = current_user_sid();
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            ok = false;
            break;
        }
        LPWSTR sid_text = nullptr;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        ok = ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid_text) &&
             (me == sid_text || std::wstring(SYSTEM_SID) == sid_text);
        if (sid_text != nullptr) LocalFree(sid_text);
    }
    LocalFree(descriptor);
    return ok;
}
