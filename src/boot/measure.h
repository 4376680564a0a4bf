/* Measured boot: data hashed into a TPM2 PCR and, on a confidential-computing guest, into the
 * measurement register the firmware maps the PCR to, each with a record in the firmware's
 * event log. When both protocols exist every measurement goes to both, the
 * confidential-computing one first. Nothing is cached: each call looks both protocols up and
 * asks their capabilities again.
 *
 * PCR UINT32_MAX measures nothing. ret_measured (optional) is written only on success: true
 * when a protocol logged the event, false when the PCR was UINT32_MAX or no usable protocol
 * exists. Callers set their flag to false before each call. */
#pragma once

#include "efi.h"

namespace zl {

/* The PCRs the stub measures into. */
constexpr uint32_t TPM2_PCR_PLATFORM_CONFIG = 1; /* SMBIOS identity structures */
constexpr uint32_t TPM2_PCR_KERNEL_BOOT = 11;    /* the image's section names and contents */
constexpr uint32_t TPM2_PCR_KERNEL_CONFIG = 12;  /* profile, command line, parameters */
constexpr uint32_t TPM2_PCR_SYSEXTS = 13;        /* system extensions */

/* Event ids of the stub's tagged events. */
constexpr uint32_t TAG_PROFILE_ID = 0x13aed6db;
constexpr uint32_t TAG_DEVICETREE_ADDON = 0x6c46f751;
constexpr uint32_t TAG_UCODE_ADDON = 0xdac08e1a;
constexpr uint32_t TAG_INITRD_ADDON = 0x49dffe0f;

/* Measures size bytes at data as an EV_IPL event with description (UTF-16, required unless
 * pcrindex is UINT32_MAX). A MapPcrToMrIndex failure gives EFI_NOT_FOUND; a HashLogExtendEvent
 * failure is returned as the firmware gave it (after a TPM2 failure the confidential-computing
 * log stays extended). Logs nothing. */
EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, const void *data, size_t size,
                             const CHAR16 *description, bool *ret_measured);
/* As tpm_log_ipl_event(), but the TPM2 record is an EV_EVENT_TAG event carrying event_id
 * (non-zero) and the description; the confidential-computing record stays EV_IPL. */
EFI_STATUS tpm_log_tagged_event(uint32_t pcrindex, const void *data, size_t size,
                                uint32_t event_id, const CHAR16 *description,
                                bool *ret_measured);
/* As tpm_log_ipl_event() with an 8-bit UTF-8 description. */
EFI_STATUS tpm_log_ipl_event_str8(uint32_t pcrindex, const void *data, size_t size,
                                  const char *description, bool *ret_measured);
/* Measures the options text with its NUL into PCR 12, described by itself; logs a failure. */
EFI_STATUS tpm_log_load_options(const CHAR16 *load_options, bool *ret_measured);

/* The TPM2's active PCR banks (TCG hash-algorithm bits): 0 without a usable TPM2 or when the
 * firmware cannot tell, 0xFFFFFFFF (every bank) from a protocol older than 1.1. */
uint32_t tpm_get_active_pcr_banks(void);
/* Whether a usable TPM2 or confidential-computing protocol exists. */
bool measurement_available(void);
/* Whether a usable TPM2 exists. */
bool tcg2_available(void);

} /* namespace zl */
