// Faults planted on the simulated card through its device options, caught by the program's own
// checks: a wrong value in one kernel run fails the diagnostic run at that operator's checkpoint,
// and a word the fabric drops leaves its receivers stopped inside the row the stress report names.
// Neither is a device timeout, so neither run is retried.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "hardware_run_fixture.hpp"
#include "tovarin/exchange_stress/stress_package.hpp"
#include "vez_exchange/topology.hpp"

namespace tovarin_tests {
namespace {

// Log lines of any target whose message is `message`.
std::size_t count_messages(const std::string& out, const std::string& message) {
  std::size_t count = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event["fields"]["message"] == message) ++count;
  }
  return count;
}

void expect_one_attempt(const Outcome& run) {
  EXPECT_TRUE(events(run.out, "WARN").empty()) << run.out;  // no "device timed out; resetting ..."
  EXPECT_EQ(count_messages(run.out, "loading application"), 1u);
}

// mlp-smoke is GEMM, GeLU, GEMM, GeLU (operations 0 to 3, values 3 to 6); at 64 tiles each of
// them runs its kernel once on physical tile 0, which holds element 0 of every result, and
// element 0 is always among the samples.
TEST(InjectedFaults, AWrongKernelValueFailsTheDiagnosticRunAtItsOperatorsCheckpoint) {
  struct Case {
    const char* planted;
    int operation;
  };
  const Case cases[] = {
      {"0:gemm_f16", 0},
      {"0:gelu_output_to_left_f16", 1},
      {"0:gemm_f16:1", 2},
      {"0:gelu_output_to_left_f16:1", 3},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const std::string device = std::string("sim:wrong-value=") + c.planted;
    Outcome run = run_tovarin(scratch.args("mlp-smoke", device, {"--tiles", "64", "--diagnostic-run"}),
                              scratch.environment(), scratch.root());
    EXPECT_EQ(run.status, 1) << c.planted;
    std::string passed;
    for (int k = 0; k < c.operation; ++k) {
      passed += "checkpoint=" + std::to_string(k) + " operation=" + std::to_string(k) +
                " tensors=1 samples=256 maximumAbsoluteError=0.000000\n";
    }
    EXPECT_EQ(report_lines(run.out), passed) << c.planted;
    // The service's mismatch, carried out of the host call's wait as invalid device data.
    const std::regex mismatch("Error: invalid device data: operator " + std::to_string(c.operation) + " value " +
                              std::to_string(c.operation + 3) +
                              R"( numerical comparison failed: \[\(0, -?[0-9.]+, 1000\.0, 99[0-9]\.[0-9]+\)\] \(1 of 256 samples mismatch\)\n)");
    EXPECT_TRUE(std::regex_match(run.err, mismatch)) << c.planted << ": " << run.err;
    expect_one_attempt(run);
  }
}

std::string list_text(const auto& values) {
  std::string text = "[";
  for (const auto& v : values) text += (text.size() > 1 ? ", " : "") + std::to_string(v);
  return text + "]";
}

// The case of a multicast whose sender sends nothing else in that case: word 0 of what the sender
// sends in that case's exchange phase (one phase per case) is word 0 of this transfer.
const tovarin::exchange_stress::Transfer& lone_multicast(const std::vector<tovarin::exchange_stress::Transfer>& all) {
  for (const auto& t : all) {
    const auto sends =
        std::ranges::count_if(all, [&](const auto& o) { return o.row == t.row && o.sender == t.sender; });
    if (sends == 1 && t.receivers.size() > 1) return t;
  }
  throw std::runtime_error("no lone multicast among the transfers");
}

TEST(InjectedFaults, ADroppedExchangeWordStopsItsReceiversInsideTheRowTheStressReportNames) {
  constexpr std::uint64_t seed = 0x4950553231000001;
  auto generated = tovarin::exchange_stress::generate_cases(seed, 128, 256, 2048);
  ASSERT_TRUE(generated);
  const auto& dropped = lone_multicast(generated->transfers);
  const auto row = dropped.row;
  const auto topology = vez_exchange::Topology::k600();

  Scratch scratch;
  const std::string device = "sim:drop-word=" + std::to_string(topology.table()[dropped.sender]) + ":" +
                             std::to_string(row) + ":0";
  // The stopped receivers end the completion wait when it first sees them, not at its timeout.
  constexpr std::chrono::seconds timeout{3600};
  const auto started = std::chrono::steady_clock::now();
  Outcome run = run_tovarin(scratch.args("exchange-stress", device,
                                         {"--exchange-seed", std::to_string(seed), "--exchange-cases", "128",
                                          "--exchange-max-words", "256", "--exchange-compute-delay", "2048",
                                          "--timeout-seconds", std::to_string(timeout.count())}),
                            scratch.environment(), scratch.root());
  EXPECT_LT(std::chrono::steady_clock::now() - started, timeout / 60);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(report_lines(run.out), "");

  // The package's summary line, then the error: every receiver of the lost word, in slot order,
  // stopped inside the row of its case.
  const std::string summary = "exchangeStress seed=0x4950553231000001 cases=128 transfers=";
  ASSERT_TRUE(run.err.starts_with(summary)) << run.err;
  const std::string head = " maxComputeDelay=2048\nError: random exchange failure; stoppedRows=[";
  const auto at = run.err.find(head);
  ASSERT_NE(at, std::string::npos) << run.err;
  const std::string records = run.err.substr(at + head.size(), run.err.find("]; transfers=") - at - head.size());
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> stopped;
  const std::regex record(R"(\((\d+), (\d+), (\d+), (\d+)\))");
  for (auto m = std::sregex_iterator(records.begin(), records.end(), record); m != std::sregex_iterator(); ++m) {
    const auto pc = static_cast<std::uint32_t>(std::stoul((*m)[4]));
    EXPECT_TRUE(generated->rows[row].start <= pc && pc < generated->rows[row].end) << (*m)[0];
    stopped.emplace_back(std::stoul((*m)[1]), std::stoul((*m)[2]), std::stoul((*m)[3]));
  }
  std::vector<std::uint16_t> receivers = dropped.receivers;
  std::ranges::sort(receivers);
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> expected;
  for (std::uint16_t slot : receivers) expected.emplace_back(slot, topology.table()[slot], row);
  EXPECT_EQ(stopped, expected) << run.err;

  // Then every transfer of that case, and the completion failure as the cause.
  std::string transfers = "]; transfers=[";
  for (const auto& t : generated->transfers) {
    if (t.row != row) continue;
    if (!transfers.ends_with("[")) transfers += ", ";
    transfers += "(" + std::to_string(t.row) + ", " + std::to_string(t.sender) + ", " + list_text(t.receivers) + ", " +
                 std::to_string(t.words) + ", " + std::to_string(t.source_address) + ", " +
                 list_text(t.destination_addresses) + ")";
  }
  EXPECT_NE(run.err.find(transfers + "]\n\nCaused by:\n    supervisors did not halt: counts="), std::string::npos)
      << run.err;
  // It names the first stopped receiver in package order, at its program counter in the row.
  std::smatch first;
  ASSERT_TRUE(std::regex_search(run.err, first, std::regex(R"( firstStopped=\((\d+), [23], Ok\((\d+)\)\)\n$)")))
      << run.err;
  EXPECT_EQ(std::stoul(first[1]), std::get<1>(expected.front()));
  const auto pc = static_cast<std::uint32_t>(std::stoul(first[2]));
  EXPECT_TRUE(generated->rows[row].start <= pc && pc < generated->rows[row].end) << pc;
  expect_one_attempt(run);
}

}  // namespace
}  // namespace tovarin_tests
