#pragma once

// Running the built callsite64-cli from the command-line tests.
#include <string>
#include <vector>

#include "support/Programs.h"

inline tRunResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), CALLSITE64_CLI);
    return RunProgram(args);
}

// The lines of `text`, each without its `end`; a last line without one counts too.
inline std::vector<std::string> Lines(const std::string& text, const std::string& end = "\n") {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto next = text.find(end, at);
        out.push_back(text.substr(at, next - at));
        if (next == std::string::npos)
            break;
        at = next + end.size();
    }
    return out;
}
