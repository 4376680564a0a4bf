/*
 * Assembles flattened devicetree blobs in memory. The chained calls append big-endian tokens to
 * one buffer and property names to another, and build() joins both behind a header without
 * changing them, so it can be called repeatedly. Nesting is not checked: the caller balances
 * begin_node() with end_node() and finishes with end(). Source text can instead go through the
 * external dtc.
 */
#include "helpers/fdt-builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace fdt {

static void append_be32(Bytes &b, uint32_t v) {
        // The shift is signed so that the loop can end after 0.
        for (int s = 24; s >= 0; s -= 8)
                b.push_back(uint8_t(v >> s));
}

static void pad4(Bytes &b) {
        while (b.size() % 4)
                b.push_back(0);
}

Builder &Builder::word(uint32_t w) {
        append_be32(structure_, w);
        return *this;
}

Builder &Builder::begin_node(const std::string &name) {
        word(1);
        // Name and NUL are padded together: "chosen" takes 7 bytes and one of padding, the root's
        // empty name 4 bytes in all.
        structure_.insert(structure_.end(), name.begin(), name.end());
        structure_.push_back(0);
        pad4(structure_);
        return *this;
}

Builder &Builder::end_node() {
        return word(2);
}

Builder &Builder::prop(const std::string &name, const Bytes &value) {
        // Searching with the NUL included also matches the tail of a longer name: once
        // "linux,phandle" is stored at 0, "phandle" reuses offset 6.
        size_t off = strings_.find(name + '\0');
        if (off == std::string::npos) {
                off = strings_.size();
                strings_ += name;
                strings_ += '\0';
        }
        // The length excludes padding: a 3-byte value records 3 but occupies 4.
        word(3).word(uint32_t(value.size())).word(uint32_t(off));
        structure_.insert(structure_.end(), value.begin(), value.end());
        pad4(structure_);
        return *this;
}

// Each string keeps its own NUL; an empty list gives a property of length zero.
Builder &Builder::prop_strings(const std::string &name, const std::vector<std::string> &strings) {
        Bytes v;
        for (const std::string &s : strings) {
                v.insert(v.end(), s.begin(), s.end());
                v.push_back(0);
        }
        return prop(name, v);
}

Builder &Builder::nop() {
        return word(4);
}

Builder &Builder::end() {
        return word(9);
}

Bytes Builder::build() const {
        const uint32_t header = 40, rsvmap = 16;
        uint32_t off_struct = header + rsvmap;
        // With only end() called, the structure is 4 bytes, so the strings offset and the total
        // are both 60.
        uint32_t off_strings = off_struct + uint32_t(structure_.size());
        uint32_t total = off_strings + uint32_t(strings_.size());
        Bytes b;
        for (uint32_t v : { 0xd00dfeedu, total, off_struct, off_strings, header, 17u, 16u, 0u,
                            uint32_t(strings_.size()), uint32_t(structure_.size()) })
                append_be32(b, v);
        // Zeros bytes 40 to 55, the single all-zero entry that terminates the memory reservation
        // map.
        b.resize(off_struct, 0);
        b.insert(b.end(), structure_.begin(), structure_.end());
        b.insert(b.end(), strings_.begin(), strings_.end());
        return b;
}

// No bounds check here or in put_be32(): o + 3 must lie inside b.
uint32_t get_be32(const Bytes &b, size_t o) {
        return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3];
}

void put_be32(Bytes &b, size_t o, uint32_t v) {
        for (int i = 0; i < 4; i++)
                b[o + i] = uint8_t(v >> (24 - 8 * i));
}

Bytes tree_with_compatible(const std::vector<std::string> &compatible) {
        return Builder()
                .begin_node("")
                .prop_strings("model", { "Test board" })
                .prop_strings("compatible", compatible)
                .begin_node("chosen")
                .end_node()
                .end_node()
                .end()
                .build();
}

Bytes compile_dts(const std::string &source) {
        char dir[] = "/tmp/zl-dts-XXXXXX";
        if (!mkdtemp(dir)) {
                ADD_FAILURE() << "mkdtemp";
                return {};
        }
        std::string src = std::string(dir) + "/t.dts", out = std::string(dir) + "/t.dtb";
        // The temporary stream is closed at the end of this statement, so the source is on disk
        // before dtc reads it.
        std::ofstream(src) << source;
        std::string cmd = "dtc -q -I dts -O dtb -o " + out + " " + src;
        int rc = std::system(cmd.c_str());
        Bytes b;
        if (rc != 0)
                ADD_FAILURE() << "dtc failed: " << cmd;
        else {
                std::ifstream in(out, std::ios::binary);
                b.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Both files go first because rmdir() only removes an empty directory.
        std::remove(src.c_str());
        std::remove(out.c_str());
        rmdir(dir);
        return b;
}

} /* namespace fdt */
