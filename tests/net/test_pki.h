// Test support: a throwaway certificate authority and certificates it signs, made with the
// openssl command in a folder of the test's own. Every file is PEM; keys are written mode 0600.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

struct test_pki {
    std::string folder;

    // Makes folder and a CA (folder/NAME-ca.pem, its key beside it). false when openssl failed.
    bool make_ca(const std::string& name) const {
        ::mkdir(folder.c_str(), 0700);
        return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
                   " -keyout " + path(name + "-ca.key") + " -out " + path(name + "-ca.pem"));
    }

    // A certificate NAME.pem with key NAME.key for the names in san ("DNS:localhost,IP:127.0.0.1"),
    // signed by the CA ca (made by make_ca), or by itself when ca is empty.
    bool make_certificate(const std::string& name, const std::string& san, const std::string& ca) const {
        const std::string key = path(name + ".key"), pem = path(name + ".pem"), ext = path(name + ".ext");
        // Written here, not by the shell: run() sends the command's output to /dev/null.
        if (!(std::ofstream(ext) << "subjectAltName=" << san << "\n")) return false;
        bool ok = false;
        if (ca.empty()) {
            ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
                     " -addext subjectAltName=" + san + " -keyout " + key + " -out " + pem);
        } else {
            ok = run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
                     key + " -out " + path(name + ".csr")) &&
                 run("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path(ca + "-ca.pem") +
                     " -CAkey " + path(ca + "-ca.key") + " -CAcreateserial -extfile " + ext + " -out " + pem);
        }
        return ok && ::chmod(key.c_str(), 0600) == 0;
    }

    std::string path(const std::string& file) const { return folder + "/" + file; }

    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
};
