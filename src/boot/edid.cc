/*
 * Turns the display data discovered by the firmware into a newly allocated panel ID string: locate
 * the protocol, parse its blob into a header, then derive the ID from that header.
 */
#include "edid.h"

#include "efi-platform.h"
#include "efi-string.h"
#include "fundamental/edid.h"
#include "util.h"

namespace zl {

EFI_STATUS edid_get_discovered_panel_id(CHAR16 **ret_panel) {
        assert(ret_panel);

        EFI_EDID_DISCOVERED_PROTOCOL *edid_discovered = nullptr;
        EFI_STATUS err = locate_protocol(&edid_discovered);
        if (err != EFI_SUCCESS)
                return err;
        if (!edid_discovered || !edid_discovered->Edid || edid_discovered->SizeOfEdid == 0)
                return EFI_UNSUPPORTED;

        EdidHeader header = {};
        if (edid_parse_blob(edid_discovered->Edid, edid_discovered->SizeOfEdid, &header) < 0)
                return EFI_INCOMPATIBLE_VERSION;

        // Owned here until take() passes it to the caller, so a failed conversion below frees it.
        PoolPtr<CHAR16> panel(xnew_array<CHAR16>(EDID_PANEL_ID_LENGTH));
        memset(panel.get(), 0, EDID_PANEL_ID_LENGTH * sizeof(CHAR16));
        if (edid_get_panel_id(&header, panel.get()) < 0)
                return EFI_INVALID_PARAMETER;

        *ret_panel = panel.take();
        return EFI_SUCCESS;
}

} /* namespace zl */
