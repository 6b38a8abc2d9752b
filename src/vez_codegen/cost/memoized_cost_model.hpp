// A cost model that remembers rearrangement costs for one lowering and scales them to the
// planning tile count; everything else goes to the wrapped model.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "vez_codegen/cost/cost_model.hpp"

namespace vez_codegen::cost {

// Not thread-safe: the cache fills while callers hold the model const, so each planning thread
// has a copy of its own.
class MemoizedCostModel final : public CostModel {
 public:
  MemoizedCostModel(const CostModel& inner, std::uint16_t tile_count) : inner_(inner), tile_count_(tile_count) {}

  std::uint64_t operator_cycles(const mid::MidOperator& operator_, const mid::OperatorDispatch& dispatch,
                                const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                                const mid::TensorType& output) const override {
    return inner_.operator_cycles(operator_, dispatch, requirements, inputs, output);
  }

  // The inner cycles times tile_count / (the larger tile count of the two layouts), rounded up:
  // a conversion over fewer tiles than the program has costs proportionally more. Infeasible when
  // neither layout has a tile.
  RearrangementCost rearrangement_cost(const mid::TensorShape& shape, mid::Precision precision,
                                       const mid::Layout& from, const mid::Layout& to) const override;

  std::uint64_t deferred_input_cycles(const mid::DeferredTransform& transform, const mid::TensorType& source,
                                      const mid::TensorType& view, const mid::TensorType& required,
                                      std::uint64_t unfused_cycles) const override {
    return inner_.deferred_input_cycles(transform, source, view, required, unfused_cycles);
  }

  ExchangeFootprint operator_exchange_footprint(const mid::OperatorDispatch& dispatch,
                                                std::span<const mid::TensorType> inputs,
                                                const mid::TensorType& output) const override {
    return inner_.operator_exchange_footprint(dispatch, inputs, output);
  }

  std::size_t cached_conversions() const { return cache_.size(); }

 private:
  struct Key {
    mid::TensorShape shape;
    mid::Precision precision;
    mid::Layout from;
    mid::Layout to;
  };
  // The arguments of one lookup, so that a hit copies nothing.
  struct KeyView {
    const mid::TensorShape& shape;
    mid::Precision precision;
    const mid::Layout& from;
    const mid::Layout& to;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return (*this)(KeyView{k.shape, k.precision, k.from, k.to}); }
    std::size_t operator()(const KeyView& k) const;
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView view(const Key& k) { return KeyView{k.shape, k.precision, k.from, k.to}; }
    static const KeyView& view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const KeyView& x = view(a);
      const KeyView& y = view(b);
      return x.precision == y.precision && x.shape == y.shape && x.from == y.from && x.to == y.to;
    }
  };

  const CostModel& inner_;
  std::uint16_t tile_count_;
  mutable std::unordered_map<Key, RearrangementCost, KeyHash, KeyEqual> cache_;
};

}  // namespace vez_codegen::cost
