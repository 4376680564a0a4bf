/* The log lines of one source file, split into the function that wrote each and its text. */
#pragma once

#include <string>
#include <vector>

#include "fake-firmware.h"

namespace testhelp {

struct LogLine {
        std::string function;
        std::string text;
};

/* Console lines of the form "file:line@function: text" written by file (a path such as
 * "src/boot/part-discovery.cc"), in order. */
std::vector<LogLine> log_lines(const fake::Firmware &fw, const std::string &file);
/* Only their texts. */
std::vector<std::string> log_texts(const fake::Firmware &fw, const std::string &file);

} /* namespace testhelp */
