#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vez_package/field_codec.hpp"

namespace vez_package::detail {
namespace {

// A reader whose traversal limit is what the tally counted for reading every step reads them
// all: the tally never counts less than the reader is charged, whatever the steps hold (texts
// long, empty or missing, lists empty or missing, far pointers across segments).
TEST(TraversalTally, CountsAtLeastWhatReadingStepsCharges) {
  std::mt19937_64 random(0x5EED0115);
  const auto text = [&] { return std::string(random() % 3 == 0 ? 0 : random() % 40, 'a' + random() % 26); };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Small first segments put objects in later segments than the pointers to them.
    capnp::MallocMessageBuilder message(16 + random() % 64, capnp::AllocationStrategy::FIXED_SIZE);
    auto steps = message.initRoot<schema::TileProfilePlan>().initSteps(static_cast<unsigned>(1 + random() % 200));
    for (auto step : steps) {
      if (random() % 4 != 0) step.setName(text());
      if (random() % 4 != 0) step.setKind(text());
      if (random() % 3 != 0) {
        auto metadata = step.initMetadata(static_cast<unsigned>(random() % 5));
        for (auto item : metadata) {
          if (random() % 4 != 0) item.setKey(text());
          if (random() % 4 != 0) item.setValue(text());
        }
      }
      if (random() % 3 != 0) step.initExchangeActivity(static_cast<unsigned>(random() % 20));
    }
    auto words = capnp::messageToFlatArray(message);
    const auto read_all = [&](std::uint64_t limit, TraversalTally* tally) {
      capnp::ReaderOptions options;
      options.traversalLimitInWords = limit;
      capnp::FlatArrayMessageReader reader(words, options);
      auto root = reader.getRoot<schema::TileProfilePlan>();
      if (tally != nullptr) {
        capnp::AnyStruct::Reader any(root);
        tally->words += (any.getDataSection().size() + 7) / 8 + any.getPointerSection().size() + 3;
      }
      auto list = root.getSteps();
      if (tally != nullptr) tally->structs(list);
      for (auto step : list) ASSERT_TRUE(read_step(step, tally));
    };
    TraversalTally tally;
    read_all(~std::uint64_t{0}, &tally);
    EXPECT_NO_THROW(read_all(tally.words, nullptr));
    // The limit does bite: half of what the message holds is not enough.
    EXPECT_THROW(read_all(words.size() / 2, nullptr), kj::Exception);
  }
}

}  // namespace
}  // namespace vez_package::detail
