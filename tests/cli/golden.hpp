#pragma once
// Expected outputs of the tool, escape sequences included, kept as files in tests/cli/golden.

#include <fstream>
#include <sstream>
#include <string>

inline std::string golden(const std::string& name) {
    std::ifstream in(std::string(ZUV_SOURCE_DIR) + "/tests/cli/golden/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
