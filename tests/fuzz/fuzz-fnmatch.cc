/* Glob matching: the input up to its first NUL byte is the pattern, the rest (without NUL
 * bytes) the haystack. Each byte becomes one UTF-16 unit. The result is compared with a
 * straightforward matcher that tokenizes the pattern and runs a table over all positions. */
#include <cstdint>
#include <vector>

#include "fake-firmware.h"

#include "boot/efi-string.h"

using namespace zl;

namespace {

struct Token {
        enum Kind { LITERAL, ANY, STAR, SET } kind;
        std::vector<std::pair<CHAR16, CHAR16>> ranges; /* LITERAL: one range of one unit */
};

/* Reads one set member at p[j] (a backslash takes the next unit); false at the end. */
bool set_unit(const std::vector<CHAR16> &p, size_t &j, CHAR16 &u) {
        if (j < p.size() && p[j] == '\\')
                j++;
        if (j >= p.size())
                return false;
        u = p[j++];
        return true;
}

/* The pattern as tokens, or false when it can never match (an unfinished escape or set). */
bool tokenize(const std::vector<CHAR16> &p, std::vector<Token> &out) {
        for (size_t i = 0; i < p.size();) {
                CHAR16 c = p[i];
                if (c == '*') {
                        out.push_back({ Token::STAR, {} });
                        i++;
                } else if (c == '?') {
                        out.push_back({ Token::ANY, {} });
                        i++;
                } else if (c == '\\') {
                        if (i + 1 >= p.size())
                                return false;
                        out.push_back({ Token::LITERAL, { { p[i + 1], p[i + 1] } } });
                        i += 2;
                } else if (c == '[') {
                        Token t{ Token::SET, {} };
                        size_t j = i + 1;
                        for (bool first = true;; first = false) {
                                if (j >= p.size())
                                        return false;
                                if (p[j] == ']' && !first) {
                                        j++;
                                        break;
                                }
                                CHAR16 lo, hi;
                                if (!set_unit(p, j, lo))
                                        return false;
                                hi = lo;
                                if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
                                        j++;
                                        if (!set_unit(p, j, hi))
                                                return false;
                                }
                                t.ranges.push_back({ lo, hi });
                        }
                        out.push_back(t);
                        i = j;
                } else {
                        out.push_back({ Token::LITERAL, { { c, c } } });
                        i++;
                }
        }
        return true;
}

bool token_matches(const Token &t, CHAR16 h) {
        if (t.kind == Token::ANY)
                return true;
        for (auto &[lo, hi] : t.ranges)
                if (h >= lo && h <= hi)
                        return true;
        return false;
}

bool reference_match(const std::vector<CHAR16> &pattern, const std::vector<CHAR16> &haystack) {
        std::vector<Token> tokens;
        if (!tokenize(pattern, tokens))
                return false;

        /* row[j]: the tokens so far match the first j units. */
        size_t n = haystack.size();
        std::vector<char> row(n + 1, 0), next(n + 1);
        row[0] = 1;
        for (const Token &t : tokens) {
                if (t.kind == Token::STAR) {
                        next[0] = row[0];
                        for (size_t j = 1; j <= n; j++)
                                next[j] = row[j] || next[j - 1];
                } else {
                        next[0] = 0;
                        for (size_t j = 1; j <= n; j++)
                                next[j] = row[j - 1] && token_matches(t, haystack[j - 1]);
                }
                row.swap(next);
        }
        return row[n];
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fake::Firmware fw;
        fw.install_globals();

        std::vector<CHAR16> pattern, haystack;
        size_t i = 0;
        for (; i < size && data[i] != 0; i++)
                pattern.push_back(data[i]);
        for (i++; i < size; i++)
                if (data[i] != 0)
                        haystack.push_back(data[i]);

        bool expected = reference_match(pattern, haystack);
        pattern.push_back(0);
        haystack.push_back(0);
        if (efi_fnmatch(pattern.data(), haystack.data()) != expected)
                __builtin_trap();

        if (!fw.pool.empty() || !fw.memory_errors.empty())
                __builtin_trap();
        return 0;
}
