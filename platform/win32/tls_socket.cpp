// TLS over a connected TCP socket for the client on Windows (see platform/tls_socket.h): the
// system's own SChannel, with the certificates the user trusts in Windows' certificate store.
// SChannel only turns bytes into records and back; this file moves the records over the socket
// with the bounded, cut-checked calls of platform/sockets.h, and judges the server's certificate
// itself after the handshake (a pin, or the chain with the host's name), before anything is sent.
#include "platform/tls_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <bcrypt.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/wide_text.h"

struct tls_socket {
    int fd = -1;
    CredHandle credentials{};
    CtxtHandle context{};
    bool have_credentials = false;
    bool have_context = false;
    bool closed_by_server = false;
    SecPkgContext_StreamSizes sizes{};
    std::vector<char> incoming;  // records received, not yet decrypted (the start of one at most)
    std::vector<char> plain;     // decrypted bytes not yet handed out
    std::size_t plain_at = 0;
};

namespace {

// The SSL policy's flags for an unknown root and for a name that does not match, as WinINet's
// header names them (not included here).
constexpr DWORD IGNORE_UNKNOWN_CA = 0x00000100;
constexpr DWORD IGNORE_CERT_CN_INVALID = 0x00001000;

constexpr std::size_t RECEIVE_CHUNK = 16 * 1024;
// A TLS record is at most 16 KiB of data plus its header and trailer; the handshake's flights are
// a few records. Anything that needs more before it parses is not a server we can talk to.
constexpr std::size_t HANDSHAKE_LIMIT = 64 * 1024;

void say(char* why, std::size_t capacity, const char* format, const char* host, const char* detail = "") {
    std::snprintf(why, capacity, format, host, detail);
}

bool is_ipv4_address(const char* host) {
    in_addr address{};
    return InetPtonA(AF_INET, host, &address) == 1;
}

void to_hex(const unsigned char* bytes, unsigned length, char* hex) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 15];
    }
    hex[2 * length] = '\0';
}

// SHA-256 of the certificate's DER bytes as 64 hex digits.
bool fingerprint_of(const unsigned char* der, unsigned long length, char* hex) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32];
    bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
              BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
              BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<unsigned char*>(der), length, 0)) &&
              BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (ok) to_hex(digest, sizeof digest, hex);
    return ok;
}

// The pin with colons and case set aside, compared with the fingerprint.
bool pin_matches(const char* pin, const char* fingerprint) {
    std::size_t at = 0;
    for (const char* p = pin; *p != '\0'; ++p) {
        if (*p == ':') continue;
        char c = *p >= 'A' && *p <= 'F' ? static_cast<char>(*p - 'A' + 'a') : *p;
        if (at >= TLS_FINGERPRINT_HEX || c != fingerprint[at]) return false;
        ++at;
    }
    return at == TLS_FINGERPRINT_HEX;
}

// Every certificate of a PEM file, in a memory store (nullptr when the file holds none).
HCERTSTORE pem_file_store(const char* path) {
    const int fd = _wopen(wide_from_utf8(path).c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) return nullptr;
    std::string text;
    char chunk[4096];
    for (int n; (n = _read(fd, chunk, sizeof chunk)) > 0 && text.size() < (1u << 22);) text.append(chunk, static_cast<std::size_t>(n));
    _close(fd);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return nullptr;
    int count = 0;
    static const char BEGIN[] = "-----BEGIN CERTIFICATE-----";
    static const char END[] = "-----END CERTIFICATE-----";
    for (std::size_t at = text.find(BEGIN); at != std::string::npos; at = text.find(BEGIN, at + 1)) {
        const std::size_t end = text.find(END, at);
        if (end == std::string::npos) break;
        const std::string block = text.substr(at, end + sizeof END - 1 - at);
        DWORD length = 0;
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &length, nullptr, nullptr) ||
            length == 0) {
            continue;
        }
        std::vector<BYTE> der(length);
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                 &length, nullptr, nullptr) &&
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), length, CERT_STORE_ADD_ALWAYS,
                                             nullptr)) {
            ++count;
        }
    }
    if (count == 0) {
        CertCloseStore(store, 0);
        return nullptr;
    }
    return store;
}

// Whether the certificate names the IPv4 address among its subject's alternative names (an
// address is matched against addresses only, as on Linux).
bool names_address(PCCERT_CONTEXT leaf, const char* host) {
    in_addr address{};
    if (InetPtonA(AF_INET, host, &address) != 1) return false;
    const CERT_EXTENSION* extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, leaf->pCertInfo->cExtension,
                                                        leaf->pCertInfo->rgExtension);
    if (extension == nullptr) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
        return false;
    }
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == 4 &&
                std::memcmp(entry.IPAddress.pbData, &address, 4) == 0;
    }
    LocalFree(names);
    return found;
}

// Checks the chain of leaf for a server called host. extra, when given, may hold the root (the
// ZUVICHAT_CA_FILE bundle): a chain that ends in one of its certificates counts as trusted.
// Gives 0 or the policy's error.
DWORD chain_error(PCCERT_CONTEXT leaf, const char* host, HCERTSTORE extra) {
    static char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {server_auth};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    HCERTSTORE stores = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (stores == nullptr) return static_cast<DWORD>(CERT_E_CHAINING);
    CertAddStoreToCollection(stores, leaf->hCertStore, 0, 0);  // what the server sent
    if (extra != nullptr) CertAddStoreToCollection(stores, extra, 0, 0);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    DWORD error = static_cast<DWORD>(CERT_E_CHAINING);
    if (CertGetCertificateChain(nullptr, leaf, nullptr, stores, &chain_para, 0, nullptr, &chain)) {
        std::wstring name = wide_from_utf8(host);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
        ssl_para.cbSize = sizeof ssl_para;
        ssl_para.dwAuthType = AUTHTYPE_SERVER;
        ssl_para.pwszServerName = name.data();
        const bool address = is_ipv4_address(host);
        // An address is checked here below: the policy matches names only.
        if (address) ssl_para.fdwChecks |= IGNORE_CERT_CN_INVALID;
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl_para;
        bool root_from_extra = false;
        if (extra != nullptr && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            root_from_extra = CertFindCertificateInStore(extra, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root,
                                                         nullptr) != nullptr;
        }
        if (root_from_extra) {
            // The bundle's root is trusted by its naming here, not by the system: only the unknown
            // root is let pass; names, dates and usage are checked as ever.
            ssl_para.fdwChecks |= IGNORE_UNKNOWN_CA;
            policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
        }
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) error = status.dwError;
        if (error == 0 && address && !names_address(leaf, host)) error = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
        CertFreeCertificateChain(chain);
    }
    CertCloseStore(stores, 0);
    return error;
}

const char* chain_error_words(DWORD error) {
    switch (static_cast<HRESULT>(error)) {
        case CERT_E_UNTRUSTEDROOT: return "its chain leads to no trusted root";
        case CERT_E_CHAINING: return "no chain to a trusted root";
        case CERT_E_EXPIRED: return "expired or not yet valid";
        case CERT_E_WRONG_USAGE: return "not made for a server";
        case CRYPT_E_REVOKED: return "revoked";
        default: return "rejected by the certificate store";
    }
}

// Whether the server may be talked to; why says why not.
bool verified(tls_socket* tls, const char* host, const char* pin, char* why, std::size_t capacity) {
    PCCERT_CONTEXT leaf = nullptr;
    if (QueryContextAttributesW(&tls->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK || leaf == nullptr) {
        say(why, capacity, "no certificate from %s", host);
        return false;
    }
    bool ok = false;
    if (pin != nullptr && pin[0] != '\0') {
        char fingerprint[TLS_FINGERPRINT_HEX + 1] = "";
        ok = fingerprint_of(leaf->pbCertEncoded, leaf->cbCertEncoded, fingerprint) && pin_matches(pin, fingerprint);
        if (!ok) {
            std::snprintf(why, capacity,
                          "certificate not trusted for %s (not the pinned certificate; it has SHA-256 %s)", host,
                          fingerprint);
        }
    } else {
        const char* variable = std::getenv(TLS_CA_FILE_VARIABLE);
        HCERTSTORE extra = variable != nullptr && variable[0] != '\0' ? pem_file_store(variable) : nullptr;
        if (variable != nullptr && variable[0] != '\0' && extra == nullptr) {
            std::fprintf(stderr, "zuvichat: %s names %s, which holds no certificate that can be read\n",
                         TLS_CA_FILE_VARIABLE, variable);
        }
        const DWORD error = chain_error(leaf, host, extra);
        if (extra != nullptr) CertCloseStore(extra, 0);
        ok = error == 0;
        if (static_cast<HRESULT>(error) == CERT_E_CN_NO_MATCH) {
            say(why, capacity, "certificate not trusted for %s (it is made out to another host)", host);
        } else if (!ok) {
            say(why, capacity, "certificate not trusted for %s (%s)", host, chain_error_words(error));
        }
    }
    CertFreeCertificateContext(leaf);
    return ok;
}

// Sends what SChannel put into an output token, and frees it.
bool send_token(tls_socket* tls, SecBuffer& token, int timeout_ms, sock_cut_check cut) {
    bool ok = true;
    if (token.pvBuffer != nullptr && token.cbBuffer > 0) ok = sock_send_all(tls->fd, token.pvBuffer, token.cbBuffer, timeout_ms, cut);
    if (token.pvBuffer != nullptr) FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    token.cbBuffer = 0;
    return ok;
}

constexpr unsigned long CONTEXT_REQUEST = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                          ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

enum class handshake_end { done, timed_out, failed, closed };

// Runs the handshake to its end; incoming keeps what came after it (the server's first data).
handshake_end handshake(tls_socket* tls, const wchar_t* target, int timeout_ms, sock_cut_check cut) {
    SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &out_buffer};
    unsigned long attributes = 0;
    SECURITY_STATUS status =
        InitializeSecurityContextW(&tls->credentials, nullptr, const_cast<wchar_t*>(target), CONTEXT_REQUEST, 0, 0,
                                   nullptr, 0, &tls->context, &out, &attributes, nullptr);
    if (status != SEC_I_CONTINUE_NEEDED) return handshake_end::failed;
    tls->have_context = true;
    if (!send_token(tls, out_buffer, timeout_ms, cut)) return handshake_end::failed;
    char chunk[RECEIVE_CHUNK];
    bool need_more = true;
    for (;;) {
        if (need_more) {
            const long got = sock_receive(tls->fd, chunk, sizeof chunk, timeout_ms, cut);
            if (got == SOCK_RECEIVE_IDLE || got == SOCK_RECEIVE_CUT) return handshake_end::timed_out;
            if (got == 0) return handshake_end::closed;
            if (got < 0) return handshake_end::failed;
            if (tls->incoming.size() + static_cast<std::size_t>(got) > HANDSHAKE_LIMIT) return handshake_end::failed;
            tls->incoming.insert(tls->incoming.end(), chunk, chunk + got);
        }
        SecBuffer in_buffers[2] = {{static_cast<unsigned long>(tls->incoming.size()), SECBUFFER_TOKEN, tls->incoming.data()},
                                   {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in{SECBUFFER_VERSION, 2, in_buffers};
        out_buffer = {0, SECBUFFER_TOKEN, nullptr};
        status = InitializeSecurityContextW(&tls->credentials, &tls->context, const_cast<wchar_t*>(target),
                                            CONTEXT_REQUEST, 0, 0, &in, 0, nullptr, &out, &attributes, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            need_more = true;
            continue;
        }
        if (!send_token(tls, out_buffer, timeout_ms, cut)) return handshake_end::failed;
        if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer <= tls->incoming.size()) {
            tls->incoming.erase(tls->incoming.begin(),
                                tls->incoming.end() - static_cast<std::ptrdiff_t>(in_buffers[1].cbBuffer));
            need_more = false;
        } else {
            tls->incoming.clear();
            need_more = true;
        }
        if (status == SEC_E_OK) return handshake_end::done;
        if (status != SEC_I_CONTINUE_NEEDED) return handshake_end::failed;
    }
}

void free_connection(tls_socket* tls) {
    if (tls->have_context) DeleteSecurityContext(&tls->context);
    if (tls->have_credentials) FreeCredentialsHandle(&tls->credentials);
    delete tls;
}

}  // namespace

tls_socket* tls_connect(int fd, const char* host, const char* pin, int timeout_ms, sock_cut_check cut, char* why,
                        std::size_t why_capacity) {
    auto* tls = new tls_socket;
    tls->fd = fd;
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // The certificate is judged here after the handshake (a pin may stand in for the chain); no
    // client certificate is offered.
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry{};
    if (AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &settings,
                                  nullptr, nullptr, &tls->credentials, &expiry) != SEC_E_OK) {
        say(why, why_capacity, "TLS cannot start for %s", host);
        delete tls;
        return nullptr;
    }
    tls->have_credentials = true;
    // Only a name is sent as the server name; an address is checked against the certificate's.
    const std::wstring target = is_ipv4_address(host) ? std::wstring() : wide_from_utf8(host);
    const handshake_end end = handshake(tls, target.empty() ? nullptr : target.c_str(), timeout_ms, cut);
    if (end != handshake_end::done) {
        if (end == handshake_end::timed_out) {
            say(why, why_capacity, "no TLS handshake from %s in time", host);
        } else if (end == handshake_end::closed) {
            say(why, why_capacity, "TLS handshake with %s failed (the connection closed)", host);
        } else {
            say(why, why_capacity, "TLS handshake with %s failed (%s)", host, "refused by SChannel");
        }
        free_connection(tls);
        return nullptr;
    }
    if (!verified(tls, host, pin, why, why_capacity) ||
        QueryContextAttributesW(&tls->context, SECPKG_ATTR_STREAM_SIZES, &tls->sizes) != SEC_E_OK) {
        free_connection(tls);  // nothing was sent; no close_notify either
        return nullptr;
    }
    return tls;
}

bool tls_send_all(tls_socket* tls, const void* data, std::size_t count, int idle_timeout_ms, sock_cut_check cut) {
    const auto* bytes = static_cast<const char*>(data);
    std::vector<char> record(tls->sizes.cbHeader + tls->sizes.cbMaximumMessage + tls->sizes.cbTrailer);
    for (std::size_t done = 0; done < count;) {
        const std::size_t part = count - done < tls->sizes.cbMaximumMessage ? count - done : tls->sizes.cbMaximumMessage;
        std::memcpy(record.data() + tls->sizes.cbHeader, bytes + done, part);
        SecBuffer buffers[4] = {
            {tls->sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
            {static_cast<unsigned long>(part), SECBUFFER_DATA, record.data() + tls->sizes.cbHeader},
            {tls->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + tls->sizes.cbHeader + part},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        if (EncryptMessage(&tls->context, 0, &message, 0) != SEC_E_OK) return false;
        const std::size_t length = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        if (!sock_send_all(tls->fd, record.data(), length, idle_timeout_ms, cut)) return false;
        done += part;
    }
    return true;
}

long tls_receive(tls_socket* tls, void* buffer, std::size_t capacity, int idle_timeout_ms, sock_cut_check cut) {
    const std::size_t record_limit = tls->sizes.cbHeader + tls->sizes.cbMaximumMessage + tls->sizes.cbTrailer;
    char chunk[RECEIVE_CHUNK];
    for (;;) {
        if (tls->plain_at < tls->plain.size()) {
            const std::size_t left = tls->plain.size() - tls->plain_at;
            const std::size_t give = left < capacity ? left : capacity;
            std::memcpy(buffer, tls->plain.data() + tls->plain_at, give);
            tls->plain_at += give;
            return static_cast<long>(give);
        }
        if (tls->closed_by_server) return 0;
        bool need_more = tls->incoming.empty();
        if (!need_more) {
            SecBuffer buffers[4] = {{static_cast<unsigned long>(tls->incoming.size()), SECBUFFER_DATA, tls->incoming.data()},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = DecryptMessage(&tls->context, &message, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                if (tls->incoming.size() >= record_limit) return SOCK_RECEIVE_ERROR;  // no record is that long
                need_more = true;
            } else if (status == SEC_I_CONTEXT_EXPIRED) {
                tls->closed_by_server = true;  // the server's close_notify
                return 0;
            } else if (status != SEC_E_OK) {
                return SOCK_RECEIVE_ERROR;  // a damaged record, or a renegotiation, which is refused
            } else {
                std::vector<char> extra;
                tls->plain.clear();
                tls->plain_at = 0;
                for (const SecBuffer& b : buffers) {
                    if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr) {
                        tls->plain.insert(tls->plain.end(), static_cast<char*>(b.pvBuffer),
                                          static_cast<char*>(b.pvBuffer) + b.cbBuffer);
                    } else if (b.BufferType == SECBUFFER_EXTRA && b.pvBuffer != nullptr) {
                        extra.assign(static_cast<char*>(b.pvBuffer), static_cast<char*>(b.pvBuffer) + b.cbBuffer);
                    }
                }
                tls->incoming.swap(extra);
                continue;
            }
        }
        if (need_more) {
            const long got = sock_receive(tls->fd, chunk, sizeof chunk, idle_timeout_ms, cut);
            if (got == 0) return SOCK_RECEIVE_ERROR;  // closed without close_notify: the reply may be cut short
            if (got < 0) return got;
            tls->incoming.insert(tls->incoming.end(), chunk, chunk + got);
        }
    }
}

void tls_close(tls_socket* tls) {
    if (tls == nullptr) return;
    if (tls->closed_by_server) {
        // Answers the server's close_notify with ours, briefly: the reply is in already.
        DWORD shutdown = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
        SecBufferDesc control_desc{SECBUFFER_VERSION, 1, &control};
        if (ApplyControlToken(&tls->context, &control_desc) == SEC_E_OK) {
            SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc out{SECBUFFER_VERSION, 1, &out_buffer};
            unsigned long attributes = 0;
            if (InitializeSecurityContextW(&tls->credentials, &tls->context, nullptr, CONTEXT_REQUEST, 0, 0, nullptr, 0,
                                           nullptr, &out, &attributes, nullptr) == SEC_E_OK) {
                send_token(tls, out_buffer, 1'000, nullptr);
            } else if (out_buffer.pvBuffer != nullptr) {
                FreeContextBuffer(out_buffer.pvBuffer);
            }
        }
    }
    free_connection(tls);
}

bool tls_file_fingerprint(const char* path, char* hex) {
    HCERTSTORE store = pem_file_store(path);
    if (store == nullptr) return false;
    // The file's first certificate, as OpenSSL's reader takes it on Linux.
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
    const bool ok = first != nullptr && fingerprint_of(first->pbCertEncoded, first->cbCertEncoded, hex);
    if (first != nullptr) CertFreeCertificateContext(first);
    CertCloseStore(store, 0);
    return ok;
}
