/* A stand-in for the kernel in the splash scenarios: an AArch64 EFI application that says on
 * the emulator's PL011 UART that it runs and then waits for ever. It writes to the UART's
 * registers directly and never to the firmware's console, so nothing redraws the screen that
 * the stub left behind. */
#include <stdint.h>

namespace {

/* The PL011 of QEMU's virt machine. */
constexpr uintptr_t UART_BASE = 0x09000000;
constexpr uintptr_t UART_DR = 0x00;   /* data */
constexpr uintptr_t UART_FR = 0x18;   /* flags */
constexpr uint32_t UART_FR_TXFF = 1u << 5; /* transmit FIFO full */

volatile uint32_t *uart(uintptr_t reg) {
        return reinterpret_cast<volatile uint32_t *>(UART_BASE + reg);
}

void uart_puts(const char *s) {
        for (; *s; s++) {
                while (*uart(UART_FR) & UART_FR_TXFF)
                        ;
                *uart(UART_DR) = uint8_t(*s);
        }
}

} /* namespace */

extern "C" uint64_t payload_entry(void *image, void *system_table) {
        uart_puts("\r\nZELMORA-PAYLOAD: entered\r\n");
        for (;;)
                __asm__ volatile("wfe");
}
