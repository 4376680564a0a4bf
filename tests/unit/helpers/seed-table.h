/* The Linux random-seed configuration table in host tests: installing one as the firmware
 * would (a pool block of EfiACPIReclaimMemory), reading back the current one, and releasing
 * the firmware's tables at the end of a test so that they do not count as leaks. */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fake-firmware.h"

namespace testhelp {

/* Installs a table holding seed (its size field is seed.size() unless size_field is given),
 * releasing one it replaces; returns the block. */
void *install_seed_table(fake::Firmware &fw, const std::vector<uint8_t> &seed,
                         std::optional<uint32_t> size_field = std::nullopt);
/* The seed of the current table (size field bytes), or nothing without one. */
std::optional<std::vector<uint8_t>> seed_table(fake::Firmware &fw);
/* The current table's block, or NULL. */
void *seed_table_block(fake::Firmware &fw);
/* Wipes and frees every configuration table that is a live pool block. */
void release_config_tables(fake::Firmware &fw);

} /* namespace testhelp */
