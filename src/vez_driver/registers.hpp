// The card's register map: byte offsets in the register window, all registers 32 bits.
#pragma once

#include <cstdint>

namespace vez_driver::reg {

// Bits 0x402 are cleared while an application loads, then the saved value is put back.
inline constexpr std::uint32_t exchange_control = 0x2000;
inline constexpr std::uint32_t exchange_control_load_bits = 0x402;

// The hardware autoloader: control (bit 8 busy; takes the command words), descriptor, data port
// (each store pushes one word).
inline constexpr std::uint32_t autoloader_control = 0x2068;
inline constexpr std::uint32_t autoloader_busy = 0x100;
inline constexpr std::uint32_t autoloader_descriptor = 0x206C;
inline constexpr std::uint32_t autoloader_data = 0x2070;

// Host synchronization (HSP) control registers: a 16-bit mark in the low half. The hand-shake is
// "host writes 1, card puts the low half back to 0".
inline constexpr std::uint32_t hsp_first = 0x302C;
inline constexpr std::uint32_t hsp_second = 0x3030;
inline constexpr std::uint32_t hsp_mark_limit = 0x10000;

// Written 2048 before the loader transport and before every host-page attach.
inline constexpr std::uint32_t host_buffer_setup = 0x3044;
inline constexpr std::uint32_t host_buffer_setup_value = 0x800;

// Exchange buffer registers: two groups of eight, parked while a package loads.
inline constexpr std::uint32_t exchange_buffer_count = 8;
inline constexpr std::uint32_t exchange_buffer_stride = 0x400;
inline constexpr std::uint32_t exchange_buffer_first = 0x5404;
inline constexpr std::uint32_t exchange_buffer_second = 0x1B804;
inline constexpr std::uint32_t exchange_buffer_parked = 0x07FFFFFA;
inline constexpr std::uint32_t exchange_buffer_first_operating = 2;
inline constexpr std::uint32_t exchange_buffer_second_operating = 0x0020820A;

// Tile debug blocks: 16 registers at 0x30000 + 64 · tile.
inline constexpr std::uint32_t tile_debug_base = 0x30000;
inline constexpr std::uint32_t tile_debug_stride = 64;
inline constexpr std::uint32_t tile_count_limit = 5120;

namespace tile {
inline constexpr std::uint32_t context_status = 0x00;
inline constexpr std::uint32_t stop_mask = 0x04;
inline constexpr std::uint32_t tdi_instruction = 0x0C;
inline constexpr std::uint32_t tdi_context = 0x10;
inline constexpr std::uint32_t release = 0x18;
inline constexpr std::uint32_t tdi_data = 0x1C;
inline constexpr std::uint32_t tdi_status = 0x20;
inline constexpr std::uint32_t tdi_command = 0x24;
inline constexpr std::uint32_t exchange_state_first = 0x28;
inline constexpr std::uint32_t exchange_state_second = 0x2C;

inline constexpr std::uint32_t tdi_busy = 0x8;
inline constexpr std::uint32_t tdi_error_mask = 0x7;
inline constexpr std::uint32_t tdi_execute = 6;
}  // namespace tile

}  // namespace vez_driver::reg
