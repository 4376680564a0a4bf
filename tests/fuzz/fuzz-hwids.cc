/* The .hwids table match over arbitrary bytes, in an exact-size copy, for both device types,
 * with a firmware that has SMBIOS identity strings and a panel. A record handed back lies in
 * the table, and so do its strings with their NULs. */
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake-edid.h"
#include "fake-firmware.h"
#include "fake-smbios.h"

#include "boot/chid.h"
#include "boot/efi-log.h"
#include "boot/smbios.h"
#include "fuzz-check.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 2)
                return 0; /* a located section is never empty */
        fake::Firmware fw;
        fw.install_globals();
        log_max_level = LOG_INFO;
        smbios_raw_info_cached = false;
        fake::Smbios smbios(fw);
        smbios.install3(fake::SmbiosTable()
                                .system(27, { "Zelmora Labs", "Board X", "SKU-1", "Karvo" }, 1, 2, 3, 4)
                                .baseboard({ "Zelmora", "Mainboard 7" }, 1, 2)
                                .end()
                                .bytes);
        if (data[0] & 1)
                fake::edid(fw).install(fake::edid_block(0x08, 0x64, 0x00ab));

        std::vector<uint8_t> copy(data + 1, data + size);
        for (uint32_t type : { 1u, 2u }) {
                const HwidDevice *d = nullptr;
                EFI_STATUS err = chid_match(copy.data(), copy.size(), type, &d);
                check(err == EFI_SUCCESS || err == EFI_NOT_FOUND || err == EFI_UNSUPPORTED ||
                      err == EFI_INVALID_PARAMETER);
                if (err != EFI_SUCCESS)
                        continue;
                const uint8_t *rec = reinterpret_cast<const uint8_t *>(d);
                check(rec >= copy.data() && rec + sizeof(HwidDevice) < copy.data() + copy.size());
                check(hwid_device_type(d) == type);
                for (uint32_t off : { d->name_offset, d->compatible_offset })
                        if (off)
                                check(off < copy.size() &&
                                      memchr(copy.data() + off, 0, copy.size() - off) != nullptr);
        }
        smbios_raw_info_cached = false;
        smbios_raw_info_cache = {};
        check(fw.live_pool_blocks() == 0);
        return 0;
}
