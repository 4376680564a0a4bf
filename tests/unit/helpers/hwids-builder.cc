/*
 * Builds a section of fixed-size records followed by their NUL-terminated strings, and computes
 * the CHIDs of the machine that SMBIOS describes. Records refer to strings by index until build()
 * knows how many records there are, because only then is the start of the strings fixed.
 */
#include "helpers/hwids-builder.h"

#include <cstring>

#include "boot/smbios.h"
#include "boot/util.h"

namespace hwids {

Table &Table::device(uint32_t type, const zl::EFI_GUID &chid, const std::string &name,
                     const std::string &compatible) {
        Record r{};
        // The type goes into the top four bits and the record size into the rest: type 1 with 28
        // bytes gives 0x1000001C.
        r.d.descriptor = type << 28 | uint32_t(sizeof(zl::HwidDevice));
        r.d.chid = chid;
        // The index is taken before the push, so it names the string added next.
        r.name = int(strings_.size());
        strings_.push_back(name);
        r.compatible = int(strings_.size());
        strings_.push_back(compatible);
        records_.push_back(r);
        return *this;
}

Table &Table::raw_device(uint32_t descriptor, const zl::EFI_GUID &chid, uint32_t name_offset,
                         uint32_t compatible_offset) {
        // Both indices stay -1, which makes build() keep the offsets given here.
        Record r{};
        r.d.descriptor = descriptor;
        r.d.chid = chid;
        r.d.name_offset = name_offset;
        r.d.compatible_offset = compatible_offset;
        records_.push_back(r);
        return *this;
}

Bytes Table::build() const {
        // The extra record is the zeroed terminator: with two records the strings start at 3 * 28
        // = 84.
        size_t strings_at = (records_.size() + 1) * sizeof(zl::HwidDevice);
        std::vector<uint32_t> offsets;
        size_t at = strings_at;
        for (const std::string &s : strings_) {
                offsets.push_back(uint32_t(at));
                at += s.size() + 1;
        }
        Bytes b(strings_at, 0);
        for (size_t i = 0; i < records_.size(); i++) {
                // The offsets are filled into a copy, so build() leaves the table as it was and
                // can run again after more records are added.
                zl::HwidDevice d = records_[i].d;
                if (records_[i].name >= 0)
                        d.name_offset = offsets[records_[i].name];
                if (records_[i].compatible >= 0)
                        d.compatible_offset = offsets[records_[i].compatible];
                std::memcpy(b.data() + i * sizeof(d), &d, sizeof(d));
        }
        for (const std::string &s : strings_) {
                b.insert(b.end(), s.begin(), s.end());
                b.push_back(0);
        }
        return b;
}

std::vector<zl::EFI_GUID> machine_chids() {
        using namespace zl;
        SmbiosSystemStrings info = {};
        smbios_raw_info_get_cached(&info);
        const char *s[] = { info.manufacturer, info.family, info.product_name, info.product_sku,
                            info.baseboard_manufacturer, info.baseboard_product };
        // The position in s is the field index that compute_chids() sees, so the order matters.
        // Slots past the sixth stay null.
        CHAR16 *fields[_CHID_SMBIOS_FIELDS_MAX] = {};
        for (size_t i = 0; i < 6; i++)
                fields[i] = chid_field_from_smbios(s[i]);
        EFI_GUID chids[CHID_TYPES_MAX];
        compute_chids(fields, chids);
        for (CHAR16 *f : fields)
                pool_free(f);
        return std::vector<EFI_GUID>(chids, chids + CHID_TYPES_MAX);
}

} /* namespace hwids */
