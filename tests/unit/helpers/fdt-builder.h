/* Flattened device trees for tests, token by token, so that valid trees and trees that break
 * one rule come from the same few calls:
 *
 *     auto dtb = fdt::Builder().begin_node("").prop_strings("compatible", { "acme,board" })
 *                        .begin_node("cpus").end_node().end_node().end().build();
 *
 * The layout is the usual one: the 40-byte header, an empty memory reservation map, the
 * structure block, then the strings block. Trees compiled by dtc come from compile_dts(). */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fdt {

using Bytes = std::vector<uint8_t>;

class Builder {
public:
        Builder &begin_node(const std::string &name);
        Builder &end_node();
        Builder &prop(const std::string &name, const Bytes &value);
        /* A string list: each string with its NUL. */
        Builder &prop_strings(const std::string &name, const std::vector<std::string> &strings);
        Builder &nop();
        Builder &end();
        /* Any word, big-endian, into the structure block. */
        Builder &word(uint32_t w);

        Bytes build() const;

private:
        Bytes structure_;
        std::string strings_;
};

/* Header field offsets, for breaking a built tree. */
constexpr size_t TOTALSIZE = 4, OFF_DT_STRUCT = 8, OFF_DT_STRINGS = 12, SIZE_DT_STRINGS = 32,
                 SIZE_DT_STRUCT = 36;
uint32_t get_be32(const Bytes &b, size_t offset);
void put_be32(Bytes &b, size_t offset, uint32_t v);

/* A root node with this compatible list, a "model" before it and a child node after it. */
Bytes tree_with_compatible(const std::vector<std::string> &compatible);

/* The tree dtc compiles from the source; fails the test when dtc fails. */
Bytes compile_dts(const std::string &source);

} /* namespace fdt */
