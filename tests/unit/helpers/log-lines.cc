/*
 * Picks the console lines that one source file logged and splits each into function and text;
 * log_texts() reuses that split and drops the functions.
 */
#include "helpers/log-lines.h"

namespace testhelp {

std::vector<LogLine> log_lines(const fake::Firmware &fw, const std::string &file) {
        std::vector<LogLine> out;
        // The colon keeps "a.c" from matching lines of "a.cc".
        std::string head = file + ":";
        for (const std::string &l : fw.console_lines()) {
                size_t at = l.find(head);
                if (at == std::string::npos)
                        continue;
                size_t fn = l.find('@', at + head.size());
                size_t colon = fn == std::string::npos ? fn : l.find(": ", fn);
                if (colon == std::string::npos)
                        continue;
                // For "a.cc:7@run: done" this stores "run" and "done".
                out.push_back({ l.substr(fn + 1, colon - fn - 1), l.substr(colon + 2) });
        }
        return out;
}

std::vector<std::string> log_texts(const fake::Firmware &fw, const std::string &file) {
        std::vector<std::string> out;
        for (auto &l : log_lines(fw, file))
                out.push_back(l.text);
        return out;
}

} /* namespace testhelp */
