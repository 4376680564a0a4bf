/*
 * Computes digests with OpenSSL, extends registers with them and offers the small helpers that log
 * records need: hex text, UTF-16 event text and a running number. The digest functions go through
 * one helper that throws when hashing fails, so callers never see a partial digest. The running
 * number is static state shared by all callers in the process.
 */
#include "fake-event-log.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace fake {

static Digest digest_with(const EVP_MD *md, const void *data, size_t size) {
        Digest out(EVP_MD_get_size(md));
        unsigned len = 0;
        // An empty input may come with a NULL pointer, so a valid one is passed instead; the
        // digest is then that of zero bytes.
        if (!EVP_Digest(size ? data : "", size, out.data(), &len, md, nullptr) ||
            len != out.size())
                throw std::runtime_error("EVP_Digest failed");
        return out;
}

Digest sha256(const void *data, size_t size) {
        return digest_with(EVP_sha256(), data, size);
}

Digest sha384(const void *data, size_t size) {
        return digest_with(EVP_sha384(), data, size);
}

Digest extend(const Digest &reg, const Digest &digest) {
        std::vector<uint8_t> both(reg);
        both.insert(both.end(), digest.begin(), digest.end());
        return reg.size() == 48 ? sha384(both.data(), both.size()) : sha256(both);
}

std::string hex(const std::vector<uint8_t> &b) {
        std::string s;
        char buf[3];
        for (uint8_t c : b) {
                std::snprintf(buf, sizeof(buf), "%02x", c);
                s += buf;
        }
        return s;
}

void withdraw_protocol(Firmware &fw, EFI_HANDLE handle, const EFI_GUID &guid, void *iface) {
        auto it = fw.handles.find(handle);
        if (it == fw.handles.end())
                return;
        auto &list = it->second;
        for (auto p = list.begin(); p != list.end(); ++p)
                if (zl::efi_guid_equal(p->first, guid) && p->second == iface) {
                        // Erasing invalidates p, so the loop has to end here.
                        list.erase(p);
                        break;
                }
        if (list.empty())
                fw.handles.erase(it);
}

uint64_t next_event_sequence() {
        static uint64_t n = 0;
        return ++n;
}

std::u16string event_text(const std::vector<uint8_t> &event) {
        std::u16string s;
        // Units are read low byte first, so 41 00 gives "A". A last odd byte is ignored, and the
        // text ends at the first NUL or at the end of the data.
        for (size_t i = 0; i + 1 < event.size(); i += 2) {
                char16_t c = char16_t(event[i] | (event[i + 1] << 8));
                if (c == 0)
                        break;
                s += c;
        }
        return s;
}

} /* namespace fake */
