/*
 * Writes the debug text of shard origins and shards. An origin prints as its kind, followed by its
 * payload where the kind carries an id, and printing a shard prints its origin as one field.
 */
#include "vez_codegen/low/shard.hpp"

namespace vez_codegen::low {

void debug_fmt(std::string& out, const ShardOrigin& origin) {
  using Kind = ShardOrigin::Kind;
  // The payload is a bare 32-bit number, so the kind decides whether it is printed as a value id
  // or as a shard id.
  switch (origin.kind()) {
    case Kind::Value:
      vez_base::debug_tuple(out, "Value", mid::MidValueId{origin.payload()});
      return;
    case Kind::Staging:
      out += "Staging";
      return;
    case Kind::LocalStaging:
      vez_base::debug_tuple(out, "LocalStaging", LowShardId{origin.payload()});
      return;
    case Kind::Scratch:
      out += "Scratch";
      return;
    case Kind::Alias:
      vez_base::debug_tuple(out, "Alias", LowShardId{origin.payload()});
      return;
    case Kind::InPlace:
      vez_base::debug_tuple(out, "InPlace", LowShardId{origin.payload()});
      return;
    case Kind::Deferred:
      vez_base::debug_tuple(out, "Deferred", mid::MidValueId{origin.payload()});
      return;
  }
}

void debug_fmt(std::string& out, const LowShard& shard) {
  vez_base::debug_record(out, "LowShard", "tensor", shard.tensor, "extents", shard.extents, "origin", shard.origin,
                         "id", shard.id, "tile", shard.tile);
}

}  // namespace vez_codegen::low
