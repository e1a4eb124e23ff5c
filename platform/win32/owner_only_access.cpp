// Owner-only access lists (see owner_only_access.h): the current user's SID from the process
// token, written as an SDDL text "D:P(A;OICI;FA;;;SID)" and turned into a descriptor.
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

// Full access for the user, inherited by files and folders made inside; "P" shuts out the
// entries of the folder above.
PSECURITY_DESCRIPTOR owner_only_descriptor() {
    const std::wstring sid = current_user_sid();
    if (sid.empty()) return nullptr;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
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
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    bool ok = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present;
    if (ok) {
        ok = SetNamedSecurityInfoW(const_cast<wchar_t*>(path), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr) == ERROR_SUCCESS;
    }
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
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    bool ok = dacl != nullptr && GetSecurityDescriptorControl(descriptor, &control, &revision) &&
              (control & SE_DACL_PROTECTED) != 0;
    const std::wstring me = current_user_sid();
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            ok = false;
            break;
        }
        LPWSTR sid_text = nullptr;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        ok = ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid_text) && me == sid_text;
        if (sid_text != nullptr) LocalFree(sid_text);
    }
    LocalFree(descriptor);
    return ok;
}
