/*
 * Exercises generate_cases from outside. Most tests share one generated result, read through
 * default_cases(), and generate further results where another seed or limit matters. Some tests
 * compare against fixed transfers and delays. Others recompute what the result must hold: data
 * words, on-tile checks, and the packing and length of the rows. The helpers turn programs and
 * byte images into plain numbers, and they rely on the order of tiles, steps and transfers, so a
 * change to that order breaks the lookups as well as the fixed answers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tovarin/exchange_stress/stress_package.hpp"
#include "vez_base/format.hpp"

namespace tovarin::exchange_stress {
namespace {

using vez_codegen::TileStep;

constexpr std::uint64_t default_seed = 0x4950553231000001;

// Generated on the first call and then shared, because 128 cases over all tiles are costly to
// rebuild for each test. The reference is const, so no test can disturb what another one reads.
const StressCases& default_cases() {
  static const StressCases cases = *generate_cases(default_seed, 128, 256, 2048);
  return cases;
}

std::string error_of(std::uint64_t seed, std::uint32_t cases, std::uint32_t max_words, std::uint32_t delay) {
  auto result = generate_cases(seed, cases, max_words, delay);
  return result ? std::string("ok") : vez_base::to_display(result.error());
}

TEST(StressCases, ArgumentRulesInTheirOrder) {
  struct Case {
    std::uint32_t cases, max_words, delay;
    std::string expected;
  };
  // Each failing row pins the precedence as well as the text. The first breaks all three rules and
  // must name the cases; the second breaks two and must name the words. 4149 lies one past the
  // limit, while 4148 and 1 are the accepted ends of the range.
  const Case table[] = {
      {0, 0, 0, "--exchange-cases must be nonzero"},
      {1, 0, 0, "--exchange-max-words must be in 1..=4148"},
      {1, 4149, 1, "--exchange-max-words must be in 1..=4148"},
      {1, 4148, 0, "--exchange-compute-delay must be nonzero"},
      {1, 4148, 1, "ok"},
      {1, 1, 1, "ok"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(error_of(1, c.cases, c.max_words, c.delay), c.expected) << c.cases << " " << c.max_words;
  }
}

// Transfer lists computed outside this code from the definition of the draws.
TEST(StressCases, KnownAnswerTransfers) {
  const auto& cases = default_cases();
  ASSERT_EQ(cases.transfers.size(), 289u);
  // Addresses can be followed by hand. Tile 33's second source starts at 394224 and holds 53
  // words, so it ends at 394224 + 4 * 53 = 394436, exactly where its source for case 1 starts. The
  // lowest address, 393216, is tile_data_start itself.
  const std::vector<Transfer> first = {
      {0, 33, {54, 38, 24}, 240, 393240, {393240, 393228, 393216}},
      {0, 33, {54, 38}, 53, 394224, {395180, 395168}},
      {0, 54, {38}, 127, 395628, {395640}},
      {1, 33, {54, 38, 24}, 240, 394436, {396164, 396676, 395164}},  // a copy of case 0's plan
      {1, 33, {54, 38}, 53, 395412, {398128, 398604}},
      {1, 54, {38}, 127, 398604, {399064}},
  };
  EXPECT_EQ(std::vector<Transfer>(cases.transfers.begin(), cases.transfers.begin() + 6), first);

  // Here too case 1 repeats the senders, receivers and word counts of case 0. Only the addresses
  // differ, as each case gets fresh space.
  auto wide = generate_cases(7, 2, 4148, 5);
  ASSERT_TRUE(wide);
  const std::vector<Transfer> expected = {
      {0, 35, {12}, 3650, 393224, {393220}},
      {0, 9, {26, 12, 35}, 364, 393248, {393244, 422456, 407840}},
      {1, 35, {12}, 3650, 410764, {425404}},
      {1, 9, {26, 12, 35}, 364, 394720, {396192, 454620, 425368}},
  };
  EXPECT_EQ(wide->transfers, expected);
}

// Collects the delays in program order: all of tile 0's by case, then tile 1's, and so on. Callers
// index the flat list on that basis.
std::vector<std::uint32_t> delay_scalars(const StressCases& cases) {
  std::vector<std::uint32_t> out;
  for (const auto& program : cases.programs) {
    for (const auto& step : program.steps) {
      const auto* compute = std::get_if<TileStep::Compute>(&step);
      if (compute && compute->symbol == "corvane_static_worker_delay") out.push_back(compute->scalars.at(0));
    }
  }
  return out;
}

TEST(StressCases, DelaysAreTheLastDraws) {
  const auto& cases = default_cases();
  // Tile-major here; drawn case-major, tile by tile: (case 0, tiles 0..3) and (case 127, tiles 1470, 1471).
  const auto delays = delay_scalars(cases);
  // Needs exactly one delay per tile and case. Tile 1470 in case 127 is entry 1470 * 128 + 127 =
  // 188287.
  auto delay = [&](std::size_t tile, std::size_t c) { return delays.at(tile * 128 + c); };
  EXPECT_EQ(delay(0, 0), 1754u);
  EXPECT_EQ(delay(1, 0), 251u);
  EXPECT_EQ(delay(2, 0), 1831u);
  EXPECT_EQ(delay(3, 0), 1385u);
  EXPECT_EQ(delay(1470, 127), 170u);
  EXPECT_EQ(delay(1471, 127), 356u);

  // A delay limit of 1 leaves 1 as the only delay. Transfers, rows and data must still match those
  // made with 2048, which holds only if the delay draws cannot shift any draw that shapes them.
  auto shorter = generate_cases(default_seed, 128, 256, 1);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->transfers, cases.transfers);
  EXPECT_EQ(shorter->rows, cases.rows);
  EXPECT_EQ(shorter->data, cases.data);
  for (std::uint32_t scalar : delay_scalars(*shorter)) ASSERT_EQ(scalar, 1u);
  // With the delay scalars set aside, the programs are the same.
  auto without_delays = [](std::vector<vez_codegen::TileProgram> programs) {
    // The programs were passed by value, so the scalars are overwritten in a copy and the shared
    // cases keep theirs.
    for (auto& program : programs) {
      for (auto& step : program.steps) {
        if (auto* compute = std::get_if<TileStep::Compute>(&step); compute && compute->symbol.ends_with("delay")) {
          compute->scalars = {0};
        }
      }
    }
    return programs;
  };
  EXPECT_TRUE(without_delays(shorter->programs) == without_delays(cases.programs));

  auto again = generate_cases(default_seed, 128, 256, 2048);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->programs == cases.programs && again->data == cases.data && again->rows == cases.rows);
}

// Reads one little-endian word at a tile address: 393240 is offset 24 in the image, and bytes 01
// 02 00 00 there give 0x0201. The address must leave four bytes before tile_data_end, since
// nothing checks it here. A tile with no image reads as 0.
std::uint32_t word_at(const StressCases& cases, std::uint16_t tile, std::uint32_t address) {
  for (const auto& data : cases.data) {
    if (data.tile == tile) {
      const auto* b = data.payload.data() + (address - tile_data_start);
      return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
  }
  return 0;
}

// Every received area starts zero, the sender holds the case's pattern, and every receiver has a
// check of its received words against an expected copy of that pattern.
TEST(StressCases, DataAndChecksOfEveryTransfer) {
  const auto& cases = default_cases();
  ASSERT_EQ(cases.data.size(), 64u);  // every stress tile sends or receives in 128 cases
  for (const auto& data : cases.data) ASSERT_EQ(data.payload.size(), tile_data_end - tile_data_start);

  // Each receiver's checks in step order, case by case.
  std::vector<std::vector<std::array<std::uint32_t, 3>>> checks(stress_tile_count);
  for (std::uint16_t t = 0; t < stress_tile_count; ++t) {
    for (const auto& step : cases.programs[t].steps) {
      const auto* compute = std::get_if<TileStep::Compute>(&step);
      if (!compute || compute->symbol != "corvane_static_assert_equal_u32") continue;
      auto address = [](const vez_codegen::TileAddress& a) { return std::get<vez_codegen::TileAddress::Absolute>(a).address; };
      // The first operand is the received area and the second the expected copy; the one scalar
      // used is the word count. The triple stored below keeps that order.
      ASSERT_EQ(compute->operands.size(), 2u);
      ASSERT_EQ(address(compute->output), address(compute->operands[0]));
      checks[t].push_back({address(compute->operands[0]), address(compute->operands[1]), compute->scalars.at(0)});
    }
  }
  // A cursor per receiver pairs the nth transfer to a tile with that tile's nth check. This works
  // because transfers and steps both run in case order.
  std::vector<std::size_t> next_check(stress_tile_count);
  for (const Transfer& t : cases.transfers) {
    const std::uint32_t pattern = (t.row * 0x85EBCA6Bu) ^ 0x9E3779B9u;
    ASSERT_TRUE(t.words >= 1 && t.words <= 256);
    ASSERT_TRUE(!t.receivers.empty() && t.receivers.size() <= 3);
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      const std::uint16_t receiver = t.receivers[r];
      ASSERT_NE(receiver, t.sender);
      const auto check = checks[receiver].at(next_check[receiver]++);
      ASSERT_EQ(check[0], t.destination_addresses[r]);
      ASSERT_EQ(check[2], t.words);
      for (std::uint32_t i = 0; i < t.words; ++i) {
        // The index, the sender and the row's pattern are mixed first, then each receiver is
        // folded in after a rotation, so the order of the receivers changes the word. For row 0,
        // sender 33 and i = 0, the value before the receivers is 0x9E3779B9 ^ 0x00210000 =
        // 0x9E1679B9.
        std::uint32_t h = (i * 0xC2B2AE35u) ^ (std::uint32_t{t.sender} << 16) ^ pattern;
        for (std::uint16_t rr : t.receivers) h = std::rotl(h, 5) ^ rr;
        ASSERT_EQ(word_at(cases, t.sender, t.source_address + 4 * i), h);
        ASSERT_EQ(word_at(cases, receiver, check[1] + 4 * i), h);
        ASSERT_EQ(word_at(cases, receiver, check[0] + 4 * i), 0u);
      }
    }
  }
  // Catches surplus checks; a missing one already throws from at() above.
  for (std::uint16_t t = 0; t < stress_tile_count; ++t) EXPECT_EQ(next_check[t], checks[t].size());
}

// Rows are packed from the region's start; every tile runs one exchange row and one delay per case,
// and a tile without a part in a case runs the single return word there.
TEST(StressCases, EveryTileRunsEveryCaseRow) {
  const auto& cases = default_cases();
  ASSERT_EQ(cases.rows.size(), 128u);
  std::uint32_t start = row_region_start;
  for (const auto& row : cases.rows) {
    ASSERT_EQ(row.start, start);
    ASSERT_GT(row.end, row.start);
    // The next row must begin where this one ends, so a gap fails as surely as an overlap.
    start = row.end;
  }
  EXPECT_LE(start, row_region_end);

  ASSERT_EQ(cases.programs.size(), 1472u);
  std::vector<std::uint32_t> longest(cases.rows.size());
  for (std::size_t t = 0; t < cases.programs.size(); ++t) {
    const auto& program = cases.programs[t];
    ASSERT_EQ(program.tile, t);
    if (t >= stress_tile_count) {
      // Tiles from 64 up hold nothing but an exchange and a delay per case, 256 steps in all.
      ASSERT_EQ(program.steps.size(), 2 * 128u);
    }
    std::size_t c = 0;
    for (const auto& step : program.steps) {
      const auto* exchange = std::get_if<vez_codegen::ExchangeStep>(&step);
      if (!exchange) continue;
      ASSERT_EQ(exchange->row_address, cases.rows.at(c).start);
      ASSERT_EQ(exchange->participating, exchange->program.size() > 1);
      if (t >= stress_tile_count) {
        ASSERT_FALSE(exchange->participating);
      }
      // The row must be as long as the longest program on any tile, at 4 bytes a word: a longest
      // program of 5 words makes a row of 20 bytes.
      longest[c] = std::max<std::uint32_t>(longest[c], 4 * exchange->program.size());
      ++c;
    }
    ASSERT_EQ(c, 128u);
  }
  for (std::size_t c = 0; c < cases.rows.size(); ++c) {
    EXPECT_EQ(cases.rows[c].end - cases.rows[c].start, longest[c]) << c;
  }
}

TEST(StressCases, WordCountLimits) {
  auto one = generate_cases(3, 40, 1, 9);
  ASSERT_TRUE(one);
  for (const auto& t : one->transfers) ASSERT_EQ(t.words, 1u);
  auto all = generate_cases(3, 8, 4148, 9);
  ASSERT_TRUE(all);
  std::uint32_t largest = 0;
  // One transfer above 256 words is enough to show that the larger limit reaches the draws.
  for (const auto& t : all->transfers) largest = std::max(largest, t.words);
  EXPECT_GT(largest, 256u);
}

TEST(StressCases, ExhaustedAreas) {
  // Seed 7 fits two such cases above. There tile 12 receives 3650 and 364 words per case, each
  // with an expected copy, which takes 2 * 2 * 4014 * 4 = 64224 of its 79872 bytes, so a third
  // case runs out.
  EXPECT_EQ(error_of(7, 3, 4148, 5),
            "random stress data exhausted tile 12; reduce --exchange-cases or --exchange-max-words");
  // One-word transfers keep the data small, so the rows fail first: 16384 bytes over 1000 cases
  // leave about four words a row.
  EXPECT_EQ(error_of(default_seed, 1000, 1, 5), "1000 stress cases exceed the exchange-row test region");
}

}  // namespace
}  // namespace tovarin::exchange_stress
