// The card's ioctl requests and the records some of them point at, as the kernel driver expects
// them. The codes are the Linux _IOC encoding with type 0xED; both the codes and the record
// layouts are pinned at compile time so neither can drift from that ABI.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace vez_driver {

inline constexpr unsigned request_type = 0xED;

namespace request {
inline constexpr std::uint32_t attach_vez = 0xC008ED0A;
inline constexpr std::uint32_t set_vez_id = 0xC008ED0E;
inline constexpr std::uint32_t stop_monitoring = 0x0000ED22;
inline constexpr std::uint32_t icu_mailbox = 0xC008ED1F;
inline constexpr std::uint32_t start_monitoring = 0x0000ED23;
inline constexpr std::uint32_t accumulate_errors = 0x0000ED24;
inline constexpr std::uint32_t notify_reset = 0x4004ED2D;
inline constexpr std::uint32_t set_secondary_vez_id = 0x4008ED2F;
inline constexpr std::uint32_t attach_host_buffer = 0xC008ED0B;
// The argument is the buffer id itself; the result is never looked at.
inline constexpr std::uint32_t detach_host_buffer = 0xC008ED0C;
inline constexpr std::uint32_t detach_all_host_buffers = 0x0000ED12;

static_assert(attach_vez == _IOWR(request_type, 0x0A, std::uint64_t));
static_assert(set_vez_id == _IOWR(request_type, 0x0E, std::uint64_t));
static_assert(stop_monitoring == _IO(request_type, 0x22));
static_assert(icu_mailbox == _IOWR(request_type, 0x1F, std::uint64_t));
static_assert(start_monitoring == _IO(request_type, 0x23));
static_assert(accumulate_errors == _IO(request_type, 0x24));
static_assert(notify_reset == _IOW(request_type, 0x2D, std::uint32_t));
static_assert(set_secondary_vez_id == _IOW(request_type, 0x2F, std::uint64_t));
static_assert(attach_host_buffer == _IOWR(request_type, 0x0B, std::uint64_t));
static_assert(detach_host_buffer == _IOWR(request_type, 0x0C, std::uint64_t));
static_assert(detach_all_host_buffers == _IO(request_type, 0x12));
}  // namespace request

// The ICU reset request and the answer's check.
inline constexpr std::uint32_t icu_reset_request = 0x4078020E;
inline constexpr std::uint32_t icu_reset_response_tag = 0x4078;

// Argument of "ICU mailbox transaction": where the five request words are and where the five
// response words go.
struct MailboxRecord {
  std::uint64_t request;   // address of std::uint32_t[5]
  std::uint64_t response;  // address of std::uint32_t[5]
};
static_assert(sizeof(MailboxRecord) == 16);
static_assert(offsetof(MailboxRecord, request) == 0);
static_assert(offsetof(MailboxRecord, response) == 8);
inline constexpr std::size_t mailbox_words = 5;

// Argument of "attach host buffer".
struct HostBufferRecord {
  std::uint32_t id;
  std::uint32_t length;
  std::uint64_t address;  // user-space address of the buffer
};
static_assert(sizeof(HostBufferRecord) == 16);
static_assert(offsetof(HostBufferRecord, id) == 0);
static_assert(offsetof(HostBufferRecord, length) == 4);
static_assert(offsetof(HostBufferRecord, address) == 8);

}  // namespace vez_driver
