// The published Rijndael-256/256 known answers (tests/data/rijndael256_ecb_vectors.txt) and the
// hex reading both Rijndael test files share.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

struct known_answer {
    std::string key;
    std::string clear;
    std::string cipher;
};

inline std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The cases of the file in ZUVICHAT_TESTDATA; empty when it cannot be read.
inline std::vector<known_answer> load_rijndael256_vectors() {
    std::vector<known_answer> cases;
    const char* folder = std::getenv("ZUVICHAT_TESTDATA");
    if (folder == nullptr) return cases;
    std::ifstream in(std::string(folder) + "/rijndael256_ecb_vectors.txt");
    known_answer current;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("KEY=", 0) == 0) current.key = line.substr(4);
        if (line.rfind("PT=", 0) == 0) current.clear = line.substr(3);
        if (line.rfind("CT=", 0) == 0) {
            current.cipher = line.substr(3);
            cases.push_back(current);
        }
    }
    return cases;
}
