/* Measurement of the SMBIOS structures that identify the machine (System Information,
 * Baseboard Information, OEM Strings) into PCR 1, once per boot chain: the volatile variable
 * LoaderPcrSMBIOS records that it was done. */
#pragma once

#include "smbios.h"

namespace zl {

constexpr uint32_t TAG_SMBIOS_TYPE1 = 0xd5cb7cbc;
constexpr uint32_t TAG_SMBIOS_TYPE2 = 0xe0d47bc8;
constexpr uint32_t TAG_SMBIOS_TYPE11 = 0xc0b3bd23;

/* The walk's state: whether a protocol logged an event, and whether a measurement failed. */
struct SmbiosMeasurementContext {
        bool measured;
        bool failed;
};

/* Measures every System Information, Baseboard Information and OEM Strings structure as a
 * tagged PCR 1 event of its own, unless nothing can be measured or LoaderPcrSMBIOS exists;
 * then sets LoaderPcrSMBIOS when something was measured and nothing failed. Failures are
 * logged and the walk goes on. */
void measure_smbios_structures(void);

/* The walker's callback (userdata: SmbiosMeasurementContext); always goes on. */
bool measure_smbios_object(const SmbiosHeader *header, size_t size, void *userdata);
/* One tagged PCR 1 event of the data; the result is folded into ctx. */
void measure_smbios_raw(const void *data, size_t size, uint32_t event_id,
                        const CHAR16 *description, SmbiosMeasurementContext *ctx);

} /* namespace zl */
