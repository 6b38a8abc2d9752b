/*
 * Builds the word rows that make one tile send and others receive, timed so that each receiver's
 * mux opens when the sender's data reaches it. Point-to-point rows fix the receive cycle and
 * derive the sender's delay from the pair's latency; multicast rows fix one send cycle and derive
 * a receive cycle per receiver. Both get their receiving side from receive_row. A point-to-point
 * receiver still lacks its sender, which finalize_point_receiver fills in, and the two patch
 * functions then set the memory addresses in finished rows.
 */
#include "vez_exchange/rows.hpp"

#include <algorithm>

#include "vez_base/debug.hpp"
#include "vez_base/log.hpp"
#include "vez_exchange/timing.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_exchange {

namespace {

constexpr std::string_view log_target = "vez_exchange";

// A point-to-point receiver opens its mux at this cycle whatever the pair: the largest latency on
// the card, so that every sender row opens with a delay that is not negative.
constexpr std::int32_t point_to_point_receive_cycle = 112;
// The last event a receive row can schedule through its mux word's 12-bit advance field.
constexpr std::uint32_t max_receive_cycle = 4095;
// A sender's events must last at least this many cycles.
constexpr std::uint32_t min_sender_cycles = 6;
// Shorter transfers close the mux before the PIC word, this and longer ones after it.
constexpr std::uint32_t pic_first_count = 52;
// Multicast receive rows land in the host exchange aperture until patched.
constexpr std::uint32_t default_receive_address_field = 0x50000 >> 2;

// A zero lead gets no delay word, since a delay lasts at least one cycle. Short rows are padded at
// the end: a lead of 2 and a count of 1 get a further delay of 3 to reach 6 cycles. A count above
// the limit of one send word adds a continuation, and both words are built from the full count.
ExchangeRow sender_row(std::uint32_t lead_cycles, std::uint32_t count, std::uint32_t direction_field) {
  ExchangeRow row{};
  std::size_t i = 0;
  row[i++] = entry_word;
  if (lead_cycles > 0) row[i++] = delay_word(lead_cycles);
  row[i++] = send_word(count, direction_field);
  if (count > send_word_limit) row[i++] = continuation_word(count, direction_field);
  if (lead_cycles + count < min_sender_cycles) row[i++] = delay_word(min_sender_cycles - (lead_cycles + count));
  row[i] = return_word;
  return row;
}

// Both limits are inclusive. Rejecting zero here matters to receive_row, which subtracts one from
// the count.
std::expected<void, ExchangeError> check_count(std::uint32_t count) {
  if (count < 1 || count > max_exchange_count) return std::unexpected(ExchangeError::Count{count});
  return {};
}

}  // namespace

// Its three middle words last 2 * row + 57 + count cycles whichever of the three shapes the count
// takes.
ExchangeRow receive_row(std::uint32_t count, std::uint16_t receiver_physical, std::uint32_t mux,
                        std::uint32_t address_field) {
  // The cycle total holds for row fields up to 38, where 2 * 38 + 51 = 127 still fits the PIC
  // word's 7-bit delay field; the masks below would wrap anything larger.
  std::uint32_t row_field = receiver_physical >> 6;
  ExchangeRow row{};
  row[0] = entry_word;
  row[1] = mux;
  if (count < pic_first_count) {
    // With a count of 10 and row field 3 the words last 10, 48 and 15 cycles, 73 in all, which is
    // 2 * 3 + 57 + 10.
    row[2] = teardown_word | ((count - 1) << 14);
    row[3] = pic_word((2 * row_field + 51 - count) & 0x7F, address_field);
    row[4] = delay_word(count + 5);
  } else if (count == pic_first_count) {
    // Here the teardown shrinks to one cycle and moves behind the PIC, which gives up one cycle
    // for it: 2 * row + 51, 1 and 57.
    row[2] = pic_word((2 * row_field + 50) & 0x7E, address_field);
    row[3] = teardown_word;
    row[4] = delay_word(57);
  } else {
    row[2] = pic_word((2 * row_field + 51) & 0x7F, address_field);
    // The teardown lasts count - 52 cycles, so a count of 53 stores 0.
    row[3] = teardown_word | ((count - 53) << 14);
    row[4] = delay_word(57);
  }
  row[5] = return_word;
  return row;
}

// Lead and latency add up to 112: a latency of 12 gives the sender a lead of 100. The receive row
// is therefore the same for every sender, apart from the sender id that is left at 0.
std::expected<PointToPointExchange, ExchangeError> Topology::point_to_point(std::uint16_t sender,
                                                                            std::uint16_t receiver,
                                                                            std::uint32_t count) const {
  if (auto ok = check_count(count); !ok) return std::unexpected(ok.error());
  if (sender == receiver) return std::unexpected(ExchangeError::DuplicateTile{});
  auto s = physical(sender);
  if (!s) return std::unexpected(s.error());
  auto r = physical(receiver);
  if (!r) return std::unexpected(r.error());

  std::int32_t latency = time_to_mux(*s, *r);
  // The lead is unsigned, so a larger latency would wrap to a huge delay.
  if (latency > point_to_point_receive_cycle) return std::unexpected(ExchangeError::Schedule{"sender delay"});
  auto lead = static_cast<std::uint32_t>(point_to_point_receive_cycle - latency);

  PointToPointExchange exchange;
  exchange.sender = sender_row(lead, count, direction(*s, *r));
  // Index 1 is the mux word, whose low 13 bits finalize_point_receiver replaces with the sender's
  // physical id.
  exchange.receiver_patch_index = 1;
  ExchangeRow receive = receive_row(count, *r, xpic_word(point_to_point_receive_cycle, 0), 0);
  // The stored receiver is shorter than a full row, but receive_row fills just the first six
  // words, so nothing is lost.
  std::copy_n(receive.begin(), exchange.receiver.size(), exchange.receiver.begin());

  if (vez_base::log::enabled(vez_base::log::Level::debug, log_target)) {
    vez_base::log::debug(log_target, "assembled point-to-point exchange",
                         {{"sender_logical", sender}, {"receiver_logical", receiver}, {"count", count}});
  }
  return exchange;
}

// Finds one start cycle that suits every receiver. With an offset of 10 and latencies of -5 and
// 20, the send starts at 15 and the muxes are set for cycles 10 and 35.
std::expected<MulticastMuxes, ExchangeError> Topology::multicast_muxes(std::uint16_t sender,
                                                                     std::span<const std::uint16_t> receivers,
                                                                     std::uint32_t count,
                                                                     std::uint32_t schedule_offset) const {
  if (auto ok = check_count(count); !ok) return std::unexpected(ok.error());
  auto s = physical(sender);
  if (!s) return std::unexpected(s.error());
  if (receivers.empty()) return std::unexpected(ExchangeError::ReceiverSet{});

  std::vector<bool> seen(tile_count());
  // Each receiver's latency first, its mux word once the start is known.
  MulticastMuxes muxes;
  muxes.receivers.reserve(receivers.size());
  // Starting from 0 means only negative latencies delay the send; positive ones never pull it
  // ahead of the schedule offset.
  std::int32_t min_latency = 0;
  for (std::uint16_t receiver : receivers) {
    // The range test comes before the lookup in seen, and it also makes the direct use of table_
    // below valid.
    if (receiver == sender || receiver >= tile_count() || seen[receiver]) {
      return std::unexpected(ExchangeError::ReceiverSet{});
    }
    seen[receiver] = true;
    const std::int32_t latency = time_to_mux(*s, table_[receiver]);
    // A negative latency is kept as its unsigned bit pattern and cast back to signed when the mux
    // word is made.
    muxes.receivers.push_back(static_cast<std::uint32_t>(latency));
    min_latency = std::min(min_latency, latency);
  }

  // The sum is taken in 64 bits so that a large offset is refused below instead of wrapping.
  std::uint64_t start = std::uint64_t{schedule_offset} + static_cast<std::uint64_t>(-min_latency);
  if (start > max_receive_cycle) return std::unexpected(ExchangeError::Schedule{"multicast start cycle"});

  std::uint32_t direction_field = receivers.size() > 1 ? 3 : direction(*s, table_[receivers[0]]);
  muxes.sender = sender_row(static_cast<std::uint32_t>(start), count, direction_field);
  for (std::uint32_t& mux : muxes.receivers) {
    // This cannot be negative or fall before the offset, because the start already makes up for
    // the smallest latency.
    std::int64_t receive_cycle = static_cast<std::int64_t>(start) + static_cast<std::int32_t>(mux);
    if (receive_cycle > max_receive_cycle) {
      return std::unexpected(ExchangeError::Schedule{"multicast receive cycle"});
    }
    mux = xpic_word(static_cast<std::uint32_t>(receive_cycle), *s);
  }

  if (vez_base::log::enabled(vez_base::log::Level::debug, log_target)) {
    vez_base::log::debug(log_target, "assembled multicast exchange",
                         {{"sender_logical", sender},
                          {"receiver_logical", vez_base::to_debug(receivers)},
                          {"count", count},
                          {"schedule_offset", schedule_offset}});
  }
  return muxes;
}

// Indexing table_ without checks relies on multicast_muxes having accepted every receiver first.
// Its muxes keep the order of receivers, so row i belongs to receivers[i].
std::expected<MulticastExchange, ExchangeError> Topology::multicast(std::uint16_t sender,
                                                                    std::span<const std::uint16_t> receivers,
                                                                    std::uint32_t count,
                                                                    std::uint32_t schedule_offset) const {
  auto muxes = multicast_muxes(sender, receivers, count, schedule_offset);
  if (!muxes) return std::unexpected(muxes.error());
  MulticastExchange exchange;
  exchange.sender = muxes->sender;
  exchange.receivers.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    exchange.receivers.push_back(
        receive_row(count, table_[receivers[i]], muxes->receivers[i], default_receive_address_field));
  }
  return exchange;
}

// The id must be below 8192 to fit the 13 bits it replaces; a bad id and a bad index give the same
// error. The word beyond the shorter receiver array stays zero.
std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(
    std::uint32_t patch_index, const std::array<std::uint32_t, row_words - 1>& receiver,
    std::uint16_t sender_physical) {
  if (patch_index >= receiver.size() || sender_physical >= 8192) {
    return std::unexpected(ExchangeError::Schedule{"point receiver patch index"});
  }
  ExchangeRow row{};
  std::copy(receiver.begin(), receiver.end(), row.begin());
  row[patch_index] = (row[patch_index] & ~0x1FFFu) | sender_physical;
  return row;
}

// Writes the word address from bit 3 up and keeps the bits selected by 0x7FE00007: 0x50100 is
// added as 0xA0200. Only the first send word changes, and a failure leaves the row untouched.
std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t address) {
  auto send = std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return word_kind(w) == WordKind::send; });
  if (send == row.end() || address % 4 != 0 || address > max_field_address) {
    return std::unexpected(ExchangeError::Address{address});
  }
  *send = (*send & 0x7FE00007u) + (address & 0xFFFFCu) * 2;
  return {};
}

// Puts the word address in the low 18 bits of the first PIC word, so 0x50000 becomes 0x14000, and
// leaves the delay field above them alone. The row is unchanged on failure.
std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row, std::uint32_t address) {
  if (address % 4 != 0 || address > max_field_address) return std::unexpected(ExchangeError::Address{address});
  auto pic = std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return word_kind(w) == WordKind::pic; });
  if (pic == row.end()) return std::unexpected(ExchangeError::Address{address});
  *pic = (*pic & 0xFFFC0000u) | (address >> 2);
  return {};
}

void debug_fmt(std::string& out, const PointToPointExchange& exchange) {
  vez_base::debug_record(out, "PointToPointExchange", "sender", exchange.sender, "receiver_patch_index",
                         exchange.receiver_patch_index, "receiver", exchange.receiver);
}

void debug_fmt(std::string& out, const MulticastExchange& exchange) {
  vez_base::debug_record(out, "MulticastExchange", "receivers", exchange.receivers, "sender", exchange.sender);
}

}  // namespace vez_exchange
